// The waveform operations written the plain way: std::map keyed by time, std::vector lists,
// every step as the behaviour describes it. Slow on purpose of nothing but clarity; the tests
// compare the fast implementation against it and the benchmark measures against it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace oracle {

// Compared strictly on both sides, so a sample of exactly 2.4 counts as neither low nor high.
inline constexpr double LOGIC_THRESHOLD = 2.4;
// Negative, because the later steps recognise a dropped edge by testing for a time below 0.0.
inline constexpr double DROPPED_EDGE_MARK = -1.0;

// All NaN times are one key after every number; -0.0 and 0.0 compare equal anyway.
struct TimeLess {
    // std::map needs a strict weak ordering. With plain <, a NaN would be equivalent to every
    // number at once and lookups would break.
    bool operator()(double a, double b) const {
        if (std::isnan(a)) {
            return false;
        }
        if (std::isnan(b)) {
            return true;
        }
        return a < b;
    }
};
template <class V> using TimeMap = std::map<double, V, TimeLess>;

// Compares each sample with the next and stamps an event with the time of the later one. SCL
// samples 0.0 then 3.3 at times 4 and 5 give an edge at 5, whose level is SDA at time 5.
inline std::int32_t getEdges(const double* sampleTimes, const double* sclSamples,
                             const double* sdaSamples, std::int32_t sampleCount, double* startTimes,
                             double* stopTimes, double* edgeTimes, double* edgeLevels,
                             std::int32_t* edgeCount) {
    try {
        std::vector<double> edges;
        std::vector<double> starts;
        std::vector<double> stops;
        // Keyed by time, so when two edges share a time the later level replaces the earlier one
        // for both.
        TimeMap<double> levels;
        const double t = LOGIC_THRESHOLD;
        // The 64-bit index keeps i + 1 from overflowing, and counts of one, zero or less run no
        // pass.
        for (std::int64_t i = 0; i + 1 < static_cast<std::int64_t>(sampleCount); ++i) {
            const double c0 = sclSamples[i], c1 = sclSamples[i + 1];
            const double d0 = sdaSamples[i], d1 = sdaSamples[i + 1];
            if (c0 < t && c1 > t) {
                edges.push_back(sampleTimes[i + 1]);
                levels[sampleTimes[i + 1]] = d1;
            }
            // SCL must be high in both samples; if it moves together with SDA, the change is no
            // START or STOP.
            if (c0 > t && c1 > t && d0 > t && d1 < t) {
                starts.push_back(sampleTimes[i + 1]);
            }
            if (c0 > t && c1 > t && d0 < t && d1 > t) {
                stops.push_back(sampleTimes[i + 1]);
            }
        }
        *edgeCount = static_cast<std::int32_t>(edges.size());
        for (std::size_t k = 0; k < edges.size(); ++k) {
            edgeTimes[k] = edges[k];
        }
        // Levels are looked up by time only after the whole scan, so repeated times see the final
        // value: levels 3.3 and 0.5 at one time come out as 0.5 and 0.5.
        for (std::size_t k = 0; k < edges.size(); ++k) {
            edgeLevels[k] = levels.at(edgeTimes[k]);
        }
        // The numbers of STARTs and STOPs are not reported, and entries past the last one stay as
        // the caller left them. getPacketDirect recovers the counts from that with countLeading.
        std::copy(starts.begin(), starts.end(), startTimes);
        std::copy(stops.begin(), stops.end(), stopTimes);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// Drops the edge just before each START that lies strictly between two edges, then turns the kept
// levels into bits. Edges {1, 2, 3, 4} with a START at 2.5 become {1, -1, 3, 4} and yield three
// bits. Marks stay in place in edgeTimes while edgeBits is packed, and *edgeCount is not reduced.
inline std::int32_t convertYdataToBinary(double* edgeTimes, const double* startTimes,
                                         const double* edgeLevels, const std::int32_t* edgeCount,
                                         std::int32_t startCount, double threshold,
                                         std::int32_t* edgeBits) {
    try {
        const std::int32_t n = *edgeCount;
        struct Edge {
            std::int32_t index;
            double time;
        };
        // Keeps the original index and time, so that of two edges with the same time the right one
        // is removed, and a time is still known after its entry is marked.
        std::vector<Edge> remaining;
        TimeMap<double> levels;
        for (std::int32_t k = 0; k < n; ++k) {
            remaining.push_back({k, edgeTimes[k]});
            levels[edgeTimes[k]] = edgeLevels[k];
        }
        std::vector<bool> dropped(n > 0 ? static_cast<std::size_t>(n) : 0, false);
        std::int32_t droppedCount = 0;
        for (std::int32_t j = 0; j < startCount; ++j) {
            const double s = startTimes[j];
            if (n > 1) { // n - 1 > 0, without overflow for the smallest int
                for (std::int32_t k = 0; k < n - 1; ++k) {
                    // Reads edgeTimes as already marked by earlier STARTs, so their order matters:
                    // after 2.5 marks edge 2, a START at 1.5 finds no gap between 1 and -1. The
                    // dropped test stops a second START in the same gap from dropping the marked
                    // entry again.
                    if (edgeTimes[k] < s && s < edgeTimes[k + 1] && !dropped[k]) {
                        // Erases by time, so another edge with the same time loses its level as
                        // well and reads 0.0 below.
                        levels.erase(edgeTimes[k]);
                        remaining.erase(std::find_if(remaining.begin(), remaining.end(),
                                                     [k](const Edge& e) { return e.index == k; }));
                        edgeTimes[k] = DROPPED_EDGE_MARK;
                        dropped[k] = true;
                        ++droppedCount;
                    }
                }
            }
        }
        const std::int32_t m = n - droppedCount;
        // Writes just the kept edges' bits; the tail of edgeBits is left untouched. A NaN level or
        // one equal to the threshold gives 0.
        for (std::int32_t b = 0; b < m; ++b) {
            const auto found = levels.find(remaining[b].time);
            const double level = found != levels.end() ? found->second : 0.0;
            edgeBits[b] = level > threshold ? 1 : 0;
        }
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// Packs four bits per digit, first bit most significant, and ignores a remainder of fewer than
// four. The array has no terminator and belongs to the caller, who releases it with delete[]; a
// count of zero or less gives an empty, non-null array.
inline char* convertBinaryToHex(const std::int32_t* bits, std::int32_t count) {
    const std::int32_t digits = count > 0 ? count / 4 : 0;
    char* text = new char[static_cast<std::size_t>(digits)];
    for (std::int32_t g = 0; g < digits; ++g) {
        int value = 0;
        for (int b = 0; b < 4; ++b) {
            value = value * 2 + (bits[4 * g + b] != 0 ? 1 : 0);
        }
        text[g] = "0123456789abcdef"[value];
    }
    return text;
}

// Cuts the edges into one window per STOP and decodes the bits inside each. Needs the packed bits
// from convertYdataToBinary together with the marked edge times and their full count.
inline std::int32_t getPackets(const double* startTimes, std::int32_t startCount,
                               const double* stopTimes, std::int32_t stopCount,
                               const double* edgeTimes, const std::int32_t* edgeBits,
                               std::int32_t edgeCount, char* packetText, double* packetStartTimes) {
    try {
        // The first START is read even when startCount is 0, but not when there is no STOP.
        double windowStart = stopCount > 0 ? startTimes[0] : 0.0;
        std::vector<double> list;
        for (std::int32_t i = 0; i < edgeCount;) {
            // A zero after the first entry is taken as the end of the data; a zero in first place
            // is a real time.
            if (i > 0 && edgeTimes[i] == 0.0) {
                break;
            }
            // Steps over one mark and takes the next entry untested, so {1, -1, 2} gives {1, 2}
            // but {-1, -1, 2} gives {-1, 2}. A mark kept this way uses up a bit and shifts the
            // pairing below by one.
            if (edgeTimes[i] < 0.0) {
                ++i;
                if (i == edgeCount) {
                    break;
                }
            }
            list.push_back(edgeTimes[i]);
            ++i;
        }
        TimeMap<std::int32_t> bitOf;
        for (std::size_t k = 0; k < list.size(); ++k) {
            bitOf[list[k]] = edgeBits[k];
        }
        std::vector<double> windowStarts;
        std::vector<std::string> packets;
        for (std::int32_t d = 0; d < stopCount; ++d) {
            // Recorded before the window is examined, so there is one start time per STOP, even
            // for windows without a packet.
            windowStarts.push_back(windowStart);
            std::vector<std::int32_t> bits;
            for (const double t : list) {
                if (windowStart < t && t < stopTimes[d]) {
                    bits.push_back(bitOf.at(t));
                }
            }
            // Also skips the search for the next START, so an empty window leaves windowStart
            // where it was for the next STOP.
            if (bits.empty()) {
                continue;
            }
            std::string text;
            // Eight data bits and an acknowledge bit per group; leftover bits are ignored, such as
            // the clock rise before a STOP. Fewer than nine bits give an empty text that is still
            // stored as a packet and still gets its comma.
            for (std::size_t g = 0; g + 9 <= bits.size(); g += 9) {
                char* digits = convertBinaryToHex(&bits[g], 8);
                if (g > 0) {
                    text += ' ';
                }
                text.append(digits, 2);
                delete[] digits;
                text += ' ';
                text += bits[g + 8] == 0 ? "0" : "1";
            }
            packets.push_back(text);
            // Takes the first START later than this STOP in array order, not the nearest in time.
            // If none is found, the next window begins at the same START again.
            for (std::int32_t j = 0; j < startCount; ++j) {
                if (startTimes[j] > stopTimes[d]) {
                    windowStart = startTimes[j];
                    break;
                }
            }
        }
        std::string joined;
        for (std::size_t p = 0; p < packets.size(); ++p) {
            if (p > 0) {
                joined += ',';
            }
            joined += packets[p];
        }
        std::copy(windowStarts.begin(), windowStarts.end(), packetStartTimes);
        std::memcpy(packetText, joined.c_str(), joined.size() + 1);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// Uses the windows of getPackets, but a zero time does not end the list here.
inline std::int32_t clockStretching(double clockPeriod, const double* startTimes,
                                    std::int32_t startCount, const double* stopTimes,
                                    std::int32_t stopCount, const double* edgeTimes,
                                    std::int32_t edgeCount, double* stretchDurations) {
    try {
        double windowStart = stopCount > 0 ? startTimes[0] : 0.0;
        std::vector<double> list;
        for (std::int32_t i = 0; i < edgeCount;) {
            if (edgeTimes[i] < 0.0) {
                ++i;
                if (i == edgeCount) {
                    break;
                }
            }
            list.push_back(edgeTimes[i]);
            ++i;
        }
        // Runs on across windows and is not returned, so a caller learns how many durations were
        // written only from what it put in the array beforehand.
        std::size_t m = 0;
        for (std::int32_t d = 0; d < stopCount; ++d) {
            std::vector<double> w;
            for (const double t : list) {
                if (windowStart < t && t < stopTimes[d]) {
                    w.push_back(t);
                }
            }
            if (w.empty()) {
                continue;
            }
            // Index 8 is the first acknowledge clock and index 9 the next byte's first edge. With
            // a period of 10, edges at 90 and 125 leave a gap of 35 and store 25.
            for (std::size_t k = 8; k + 1 < w.size(); k += 9) {
                const double gap = w[k + 1] - w[k];
                if (gap > clockPeriod) {
                    stretchDurations[m++] = gap - clockPeriod;
                }
            }
            for (std::int32_t j = 0; j < startCount; ++j) {
                if (startTimes[j] > stopTimes[d]) {
                    windowStart = startTimes[j];
                    break;
                }
            }
        }
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// Counts times up to the first entry that is not positive and is not followed by a positive one,
// so {0, 5, 0, 0} with two edges counts 2. The result never exceeds edgeCount, and times[i + 1]
// may be read one past it.
inline std::int32_t countLeading(const double* times, std::int32_t edgeCount) {
    std::int32_t counted = 0;
    for (std::int32_t i = 0; i < edgeCount; ++i) {
        if (times[i] > 0.0) {
            ++counted;
        } else if (times[i + 1] > 0.0) {
            ++counted;
        } else {
            break;
        }
    }
    return counted;
}

inline std::int32_t getPacketDirect(const double* sampleTimes, const double* sclSamples,
                                    const double* sdaSamples, std::int32_t sampleCount,
                                    double* edgeTimes, std::int32_t* edgeCount, double* startTimes,
                                    std::int32_t* startCount, double* stopTimes,
                                    std::int32_t* stopCount, char* packetText) {
    // Rejected before any output is touched.
    if (sampleCount < 0) {
        return 0;
    }
    try {
        std::vector<double> edgeLevels(static_cast<std::size_t>(sampleCount));
        // The zeros matter: a mark kept by getPackets makes it read one bit past those written by
        // convertYdataToBinary.
        std::vector<std::int32_t> edgeBits(static_cast<std::size_t>(sampleCount), 0);
        std::vector<double> packetStartTimes(static_cast<std::size_t>(sampleCount));
        getEdges(sampleTimes, sclSamples, sdaSamples, sampleCount, startTimes, stopTimes, edgeTimes,
                 edgeLevels.data(), edgeCount);
        // getPackets needs this full count, marked entries included, because it skips the marks
        // itself.
        const std::int32_t edges = *edgeCount;
        *startCount = countLeading(startTimes, edges);
        *stopCount = countLeading(stopTimes, edges);
        convertYdataToBinary(edgeTimes, startTimes, edgeLevels.data(), edgeCount, *startCount,
                             LOGIC_THRESHOLD, edgeBits.data());
        return getPackets(startTimes, *startCount, stopTimes, *stopCount, edgeTimes,
                          edgeBits.data(), edges, packetText, packetStartTimes.data());
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace oracle
