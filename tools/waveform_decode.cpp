#include "waveform_decode.h"

#include "cli_error.h"
#include "platform.h"

#include <korvel/decode.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <memory>

namespace Korvel::Cli {
namespace {

// An entry by the library's signed index (the callers keep it within the array).
template <class T, class Index> const T& at(const std::vector<T>& v, Index i) {
    return v[static_cast<std::size_t>(i)];
}

constexpr double kLogicHighVolts = 3.3;

struct CaptureFree {
    void operator()(korvel_decode_capture* c) const { korvel_decode_capture_free(c); }
};

// Counts the leading START or STOP entries the way the direct chain does: an entry counts when
// it or the one after it is above zero, and the scan is bounded by the edge count.
std::int32_t leadingCount(const std::vector<double>& times, std::int32_t edgeCount) {
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < edgeCount && static_cast<std::size_t>(i) < times.size(); ++i) {
        const bool next = static_cast<std::size_t>(i) + 1 < times.size() && at(times, i + 1) > 0;
        if (at(times, i) > 0 || next) {
            ++count;
        } else {
            break;
        }
    }
    return count;
}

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

std::vector<KeptEdge> keptEdges(const std::vector<double>& edgeTimes, std::int32_t edgeCount,
                                const std::vector<std::int32_t>& bits) {
    std::vector<KeptEdge> kept;
    for (std::int32_t i = 0; i < edgeCount;) {
        if (i > 0 && at(edgeTimes, i) == 0.0) {
            break;
        }
        if (at(edgeTimes, i) < 0) {
            ++i;
            if (i >= edgeCount) {
                break;
            }
        }
        const std::size_t k = kept.size();
        kept.push_back({at(edgeTimes, i), k < bits.size() ? (bits[k] != 0 ? 1 : 0) : 0});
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

Samples reduceLargeCapture(const Samples& in) {
    return in.times.size() > kReduceAbove ? eventSamples(in) : Samples{};
}

// Room for the text I2C_Get_Packets writes: the bound from the counts when the windows cannot
// overlap (STARTs, STOPs and edges in capture order, at most one STOP at or after the last
// START), else the exact length from korvel-decode, which runs the same chain.
std::size_t packetTextRoom(const std::vector<double>& times, const Samples& samples,
                           const std::vector<double>& starts, std::int32_t startCount,
                           const std::vector<double>& stops, std::int32_t stopCount,
                           const std::vector<double>& edges, std::int32_t edgeCount) {
    const auto ordered = [](const std::vector<double>& v, std::int32_t n) {
        return std::is_sorted(v.begin(), v.begin() + std::max<std::int32_t>(n, 0));
    };
    std::size_t afterLastStart = 0;
    for (std::int32_t d = 0; d < stopCount && startCount > 0; ++d) {
        afterLastStart += at(stops, d) >= at(starts, startCount - 1) ? 1U : 0U;
    }
    if (startCount > 0 && ordered(starts, startCount) && ordered(stops, stopCount) &&
        std::is_sorted(times.begin(), times.end()) && afterLastStart <= 1) {
        (void)edges;
        return 5 * static_cast<std::size_t>(std::max<std::int32_t>(edgeCount, 0) / 9) +
               static_cast<std::size_t>(std::max<std::int32_t>(stopCount, 0)) + 1;
    }
    const std::int64_t length =
        korvel_decode_exported_text_length(times.data(), samples.scl.data(), samples.sda.data(),
                                           static_cast<std::int32_t>(times.size()));
    if (length < 0) {
        throw CliError("the exported chain cannot analyse the capture", EXIT_TRANSFER_FAILED);
    }
    return static_cast<std::size_t>(length) + 1;
}

} // namespace

Samples eventSamples(const Samples& in) {
    const std::size_t n = in.times.size();
    if (n == 0) {
        return {};
    }
    auto classes = [&](std::size_t i) { return levelClass(in.scl[i]) * 3 + levelClass(in.sda[i]); };
    Samples out;
    int previous = classes(0);
    int current = previous;
    for (std::size_t i = 0; i < n; ++i) {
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

std::string byteText(const DecodedByte& b) {
    return fmt::format("{:02x} {}", b.value, b.ack ? 0 : 1);
}

} // namespace

std::uint64_t exportsMemoryNeed(std::uint64_t samples) {
    // Times, SCL and SDA as doubles; up to as much again for the reduced form of a large
    // capture; its shifted times; START, STOP, edge and level arrays of the chain; the bits.
    constexpr std::uint64_t kBytesPerSample = 24 + 24 + 8 + 32 + 4;
    return samples * kBytesPerSample;
}

void CaptureDescription::keep(const korvel_decode_source& from) {
    source = from;
    format = from.format != nullptr ? from.format : "";
    sclName = from.scl_name != nullptr ? from.scl_name : "";
    sdaName = from.sda_name != nullptr ? from.sda_name : "";
    timeName = from.time_name != nullptr ? from.time_name : "";
    source.format = format.c_str();
    source.scl_name = sclName.c_str();
    source.sda_name = sdaName.c_str();
    source.time_name = timeName.c_str();
}

Samples loadCapture(const std::string& path, const CaptureChoice& choice, std::uint64_t maxMemory,
                    const std::string& why, CaptureDescription* description) {
    std::error_code error;
    if (!std::filesystem::exists(Platform::pathFromUtf8(path), error)) {
        throw CliError(fmt::format("file not found: {}", path));
    }
    const korvel_decode_capture_options options = captureOptions(choice);
    char message[512] = {};
    // The need is stated from what the file declares (or one counting pass), before anything
    // is held: the capture itself and the chain's arrays.
    korvel_decode_capture_size size{};
    if (korvel_decode_measure(path.c_str(), &options, &size, message, sizeof message) !=
        KORVEL_DECODE_OK) {
        throw CliError(readerMessage(path, message));
    }
    const std::uint64_t need = size.capture_bytes + exportsMemoryNeed(size.array_count);
    if (need > maxMemory) {
        throw CliError(fmt::format(
            "{}: {} holds the whole capture in memory: {} samples need about {}, more than the "
            "limit of {}; raise it with --max-memory {}, or leave {} out to decode as the file "
            "is read",
            path, why, size.sample_count, byteSizeText(need), byteSizeText(maxMemory),
            fmt::format("{:.0f}G", std::ceil(static_cast<double>(need) / (1024.0 * 1024 * 1024))),
            why));
    }
    korvel_decode_capture* raw = nullptr;
    if (korvel_decode_open_limited(path.c_str(), &options, maxMemory, &raw, message,
                                   sizeof message) != KORVEL_DECODE_OK ||
        !raw) {
        throw CliError(readerMessage(path, message));
    }
    std::unique_ptr<korvel_decode_capture, CaptureFree> capture(raw);
    if (description != nullptr) {
        korvel_decode_capture_get_info(capture.get(), &description->info);
        korvel_decode_source source{};
        korvel_decode_capture_get_source(capture.get(), &source);
        description->keep(source);
    }
    const std::int64_t count = korvel_decode_capture_get_samples(capture.get(), kLogicHighVolts,
                                                                 nullptr, nullptr, nullptr, 0);
    if (count < 0) {
        throw CliError(fmt::format("{}: cannot read the samples (code {})", path, count));
    }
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
    for (std::size_t i = 1; i < times.size() && step <= 0; ++i) {
        step = at(times, i) - at(times, i - 1);
    }
    if (step <= 0) {
        step = 1;
    }
    return step - first;
}

WaveformDecoding decodeWaveform(const DriverApi& api, AnalyzerHandle handle, const Samples& input,
                                std::optional<double> stretchPeriod) {
    WaveformDecoding out;
    out.shift = positiveTimeShift(input.times);
    out.stretchPeriod = stretchPeriod;
    double finest = 0;
    for (std::size_t i = 1; i < input.times.size() && i < 100'000; ++i) {
        const double dt = input.times[i] - input.times[i - 1];
        if (dt > 0 && (finest == 0 || dt < finest)) {
            finest = dt;
        }
    }
    out.resolution = finest;
    const Samples reduced = reduceLargeCapture(input);
    const Samples& samples = reduced.times.empty() ? input : reduced;
    const auto n = static_cast<std::int32_t>(samples.times.size());
    const std::vector<double> times = shifted(samples.times, out.shift);
    const std::size_t slots = std::max<std::size_t>(samples.times.size(), 1);

    std::vector<double> starts(slots, 0.0), stops(slots, 0.0), edgeTimes(slots, 0.0),
        edgeLevels(slots, 0.0);
    std::int32_t edgeCount = 0;
    if (api.I2C_Get_Edges(handle, times.data(), samples.scl.data(), samples.sda.data(), n,
                          starts.data(), stops.data(), edgeTimes.data(), edgeLevels.data(),
                          &edgeCount) != 1) {
        throw CliError("I2C_Get_Edges failed on the capture", EXIT_TRANSFER_FAILED);
    }
    const std::int32_t startCount = leadingCount(starts, edgeCount);
    const std::int32_t stopCount = leadingCount(stops, edgeCount);
    std::vector<std::int32_t> bits(static_cast<std::size_t>(std::max<std::int32_t>(edgeCount, 1)),
                                   0);
    api.I2C_ConvertYdataToBinary(handle, edgeTimes.data(), starts.data(), edgeLevels.data(),
                                 &edgeCount, startCount, KORVEL_LOGIC_THRESHOLD, bits.data());

    std::string text(
        packetTextRoom(times, samples, starts, startCount, stops, stopCount, edgeTimes, edgeCount),
        '\0');
    std::vector<double> packetStarts(static_cast<std::size_t>(std::max<std::int32_t>(stopCount, 1)),
                                     0.0);
    if (api.I2C_Get_Packets(handle, starts.data(), startCount, stops.data(), stopCount,
                            edgeTimes.data(), bits.data(), edgeCount, text.data(),
                            packetStarts.data()) != 1) {
        throw CliError("I2C_Get_Packets failed on the capture", EXIT_TRANSFER_FAILED);
    }
    out.packetText.assign(text.c_str());
    out.edgeCount = edgeCount;
    for (std::int32_t i = 0; i < startCount; ++i) {
        out.starts.push_back(at(starts, i) - out.shift);
    }
    for (std::int32_t i = 0; i < stopCount; ++i) {
        out.stops.push_back(at(stops, i) - out.shift);
    }

    // Place every byte in time: the same windows as packet decoding (one per STOP, from the
    // window's START to the STOP, both exclusive), then nine edges to a byte.
    const std::vector<KeptEdge> kept = keptEdges(edgeTimes, edgeCount, bits);
    std::string rebuilt;
    bool firstText = true;
    double windowStart = at(starts, 0);
    for (std::int32_t d = 0; d < stopCount; ++d) {
        std::vector<KeptEdge> window;
        for (const KeptEdge& e : kept) {
            if (windowStart < e.time && e.time < at(stops, d)) {
                window.push_back(e);
            }
        }
        if (window.empty()) {
            continue;
        }
        DecodedPacket packet;
        packet.start = windowStart - out.shift;
        packet.stop = at(stops, d) - out.shift;
        for (std::size_t g = 0; g + 9 <= window.size(); g += 9) {
            DecodedByte b;
            b.time = window[g].time - out.shift;
            b.ackTime = window[g + 8].time - out.shift;
            for (std::size_t k = 0; k < 8; ++k) {
                b.value = static_cast<std::uint8_t>(b.value << 1 | window[g + k].bit);
            }
            b.ack = window[g + 8].bit == 0;
            b.afterStart = g == 0;
            packet.bytes.push_back(b);
        }
        // A repeated START inside the window opens a new address byte when it falls on a
        // byte boundary of the window's edges.
        for (std::int32_t s = 0; s < startCount; ++s) {
            if (!(windowStart < at(starts, s) && at(starts, s) < at(stops, d))) {
                continue;
            }
            std::size_t before = 0;
            while (before < window.size() && window[before].time < at(starts, s)) {
                ++before;
            }
            if (before > 0 && before % 9 == 0 && before / 9 < packet.bytes.size()) {
                packet.bytes[before / 9].afterStart = true;
                packet.bytes[before / 9].repeatedStart = true;
            }
        }
        for (std::size_t i = 0; i < packet.bytes.size(); ++i) {
            packet.text += (i ? " " : "") + byteText(packet.bytes[i]);
        }
        rebuilt += (firstText ? "" : ",") + packet.text;
        firstText = false;
        out.packets.push_back(std::move(packet));
        for (std::int32_t s = 0; s < startCount; ++s) {
            if (at(starts, s) > at(stops, d)) {
                windowStart = at(starts, s);
                break;
            }
        }
    }
    if (rebuilt != out.packetText) {
        // The library's text is the one that counts; keep it and drop the placement.
        out.bytesPlaced = false;
        out.packets.clear();
        std::size_t from = 0;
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
            if (at(edgeTimes, i) < 0) {
                ++i;
                if (i >= edgeCount) {
                    break;
                }
            }
            edges.push_back(at(edgeTimes, i));
        }
        double from = at(starts, 0);
        for (std::int32_t d = 0; d < stopCount; ++d) {
            std::vector<double> w;
            for (double t : edges) {
                if (from < t && t < at(stops, d)) {
                    w.push_back(t);
                }
            }
            if (w.empty()) {
                continue;
            }
            for (std::size_t k = 8; k + 1 < w.size(); k += 9) {
                const double gap = w[k + 1] - w[k];
                if (gap > *stretchPeriod) {
                    placed.push_back({w[k] - out.shift, gap - *stretchPeriod});
                }
            }
            for (std::int32_t s = 0; s < startCount; ++s) {
                if (at(starts, s) > at(stops, d)) {
                    from = at(starts, s);
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < durations.size() && durations[i] > 0; ++i) {
            Stretch s;
            s.duration = durations[i];
            if (i < placed.size() && placed[i].duration == durations[i]) {
                s.time = placed[i].time;
            }
            out.stretches.push_back(s);
        }
    }
    return out;
}

std::string directPacketText(const DriverApi& api, AnalyzerHandle handle, const Samples& input) {
    const double shift = positiveTimeShift(input.times);
    const Samples reduced = reduceLargeCapture(input);
    const Samples& samples = reduced.times.empty() ? input : reduced;
    const auto n = static_cast<std::int32_t>(samples.times.size());
    const std::vector<double> times = shifted(samples.times, shift);
    const std::size_t slots = std::max<std::size_t>(samples.times.size(), 1);

    // The exact length of the text from korvel-decode, which runs the same chain.
    std::vector<double> starts(slots, 0.0), stops(slots, 0.0), edgeTimes(slots, 0.0);
    const std::int64_t length =
        korvel_decode_exported_text_length(times.data(), samples.scl.data(), samples.sda.data(), n);
    if (length < 0) {
        throw CliError("the exported chain cannot analyse the capture", EXIT_TRANSFER_FAILED);
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
    if (api.I2C_GetPacket_Direct(handle, times.data(), samples.scl.data(), samples.sda.data(), n,
                                 edgeTimes.data(), &edgeCount, starts.data(), &startCount,
                                 stops.data(), &stopCount, text.data()) != 1) {
        throw CliError("I2C_GetPacket_Direct failed on the capture", EXIT_TRANSFER_FAILED);
    }
    return std::string(text.c_str());
}

} // namespace Korvel::Cli
