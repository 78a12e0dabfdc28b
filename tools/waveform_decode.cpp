/*
 * Turns a capture into bus traffic through the driver library's analysis functions. loadCapture
 * reads a file into three parallel sample arrays. decodeWaveform shifts the times above zero,
 * thins large captures, then calls edge extraction, bit conversion and packet decoding in that
 * order, each working on arrays the earlier calls filled. It then walks the same edges itself to
 * give each byte a time, and keeps that placement only if it reproduces the library's text.
 * directPacketText prepares its samples the same way but gets the text from the library's single
 * combined call.
 */
#include "waveform_decode.h"

#include "cli_error.h"
#include "platform.h"

#include <korvel/decode.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <memory>

namespace Korvel::Cli {
namespace {

constexpr double kLogicHighVolts = 3.3;

// False for empty text, and for a sign or a space, so "-1" counts as a name and not as an index.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Digits select by index, other text by name, and empty text leaves null and -1: "3" gives index
// 3, "D3" the name "D3". The name points into the string passed in, which must outlive its use.
void choose(const std::string& text, const char*& name, int& index) {
    name = nullptr;
    index = -1;
    if (allDigits(text)) {
        index = std::stoi(text);
    } else if (!text.empty()) {
        name = text.c_str();
    }
}

struct CaptureFree {
    void operator()(korvel_decode_capture* c) const { korvel_decode_capture_free(c); }
};

// Counts the leading START or STOP entries the way the direct chain does: an entry counts when
// it or the one after it is above zero, and the scan is bounded by the edge count.
std::int32_t leadingCount(const std::vector<double>& times, std::int32_t edgeCount) {
    // For 0, 2, 3, 0, 0 the count is 3: the leading 0 counts because 2 follows it, and the scan
    // ends at the fourth entry, where it and its successor are both 0.
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < edgeCount && static_cast<std::size_t>(i) < times.size(); ++i) {
        const bool next = static_cast<std::size_t>(i) + 1 < times.size() && times[i + 1] > 0;
        if (times[i] > 0 || next) {
            ++count;
        } else {
            break;
        }
    }
    return count;
}

// Returns a copy even for a shift of 0, so the caller's samples are left as they are.
std::vector<double> shifted(const std::vector<double>& times, double shift) {
    std::vector<double> out(times);
    if (shift != 0) {
        for (double& t : out) {
            t += shift;
        }
    }
    return out;
}

// Kept edges with their bits, read the way packet decoding reads them: a negative entry is a
// dropped edge and the entry after it is taken in its place.
struct KeptEdge {
    double time;
    int bit;
};

// Bits are matched by position among the kept edges, not by index in edgeTimes. Times 1, -2, 3, 4
// with bits 1, 0, 1 give (1, 1), (3, 0), (4, 1).
std::vector<KeptEdge> keptEdges(const std::vector<double>& edgeTimes, std::int32_t edgeCount,
                                const std::vector<std::int32_t>& bits) {
    std::vector<KeptEdge> kept;
    for (std::int32_t i = 0; i < edgeCount;) {
        // A zero marks the end of the used entries, except at index 0, where it is taken as a
        // time.
        if (i > 0 && edgeTimes[i] == 0.0) {
            break;
        }
        // The entry after a dropped one is taken without a further test; a dropped entry at the
        // very end has no replacement.
        if (edgeTimes[i] < 0) {
            ++i;
            if (i >= edgeCount) {
                break;
            }
        }
        // An edge beyond the end of the bits reads as 0.
        const std::size_t k = kept.size();
        kept.push_back({edgeTimes[i], k < bits.size() ? (bits[k] != 0 ? 1 : 0) : 0});
        ++i;
    }
    return kept;
}

// Low, high or neither (exactly at the threshold, or not a number), as edge extraction reads a
// sample.
int levelClass(double volts) {
    if (volts < KORVEL_LOGIC_THRESHOLD) {
        return 0;
    }
    return volts > KORVEL_LOGIC_THRESHOLD ? 1 : 2;
}

// Logic analysers record millions of samples of which only those around a change matter: every
// edge, START and STOP comes from two neighbouring samples where a line changes class. Keeping
// the first and last sample and both samples of every such pair leaves every event at its time
// and its SDA level, and no new pair of neighbours crosses the threshold. Small captures go to
// the library unchanged.
constexpr std::size_t kReduceAbove = 1'000'000;

// An empty result means the input is to be used as it stands. This is unambiguous, as a reduced
// capture always keeps at least its first sample.
Samples reduceLargeCapture(const Samples& in) {
    return in.times.size() > kReduceAbove ? eventSamples(in) : Samples{};
}

} // namespace

// Makes one pass with a window of three neighbours. Classes 3, 3, 3, 4, 4, 4 keep the samples 0,
// 2, 3 and 5: both ends and the pair around the change. The two traces must be at least as long as
// the times.
Samples eventSamples(const Samples& in) {
    const std::size_t n = in.times.size();
    if (n == 0) {
        return {};
    }
    // Both lines in one number from 0 to 8, so that a change on either shows in one comparison.
    // SCL high and SDA low give 1 * 3 + 0 = 3.
    auto classes = [&](std::size_t i) { return levelClass(in.scl[i]) * 3 + levelClass(in.sda[i]); };
    Samples out;
    int previous = classes(0);
    int current = previous;
    for (std::size_t i = 0; i < n; ++i) {
        // The last sample has no successor and stands in for it, so that nothing is read past the
        // end.
        const int next = i + 1 < n ? classes(i + 1) : current;
        if (i == 0 || i + 1 == n || current != previous || next != current) {
            out.times.push_back(in.times[i]);
            out.scl.push_back(in.scl[i]);
            out.sda.push_back(in.sda[i]);
        }
        previous = current;
        current = next;
    }
    return out;
}

namespace {

// The ninth bit is written as it is on the bus, 0 for an acknowledge: 0x50 acknowledged is "50 0".
// decodeWaveform compares this text with the library's, so the form has to match exactly.
std::string byteText(const DecodedByte& b) {
    return fmt::format("{:02x} {}", b.value, b.ack ? 0 : 1);
}

} // namespace

// Falls back to a general text for a null or empty message, and puts the path in front unless the
// message already names it.
std::string readerMessage(const std::string& path, const char* message) {
    const std::string text = message && *message ? message : "cannot read the capture";
    return text.find(path) != std::string::npos ? text : fmt::format("{}: {}", path, text);
}

Samples loadCapture(const std::string& path, const CaptureChoice& choice) {
    std::error_code error;
    // The overload with an error code does not throw; a check that fails is reported as a file not
    // found too.
    if (!std::filesystem::exists(Platform::pathFromUtf8(path), error)) {
        throw CliError(fmt::format("file not found: {}", path));
    }
    korvel_decode_capture_options options{};
    // The options now hold pointers into the strings of choice, which live until this function
    // returns.
    choose(choice.scl, options.scl_name, options.scl_index);
    choose(choice.sda, options.sda_name, options.sda_index);
    choose(choice.time, options.time_name, options.time_index);
    korvel_decode_capture* raw = nullptr;
    char message[512] = {};
    if (korvel_decode_open(path.c_str(), &options, &raw, message, sizeof message) !=
            KORVEL_DECODE_OK ||
        !raw) {
        throw CliError(readerMessage(path, message));
    }
    std::unique_ptr<korvel_decode_capture, CaptureFree> capture(raw);
    // The first call passes no buffers and a capacity of 0 to learn the count; a negative value is
    // an error code. The second call below fills vectors of exactly that size.
    const std::int64_t count = korvel_decode_capture_get_samples(capture.get(), kLogicHighVolts,
                                                                 nullptr, nullptr, nullptr, 0);
    if (count < 0) {
        throw CliError(fmt::format("{}: cannot read the samples (code {})", path, count));
    }
    // The analysis functions take the sample count as a 32-bit integer, and the casts further down
    // rely on this bound.
    if (count > std::numeric_limits<std::int32_t>::max()) {
        throw CliError(fmt::format("{}: {} samples are more than the analysis takes", path, count));
    }
    Samples samples;
    const auto n = static_cast<std::size_t>(count);
    samples.times.resize(n);
    samples.scl.resize(n);
    samples.sda.resize(n);
    korvel_decode_capture_get_samples(capture.get(), kLogicHighVolts, samples.times.data(),
                                      samples.scl.data(), samples.sda.data(), n);
    return samples;
}

// The amount to add so that the smallest time becomes positive, needed because a 0 in the event
// arrays means unused and a negative edge time means dropped. Times -2, -1.5, -1 give a step of
// 0.5 and a shift of 2.5, so the first becomes 0.5.
double positiveTimeShift(const std::vector<double>& times) {
    if (times.empty()) {
        return 0;
    }
    const double first = *std::min_element(times.begin(), times.end());
    if (first > 0) {
        return 0;
    }
    // One sample interval past zero keeps the spacing of the first samples.
    double step = 0;
    // Looks for the first positive interval, passing over repeated times. A capture with none,
    // such as a single sample, uses 1.
    for (std::size_t i = 1; i < times.size() && step <= 0; ++i) {
        step = times[i] - times[i - 1];
    }
    if (step <= 0) {
        step = 1;
    }
    return step - first;
}

WaveformDecoding decodeWaveform(const DriverApi& api, AnalyzerHandle handle, const Samples& input,
                                std::optional<double> stretchPeriod) {
    WaveformDecoding out;
    // Taken from the full input, since the reduction may drop the second sample and so widen the
    // step. Times given to the library include the shift, and those stored in the result have it
    // taken off again.
    out.shift = positiveTimeShift(input.times);
    const Samples reduced = reduceLargeCapture(input);
    const Samples& samples = reduced.times.empty() ? input : reduced;
    const auto n = static_cast<std::int32_t>(samples.times.size());
    const std::vector<double> times = shifted(samples.times, out.shift);
    // At least one slot, so that starts[0] can be read even for an empty capture.
    const std::size_t slots = std::max<std::size_t>(samples.times.size(), 1);

    std::vector<double> starts(slots, 0.0), stops(slots, 0.0), edgeTimes(slots, 0.0),
        edgeLevels(slots, 0.0);
    std::int32_t edgeCount = 0;
    if (api.I2C_Get_Edges(handle, times.data(), samples.scl.data(), samples.sda.data(), n,
                          starts.data(), stops.data(), edgeTimes.data(), edgeLevels.data(),
                          &edgeCount) != 1) {
        throw CliError("I2C_Get_Edges failed on the capture", EXIT_TRANSFER_FAILED);
    }
    // Edge extraction reports only the number of edges, so the STARTs and STOPs are counted from
    // the zero-filled arrays.
    const std::int32_t startCount = leadingCount(starts, edgeCount);
    const std::int32_t stopCount = leadingCount(stops, edgeCount);
    std::vector<std::int32_t> bits(std::max<std::int32_t>(edgeCount, 1), 0);
    // The edge count goes in by address, so the sizes below are taken from its value after this
    // call.
    api.I2C_ConvertYdataToBinary(handle, edgeTimes.data(), starts.data(), edgeLevels.data(),
                                 &edgeCount, startCount, KORVEL_LOGIC_THRESHOLD, bits.data());

    std::string text(static_cast<std::size_t>(KORVEL_PACKET_TEXT_CAPACITY(stopCount, edgeCount)),
                     '\0');
    std::vector<double> packetStarts(std::max<std::int32_t>(stopCount, 1), 0.0);
    if (api.I2C_Get_Packets(handle, starts.data(), startCount, stops.data(), stopCount,
                            edgeTimes.data(), bits.data(), edgeCount, text.data(),
                            packetStarts.data()) != 1) {
        throw CliError("I2C_Get_Packets failed on the capture", EXIT_TRANSFER_FAILED);
    }
    // The buffer is larger than the text; going through c_str() cuts it at the first NUL, which
    // the comparison further down depends on.
    out.packetText.assign(text.c_str());
    out.edgeCount = edgeCount;
    for (std::int32_t i = 0; i < startCount; ++i) {
        out.starts.push_back(starts[i] - out.shift);
    }
    for (std::int32_t i = 0; i < stopCount; ++i) {
        out.stops.push_back(stops[i] - out.shift);
    }

    // Place every byte in time: the same windows as packet decoding (one per STOP, from the
    // window's START to the STOP, both exclusive), then nine edges to a byte.
    const std::vector<KeptEdge> kept = keptEdges(edgeTimes, edgeCount, bits);
    std::string rebuilt;
    bool firstText = true;
    double windowStart = starts[0];
    for (std::int32_t d = 0; d < stopCount; ++d) {
        std::vector<KeptEdge> window;
        for (const KeptEdge& e : kept) {
            if (windowStart < e.time && e.time < stops[d]) {
                window.push_back(e);
            }
        }
        // This also skips the search for the next START at the end of the loop, so the following
        // STOP is tried with the same window start.
        if (window.empty()) {
            continue;
        }
        DecodedPacket packet;
        packet.start = windowStart - out.shift;
        packet.stop = stops[d] - out.shift;
        // Edges that do not fill a group of nine are left out: 20 edges make two bytes, and two
        // edges remain unused.
        for (std::size_t g = 0; g + 9 <= window.size(); g += 9) {
            DecodedByte b;
            b.time = window[g].time - out.shift;
            b.ackTime = window[g + 8].time - out.shift;
            for (std::size_t k = 0; k < 8; ++k) {
                // The highest bit comes first: 1, 0, 1 followed by five zeros gives 0xa0.
                b.value = static_cast<std::uint8_t>(b.value << 1 | window[g + k].bit);
            }
            b.ack = window[g + 8].bit == 0;
            b.afterStart = g == 0;
            packet.bytes.push_back(b);
        }
        // A repeated START inside the window opens a new address byte when it falls on a
        // byte boundary of the window's edges.
        for (std::int32_t s = 0; s < startCount; ++s) {
            if (!(windowStart < starts[s] && starts[s] < stops[d])) {
                continue;
            }
            std::size_t before = 0;
            while (before < window.size() && window[before].time < starts[s]) {
                ++before;
            }
            // The count of edges before the START gives the byte: 9 marks the second byte, 12
            // falls inside a byte and marks none. 0 is excluded because the first byte is marked
            // already, and a START after the last complete byte has nothing to mark.
            if (before > 0 && before % 9 == 0 && before / 9 < packet.bytes.size()) {
                packet.bytes[before / 9].afterStart = true;
                packet.bytes[before / 9].repeatedStart = true;
            }
        }
        for (std::size_t i = 0; i < packet.bytes.size(); ++i) {
            packet.text += (i ? " " : "") + byteText(packet.bytes[i]);
        }
        // A flag and not a test for empty text, since a window of fewer than nine edges gives an
        // empty packet that still takes its comma: "" and "50 0" join to ",50 0".
        rebuilt += (firstText ? "" : ",") + packet.text;
        firstText = false;
        out.packets.push_back(std::move(packet));
        // The next window opens at the first START after this STOP. STARTs inside the window just
        // closed are passed over.
        for (std::int32_t s = 0; s < startCount; ++s) {
            if (starts[s] > stops[d]) {
                windowStart = starts[s];
                break;
            }
        }
    }
    if (rebuilt != out.packetText) {
        // The library's text is the one that counts; keep it and drop the placement.
        out.bytesPlaced = false;
        out.packets.clear();
        std::size_t from = 0;
        // The bound is inclusive so that an empty piece after a last comma, or an empty text as a
        // whole, still becomes a packet. These packets carry text only, without bytes or times.
        while (from <= out.packetText.size()) {
            const std::size_t comma =
                std::min(out.packetText.find(',', from), out.packetText.size());
            DecodedPacket packet;
            packet.text = out.packetText.substr(from, comma - from);
            out.packets.push_back(std::move(packet));
            from = comma + 1;
        }
    }

    if (stretchPeriod) {
        // A gap is measured from a ninth edge to the tenth, hence the one subtracted: 28 edges
        // hold at most 27 / 9 = 3 gaps. Two STOPs then give 2 * 3 + 1 = 7 slots, the last one for
        // the zero that ends the list. The maximum keeps an edge count of 0 from turning negative
        // and then huge.
        const std::size_t capacity =
            static_cast<std::size_t>(std::max<std::int32_t>(stopCount, 0)) *
                static_cast<std::size_t>(std::max<std::int32_t>(edgeCount - 1, 0) / 9) +
            1;
        std::vector<double> durations(capacity, 0.0);
        if (api.I2C_ClockStretching(handle, *stretchPeriod, starts.data(), startCount, stops.data(),
                                    stopCount, edgeTimes.data(), edgeCount,
                                    durations.data()) != 1) {
            throw CliError("I2C_ClockStretching failed on the capture", EXIT_TRANSFER_FAILED);
        }
        // Where each value was measured, by the same windows; used only when they agree.
        std::vector<Stretch> placed;
        std::vector<double> edges;
        for (std::int32_t i = 0; i < edgeCount; ++i) {
            // Dropped edges are passed over as in keptEdges, but a zero does not end the list
            // here.
            if (edgeTimes[i] < 0) {
                ++i;
                if (i >= edgeCount) {
                    break;
                }
            }
            edges.push_back(edgeTimes[i]);
        }
        double from = starts[0];
        for (std::int32_t d = 0; d < stopCount; ++d) {
            std::vector<double> w;
            for (double t : edges) {
                if (from < t && t < stops[d]) {
                    w.push_back(t);
                }
            }
            if (w.empty()) {
                continue;
            }
            // Index 8 is the acknowledge clock of the first byte and index 9 the first clock of
            // the next. With a period of 10 us a gap of 25 us is recorded as a stretch of 15 us,
            // placed at the acknowledge clock.
            for (std::size_t k = 8; k + 1 < w.size(); k += 9) {
                const double gap = w[k + 1] - w[k];
                if (gap > *stretchPeriod) {
                    placed.push_back({w[k] - out.shift, gap - *stretchPeriod});
                }
            }
            for (std::int32_t s = 0; s < startCount; ++s) {
                if (starts[s] > stops[d]) {
                    from = starts[s];
                    break;
                }
            }
        }
        // The first value that is not positive ends the list.
        for (std::size_t i = 0; i < durations.size() && durations[i] > 0; ++i) {
            Stretch s;
            s.duration = durations[i];
            // Compared exactly and entry by entry. Where the two differ, the library's duration is
            // still reported and the time keeps its default.
            if (i < placed.size() && placed[i].duration == durations[i]) {
                s.time = placed[i].time;
            }
            out.stretches.push_back(s);
        }
    }
    return out;
}

// Edge extraction runs first just to size the text buffer, then the combined call does the whole
// decoding with the same sample arrays.
std::string directPacketText(const DriverApi& api, AnalyzerHandle handle, const Samples& input) {
    const double shift = positiveTimeShift(input.times);
    const Samples reduced = reduceLargeCapture(input);
    const Samples& samples = reduced.times.empty() ? input : reduced;
    const auto n = static_cast<std::int32_t>(samples.times.size());
    const std::vector<double> times = shifted(samples.times, shift);
    const std::size_t slots = std::max<std::size_t>(samples.times.size(), 1);

    // Size the text from a first pass: the bound holds for the counts the chain will find.
    std::vector<double> starts(slots, 0.0), stops(slots, 0.0), edgeTimes(slots, 0.0),
        edgeLevels(slots, 0.0);
    std::int32_t edgeCount = 0;
    api.I2C_Get_Edges(handle, times.data(), samples.scl.data(), samples.sda.data(), n,
                      starts.data(), stops.data(), edgeTimes.data(), edgeLevels.data(), &edgeCount);
    std::int32_t stopsFound = 0;
    // Counts up to the first zero, which marks the first unused slot.
    while (static_cast<std::size_t>(stopsFound) < stops.size() && stops[stopsFound] != 0.0) {
        ++stopsFound;
    }
    std::string text(
        static_cast<std::size_t>(KORVEL_PACKET_TEXT_CAPACITY(std::max(stopsFound, 1), edgeCount)),
        '\0');

    // The first pass left its events here, so both arrays go back to zeros, the state in which
    // that pass received them.
    std::fill(starts.begin(), starts.end(), 0.0);
    std::fill(stops.begin(), stops.end(), 0.0);
    std::int32_t startCount = 0, stopCount = 0;
    edgeCount = 0;
    if (api.I2C_GetPacket_Direct(handle, times.data(), samples.scl.data(), samples.sda.data(), n,
                                 edgeTimes.data(), &edgeCount, starts.data(), &startCount,
                                 stops.data(), &stopCount, text.data()) != 1) {
        throw CliError("I2C_GetPacket_Direct failed on the capture", EXIT_TRANSFER_FAILED);
    }
    // Cuts the oversized buffer at its first NUL.
    return std::string(text.c_str());
}

} // namespace Korvel::Cli
