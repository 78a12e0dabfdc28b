// korvel decode's report of the bus decoder (tools/bus_report) on packed logic of any content:
// the report printed as the results are found must equal the one printed from every result
// held first, in text and in JSON, with and without timing, a window and a stretch period; the
// JSON must parse, and the times of its events must never go back. Underneath, this runs the
// block decoder and the time-ordered line-change decoder against the held result.
#include "bus_report.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "decode report: %s\n--- streamed\n%s\n--- held\n%s\n", what,
                 a.substr(0, 4000).c_str(), b.substr(0, 4000).c_str());
    std::abort();
}

std::string report(Korvel::Cli::BusReportOptions options, bool hold,
                   const std::vector<std::uint8_t>& samples, unsigned unit, unsigned scl,
                   unsigned sda, double rate) {
    options.hold = hold;
    std::string text;
    Korvel::Cli::ReportOut out(text);
    if (options.json) {
        out.write("{\n  ");
    }
    Korvel::Cli::writeLogicReport(options, samples, unit, scl, sda, rate, out);
    if (options.json) {
        out.write("\n}\n");
    }
    out.finish();
    return text;
}

// The start or time of every event, in the order written.
void checkOrder(const nlohmann::json& j, const std::string& text) {
    double last = -1e300;
    for (const auto& e : j["bus"]["events"]) {
        const double t = e.contains("start") ? e["start"].get<double>() : e["time"].get<double>();
        if (t < last) {
            fail("events out of time order", text, "");
        }
        last = t;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const unsigned unit = in.ConsumeBool() ? 1U : in.ConsumeIntegralInRange(1U, 3U);
    const unsigned scl = in.ConsumeIntegralInRange(0U, 8 * unit - 1);
    unsigned sda = in.ConsumeIntegralInRange(0U, 8 * unit - 1);
    if (sda == scl) {
        sda = (scl + 1) % (8 * unit);
    }
    static constexpr double kRates[] = {1e6, 2e6, 4e6, 20e6, 3e6, 1.0};
    const double rate = kRates[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
    Korvel::Cli::BusReportOptions options;
    options.name = "fuzz";
    options.noteChannels = false;
    options.timing = in.ConsumeBool();
    options.json = in.ConsumeBool();
    if (in.ConsumeBool()) {
        options.stretchPeriod = in.ConsumeIntegralInRange(1, 40) / rate;
    }
    if (in.ConsumeBool()) {
        options.window.from = in.ConsumeIntegralInRange(0, 2000) / rate;
    }
    if (in.ConsumeBool()) {
        options.window.to = in.ConsumeIntegralInRange(0, 4000) / rate;
    }
    options.violationsShown = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    // Runs of samples, so that short inputs still make clock pulses and whole bytes.
    std::vector<std::uint8_t> samples;
    while (in.remaining_bytes() > 1 && samples.size() < 1 << 16) {
        const std::uint8_t value = in.ConsumeIntegral<std::uint8_t>();
        const std::size_t run = in.ConsumeIntegralInRange<std::size_t>(1, 24);
        for (std::size_t k = 0; k < run * unit; ++k) {
            samples.push_back(static_cast<std::uint8_t>(value >> (k % unit)));
        }
    }
    // Bytes other than each sample's first follow from it, so lines above bit 7 move too.
    const std::string streamed = report(options, false, samples, unit, scl, sda, rate);
    const std::string held = report(options, true, samples, unit, scl, sda, rate);
    if (streamed != held) {
        fail("the streamed report differs from the held one", streamed, held);
    }
    if (options.json) {
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(streamed);
        } catch (const std::exception& e) {
            fail(e.what(), streamed, "");
        }
        checkOrder(j, streamed);
    }
    return 0;
}
