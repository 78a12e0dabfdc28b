// The instrument's captures in physical units, and their CSV and JSON forms.
#pragma once

#include "output.h"
#include "session.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Korvel::Cli {

// The rates the instruments (and the simulated bench) sample at: the bus monitor at
// 2 Msample/s, the supply and the sideband-signal captures at 100 ksample/s. Sample words are
// millivolts. Both can be overridden on the command line for instruments that differ.
inline constexpr double kBusSampleRate = 2e6;
inline constexpr double kSupplySampleRate = 1e5;
inline constexpr double kSignalSampleRate = 1e5;
inline constexpr double kDefaultMillivoltsPerCount = 1.0;

// The instrument delivers whole blocks of 50 samples: the tool asks for whole blocks and keeps
// the samples asked for, so that no word a block did not deliver is shown as a sample.
inline constexpr std::size_t kBlockSamples = 50;
// The supply and signal captures announce 2 x samples bytes in 16 bits.
inline constexpr std::uint64_t kMaxShortCaptureSamples = 32750;
// Bus captures fetch with a 16-bit block index: beyond 65,536 blocks the index would wrap and
// fetch the first blocks again.
inline constexpr std::uint64_t kMaxBusCaptureSamples = 65536 * kBlockSamples;

struct MonitorCapture {
    std::vector<std::string> columnNames;    // "time" first
    std::vector<double> times;               // seconds from the first sample
    std::vector<std::vector<double>> traces; // volts, one per column after time
    double sampleRate = 0;                   // Hz
    int voltDecimals = 3;                    // the resolution of a sample word, in decimals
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

// "time,scl,sda" and one line per sample, times to 9 significant digits and volts to the
// resolution of a sample word.
void writeCaptureCsv(const MonitorCapture& capture, OutputSink& sink);
std::string captureCsv(const MonitorCapture& capture);
// `head` (an object) with "time" and "traces" arrays added, written piece by piece.
void writeCaptureJson(const Json& head, const MonitorCapture& capture, OutputSink& sink);

// "2 Msample/s", "100 ksample/s"
std::string rateText(double samplesPerSecond);

} // namespace Korvel::Cli
