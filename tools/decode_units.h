// How korvel decode reads and prints times, durations, sizes and addresses: one unit style for
// every report (seconds for times in a capture, microseconds for durations), rounded to what
// the capture can show (one sample).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Korvel::Cli {

// The resolution of a capture's times and the number of decimals that shows it.
class TimeScale {
public:
    // `resolution`: seconds of one sample (0 when not known); with `sampleNumbers` the times
    // are sample numbers (a capture without a sample rate).
    TimeScale(double resolution, bool sampleNumbers);

    double resolution() const { return resolution_; }
    bool sampleNumbers() const { return sampleNumbers_; }
    // "0.00003700" (seconds), or "148" for sample numbers.
    std::string time(double t) const;
    // "12.50 us", or "50 samples".
    std::string duration(double seconds) const;
    // "250 ns", "1 us": one sample, for the report to state.
    std::string sample() const;
    // A time or duration rounded to the decimals that the resolution shows, for JSON.
    double rounded(double seconds) const;
    // The same written as JSON writes it, in fixed decimals ("0.000037"): the hot path of a
    // long report.
    void appendRounded(std::string& out, double seconds) const;

private:
    double resolution_;
    bool sampleNumbers_;
    int secondsDecimals_;
    int microDecimals_;
    double roundingScale_ = 1.0;
    int roundingDecimals_ = 0;
};

// A duration or time with its unit: "10us", "2.5 ms", "1e-5s", "150ns", "0.5 s". A bare number
// is refused (it could be read as any unit); `what` names the option in the message.
double parseDuration(const std::string& text, const std::string& what);

// A size in bytes: "512M", "2G", "1.5GiB", "4096" (bytes); K, M, G and T are powers of 1024.
std::uint64_t parseByteSize(const std::string& text, const std::string& what);
// "1.5 GiB", "640 MiB", "12 KiB"
std::string byteSizeText(std::uint64_t bytes);

// "0x50 (A0/A1)": the 7-bit address with the 8-bit write and read addresses the instruments
// and datasheets use; 10-bit addresses as "0x123 (10-bit)".
std::string addressText(unsigned address, bool tenBit);

// Frequencies: "400.0 kHz".
std::string frequencyText(double hertz);

} // namespace Korvel::Cli
