#include "capture_io.h"

#include "cli_context.h"
#include "cli_error.h"

#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

std::size_t wholeBlocks(std::size_t samples) {
    return (samples + kBlockSamples - 1) / kBlockSamples * kBlockSamples;
}

// Times the pauses of the exchange take (1 ms after each fetch, 100 ms around the supply and
// signal captures) plus about a millisecond per USB round trip.
double expectedSeconds(std::size_t blocks, unsigned fetchesPerBlock, double fixedPause) {
    return fixedPause + static_cast<double>(blocks * fetchesPerBlock) * 0.002;
}

MonitorCapture assemble(std::vector<std::string> names,
                        const std::vector<const std::vector<std::uint16_t>*>& words,
                        std::size_t samples, double sampleRate, double millivoltsPerCount) {
    MonitorCapture capture;
    capture.columnNames = std::move(names);
    capture.times.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        capture.times[i] = static_cast<double>(i) / sampleRate;
    }
    for (const auto* trace : words) {
        std::vector<double> volts(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            volts[i] = (*trace)[i] * millivoltsPerCount / 1000.0;
        }
        capture.traces.push_back(std::move(volts));
    }
    return capture;
}

} // namespace

MonitorCapture captureBus(const Analyzer& a, std::uint8_t option, std::size_t samples,
                          double sampleRate, double millivoltsPerCount) {
    const std::size_t asked = wholeBlocks(samples);
    std::vector<std::uint16_t> scl(asked, 0), sda(asked, 0);
    std::int32_t status = 0;
    withProgress(expectedSeconds(asked / kBlockSamples, 2, 0), "capturing the bus", [&] {
        status = a.api().I2C_Monitor(a.handle(), option, static_cast<std::uint32_t>(asked),
                                     scl.data(), sda.data());
    });
    Analyzer::require(status, "I2C_Monitor");
    MonitorCapture capture =
        assemble({"time", "scl", "sda"}, {&scl, &sda}, samples, sampleRate, millivoltsPerCount);
    capture.status = status;
    return capture;
}

MonitorCapture captureVcc(const Analyzer& a, std::uint8_t channel, std::size_t samples,
                          double sampleRate, double millivoltsPerCount) {
    const std::size_t asked = wholeBlocks(samples);
    std::vector<std::uint16_t> words(asked, 0);
    std::int32_t status = 0;
    withProgress(expectedSeconds(asked / kBlockSamples, 1, 0.2), "capturing the supply", [&] {
        status = a.api().VCC_Monitor(a.handle(), channel, static_cast<std::uint16_t>(asked),
                                     words.data());
    });
    Analyzer::require(status, "VCC_Monitor");
    MonitorCapture capture =
        assemble({"time", "volts"}, {&words}, samples, sampleRate, millivoltsPerCount);
    capture.status = status;
    return capture;
}

MonitorCapture captureSignal(const Analyzer& a, std::uint8_t signal, bool analogue,
                             std::size_t samples, double sampleRate, double millivoltsPerCount) {
    const std::size_t asked = wholeBlocks(samples);
    std::vector<std::uint16_t> words(asked, 0);
    std::int32_t status = 0;
    withProgress(expectedSeconds(asked / kBlockSamples, 1, analogue ? 0.2 : 0.1),
                 "capturing the signal", [&] {
                     const auto n = static_cast<std::uint16_t>(asked);
                     status = analogue ? a.api().Sig_Analogue_Monitor(a.handle(), signal, n,
                                                                      words.data())
                                       : a.api().Sig_Monitor(a.handle(), signal, n, words.data());
                 });
    Analyzer::require(status, analogue ? "Sig_Analogue_Monitor" : "Sig_Monitor");
    MonitorCapture capture =
        assemble({"time", "volts"}, {&words}, samples, sampleRate, millivoltsPerCount);
    capture.status = status;
    return capture;
}

std::string captureCsv(const MonitorCapture& capture) {
    std::string out;
    for (std::size_t k = 0; k < capture.columnNames.size(); ++k) {
        out += (k ? "," : "") + capture.columnNames[k];
    }
    out += '\n';
    for (std::size_t i = 0; i < capture.times.size(); ++i) {
        out += fmt::format("{:.9g}", capture.times[i]);
        for (const auto& trace : capture.traces) {
            out += fmt::format(",{:.4f}", trace[i]);
        }
        out += '\n';
    }
    return out;
}

} // namespace Korvel::Cli
