// korvel decode's analysis of the exported chain (tools/waveform_decode, decode_report) on
// analog samples of any content: the reduced form that large captures are analysed in
// (eventSamples) must decode exactly as every sample does, packet text, packets, byte times and
// stretches alike; the reports of either must be written without fault and the JSON must
// parse. The exports are linked in, as the other harnesses link them.
#include "decode_report.h"
#include "waveform_decode.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "waveform decode: %s\n", what);
    std::abort();
}

const Korvel::Cli::DriverApi& exports() {
    static const Korvel::Cli::DriverApi api = [] {
        Korvel::Cli::DriverApi a;
#define KORVEL_FUZZ_EXPORT(name) a.name = &::name;
        KORVEL_CLI_EXPORTS(KORVEL_FUZZ_EXPORT)
#undef KORVEL_FUZZ_EXPORT
        return a;
    }();
    return api;
}

bool same(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

void compare(const Korvel::Cli::WaveformDecoding& a, const Korvel::Cli::WaveformDecoding& b) {
    if (a.packetText != b.packetText || a.starts != b.starts || a.stops != b.stops ||
        a.edgeCount != b.edgeCount || a.bytesPlaced != b.bytesPlaced ||
        a.packets.size() != b.packets.size() || a.stretches.size() != b.stretches.size()) {
        fail("the event samples decode differently from every sample");
    }
    for (std::size_t p = 0; p < a.packets.size(); ++p) {
        const auto& x = a.packets[p];
        const auto& y = b.packets[p];
        if (x.text != y.text || x.bytes.size() != y.bytes.size() || !same(x.start, y.start)) {
            fail("a packet differs");
        }
        for (std::size_t k = 0; k < x.bytes.size(); ++k) {
            if (x.bytes[k].value != y.bytes[k].value || !same(x.bytes[k].time, y.bytes[k].time) ||
                x.bytes[k].ack != y.bytes[k].ack) {
                fail("a byte differs");
            }
        }
    }
    for (std::size_t s = 0; s < a.stretches.size(); ++s) {
        if (!same(a.stretches[s].duration, b.stretches[s].duration)) {
            fail("a stretch differs");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const AnalyzerHandle handle = CreateAnalyzerWrapper(0);
    const bool ordered = in.ConsumeBool();
    const double step = in.ConsumeBool() ? 0.25e-6 : 1.0;
    // Times from above zero, so that the chain needs no shift: a shift worked out from fewer
    // samples would round the times another way.
    const double first =
        (ordered ? in.ConsumeIntegralInRange(1, 50) : in.ConsumeIntegralInRange(-50, 50)) * step;
    Korvel::Cli::Samples samples;
    double t = first;
    while (in.remaining_bytes() > 2 && samples.times.size() < 20000) {
        const std::uint8_t lines = in.ConsumeIntegral<std::uint8_t>();
        const std::size_t run = in.ConsumeIntegralInRange<std::size_t>(1, 12);
        for (std::size_t k = 0; k < run; ++k) {
            // Levels low, high, at the threshold, or in between; now and then a time out of
            // order or repeated.
            static constexpr double kLevels[] = {0.0, 3.3, 2.4, 1.2, 0.3, 4.0, 2.39999, 2.40001};
            samples.scl.push_back(kLevels[lines & 7U]);
            samples.sda.push_back(kLevels[(lines >> 3) & 7U]);
            samples.times.push_back(t);
            t += ordered || (lines & 0xC0U) != 0xC0U ? step : -step;
        }
    }
    const std::optional<double> period =
        in.ConsumeBool() ? std::optional<double>(step * in.ConsumeIntegralInRange(1, 30))
                         : std::nullopt;
    const Korvel::Cli::DriverApi& api = exports();
    const Korvel::Cli::WaveformDecoding all =
        Korvel::Cli::decodeWaveform(api, handle, samples, period);
    const Korvel::Cli::WaveformDecoding events =
        Korvel::Cli::decodeWaveform(api, handle, Korvel::Cli::eventSamples(samples), period);
    if (ordered) {
        compare(all, events);
    }
    const std::string text = Korvel::Cli::formatDecoding(all, samples, "fuzz");
    const std::string json = Korvel::Cli::dumpJson(Korvel::Cli::decodingJson(all, samples));
    try {
        (void)nlohmann::json::parse(json);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (text.empty()) {
        fail("no report");
    }
    return 0;
}
