#include "waveform/edge_windows.h"
#include "waveform/keys.h"
#include "waveform/waveform.h"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Korvel::Waveform {
namespace {

// The bit a map keyed by time holds for each kept time: that of the last kept entry with an
// equal key. -1.0 marks can stay in the list, and all of them share one key. Empty when every
// kept time is its own key, so that the caller's bits serve as they are.
std::vector<std::int32_t> bitsByKey(std::span<const double> times, const std::int32_t* edgeBits,
                                    const EdgeWindows& windows) {
    const std::size_t count = times.size();
    std::vector<std::int32_t> bits;
    if (!windows.mainStrict()) {
        bits.resize(count);
        const std::vector<std::size_t> last = lastOfEachKey(times.data(), count);
        for (std::size_t k = 0; k < count; ++k) {
            bits[k] = edgeBits[last[k]];
        }
    } else if (windows.hasLow()) {
        // Entries below zero cannot share a key with the strictly increasing rest.
        bits.assign(edgeBits, edgeBits + count);
        std::vector<double> low;
        std::vector<std::size_t> lowAt;
        for (std::size_t k = 0; k < count; ++k) {
            if (times[k] < 0.0) {
                low.push_back(times[k]);
                lowAt.push_back(k);
            }
        }
        const std::vector<std::size_t> last = lastOfEachKey(low.data(), low.size());
        for (std::size_t j = 0; j < low.size(); ++j) {
            bits[lowAt[j]] = edgeBits[lowAt[last[j]]];
        }
    }
    return bits;
}

// The kept edges, in list order: a negative entry gives its place to the entry after it,
// whatever that holds. For packet decoding a zero after the first entry ends the list; for
// clock stretching a zero is an ordinary time.
std::vector<double> keptEdgeTimes(const double* edgeTimes, std::int32_t edgeCount,
                                  bool zeroEndsList) {
    const std::size_t examined = edgeCount > 0 ? static_cast<std::size_t>(edgeCount) : 0;
    // A zero can end the list long before edgeCount entries, so the room reserved ends at the
    // first zero (an entry taken after a negative one can pass a zero, hence only a hint).
    std::size_t expected = examined;
    for (std::size_t i = 1; zeroEndsList && i < examined; ++i) {
        if (edgeTimes[i] == 0.0) {
            expected = i + 1;
            break;
        }
    }
    std::vector<double> times;
    times.reserve(expected);
    for (std::size_t i = 0; i < examined;) {
        if (zeroEndsList && i > 0 && edgeTimes[i] == 0.0) {
            break;
        }
        if (edgeTimes[i] < 0.0 && ++i == examined) {
            break;
        }
        times.push_back(edgeTimes[i++]);
    }
    return times;
}

// One window's edges: a run [lo, hi) of the main list, or list indices picked one by one.
struct WindowEdges {
    bool isRun;
    std::size_t lo;
    std::size_t hi;
    const std::vector<std::size_t>& picked;

    std::size_t size() const { return isRun ? hi - lo : picked.size(); }

    // The values of the window's edges: from `mainValues` (parallel to the main run) for a run,
    // else gathered from `listValues` (parallel to the list) into `gathered`.
    template <class T>
    const T* values(const T* mainValues, const T* listValues, std::vector<T>& gathered) const {
        if (isRun) {
            return mainValues + lo;
        }
        gathered.clear();
        for (const std::size_t k : picked) {
            gathered.push_back(listValues[k]);
        }
        return gathered.data();
    }
};

// The windows of packet decoding and clock stretching, one per STOP: `body(windowStart, edges)`
// for each. After a window with edges the next starts at the first START after its STOP;
// after an empty one it keeps its start.
template <class Body>
void walkWindows(const double* startTimes, std::int32_t startCount, const double* stopTimes,
                 std::int32_t stopCount, EdgeWindows& windows, Body&& body) {
    const StartSearch search(startTimes, startCount);
    std::vector<std::size_t> picked;
    // Only a window needs the first START, so empty arrays are never read.
    double windowStart = stopCount > 0 ? startTimes[0] : 0.0;
    for (std::int32_t d = 0; d < stopCount; ++d) {
        const double stop = stopTimes[d];
        std::size_t lo = 0;
        std::size_t hi = 0;
        const bool isRun = windows.find(windowStart, stop, lo, hi, picked);
        const WindowEdges edges{isRun, lo, hi, picked};
        body(windowStart, edges);
        if (edges.size() > 0) {
            search.advance(stop, windowStart);
        }
    }
}

// Characters a window of n edges adds to the packet text: five per byte but one, and the comma
// before it unless it is the first packet.
std::size_t windowTextLength(std::size_t edges, bool first) {
    const std::size_t bytes = edges / 9;
    return (bytes > 0 ? 5 * bytes - 1 : 0) + (first ? 0 : 1);
}

} // namespace

std::int32_t getPackets(const double* startTimes, std::int32_t startCount, const double* stopTimes,
                        std::int32_t stopCount, const double* edgeTimes,
                        const std::int32_t* edgeBits, std::int32_t edgeCount, char* packetText,
                        double* packetStartTimes, HexConverter toHex) {
    const std::vector<double> times = keptEdgeTimes(edgeTimes, edgeCount, true);
    const std::span<const double> list(times);

    EdgeWindows windows(list);
    const std::vector<std::int32_t> resolved = bitsByKey(list, edgeBits, windows);
    const std::int32_t* bits = resolved.empty() ? edgeBits : resolved.data();
    std::vector<std::int32_t> mainBitsStore;
    if (windows.hasLow()) {
        mainBitsStore.reserve(windows.mainAt().size());
        for (const std::size_t k : windows.mainAt()) {
            mainBitsStore.push_back(bits[k]);
        }
    }
    const std::int32_t* mainBits = windows.hasLow() ? mainBitsStore.data() : bits;

    std::string text;
    text.reserve(times.size() / 9 * 5 + 16);
    std::vector<double> windowStarts;
    std::vector<std::int32_t> gathered;
    bool anyPacket = false;
    walkWindows(startTimes, startCount, stopTimes, stopCount, windows,
                [&](double windowStart, const WindowEdges& edges) {
                    windowStarts.push_back(windowStart);
                    const std::size_t size = edges.size();
                    if (size == 0) {
                        return; // an empty window keeps its start for the next STOP
                    }
                    const std::int32_t* windowBits = edges.values(mainBits, bits, gathered);
                    if (anyPacket) {
                        text.push_back(',');
                    }
                    anyPacket = true;
                    for (std::size_t g = 0; g + 9 <= size; g += 9) {
                        const std::unique_ptr<char[]> digits(toHex(windowBits + g, 8));
                        const char group[5] = {' ', digits[0], digits[1], ' ',
                                               windowBits[g + 8] != 0 ? '1' : '0'};
                        text.append(g > 0 ? group : group + 1, g > 0 ? 5 : 4);
                    }
                });

    std::copy(windowStarts.begin(), windowStarts.end(), packetStartTimes);
    std::memcpy(packetText, text.c_str(), text.size() + 1);
    return 1;
}

std::size_t packetTextLength(const double* startTimes, std::int32_t startCount,
                             const double* stopTimes, std::int32_t stopCount,
                             const double* edgeTimes, std::int32_t edgeCount) {
    const std::vector<double> times = keptEdgeTimes(edgeTimes, edgeCount, true);
    EdgeWindows windows(times);
    std::size_t length = 0;
    bool anyPacket = false;
    walkWindows(startTimes, startCount, stopTimes, stopCount, windows,
                [&](double, const WindowEdges& edges) {
                    if (edges.size() > 0) {
                        length += windowTextLength(edges.size(), !anyPacket);
                        anyPacket = true;
                    }
                });
    return length;
}

std::int32_t clockStretching(double clockPeriod, const double* startTimes, std::int32_t startCount,
                             const double* stopTimes, std::int32_t stopCount,
                             const double* edgeTimes, std::int32_t edgeCount,
                             double* stretchDurations) {
    const std::vector<double> times = keptEdgeTimes(edgeTimes, edgeCount, false);
    EdgeWindows windows(times);
    const std::span<const double> mainTimes = windows.mainTimes();
    std::vector<double> gathered;
    std::size_t written = 0;
    walkWindows(startTimes, startCount, stopTimes, stopCount, windows,
                [&](double, const WindowEdges& edges) {
                    const std::size_t size = edges.size();
                    const double* w = edges.values(mainTimes.data(), times.data(), gathered);
                    // The gap after the acknowledge clock of each byte: edge 9g + 8 to the next.
                    for (std::size_t k = 8; k + 1 < size; k += 9) {
                        const double gap = w[k + 1] - w[k];
                        if (gap > clockPeriod) {
                            stretchDurations[written++] = gap - clockPeriod;
                        }
                    }
                });
    return 1;
}

} // namespace Korvel::Waveform
