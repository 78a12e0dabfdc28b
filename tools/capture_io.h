// The instrument's captures in physical units, and their CSV form.
#pragma once

#include "session.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Korvel::Cli {

// The instrument samples at 2 MHz and reports sample words in millivolts; both can be
// overridden on the command line for instruments that differ.
inline constexpr double kDefaultSampleRate = 2e6;
inline constexpr double kDefaultMillivoltsPerCount = 1.0;
// The supply and signal captures announce 2 x samples bytes in 16 bits, in whole blocks of 50.
inline constexpr std::uint64_t kMaxShortCaptureSamples = 32750;
inline constexpr std::size_t kBlockSamples = 50;

struct MonitorCapture {
    std::vector<std::string> columnNames;    // "time" first
    std::vector<double> times;               // seconds from the first sample
    std::vector<std::vector<double>> traces; // volts, one per column after time
    std::int32_t status = 0;
};

// Each captures whole blocks of 50 and keeps the first `samples`; throws CliError with the
// status when the capture did not complete.
MonitorCapture captureBus(const Analyzer& a, std::uint8_t option, std::size_t samples,
                          double sampleRate, double millivoltsPerCount);
MonitorCapture captureVcc(const Analyzer& a, std::uint8_t channel, std::size_t samples,
                          double sampleRate, double millivoltsPerCount);
// `analogue`: Sig_Analogue_Monitor of index `signal`; else Sig_Monitor of code `signal`.
MonitorCapture captureSignal(const Analyzer& a, std::uint8_t signal, bool analogue,
                             std::size_t samples, double sampleRate, double millivoltsPerCount);

std::string captureCsv(const MonitorCapture& capture);

} // namespace Korvel::Cli
