/*
 * Turns times, durations, sizes, addresses and frequencies into text, and parses durations and
 * sizes typed by a user. A TimeScale fixes its decimals once, in its constructor, from the length
 * of one sample; its printing and rounding methods then only read those stored values. The two
 * parsers share a pattern: trim the text, let strtod take the number, and treat what is left as
 * the unit. Both throw CliError on input they refuse.
 */
#include "decode_units.h"

#include "cli_error.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace Korvel::Cli {
namespace {

// The fewest decimals (at most `most`) that write `step` exactly, within rounding.
int decimalsFor(double step, int most) {
    // Without a usable step the precision is unknown, so the full number of decimals is kept.
    if (!(step > 0) || !std::isfinite(step)) {
        return most;
    }
    // Each pass asks whether the step is a whole number when written with d decimals. For 2.5e-7
    // and at most 9, d = 7 gives 2.5, which is not whole, and d = 8 gives 25, so the result is 8.
    // The tolerance is relative, so a step with a small floating-point error still counts as
    // whole.
    double scaled = step;
    for (int d = 0; d < most; ++d) {
        if (scaled >= 0.5 && std::abs(scaled - std::round(scaled)) <= 1e-6 * scaled) {
            return d;
        }
        scaled *= 10;
    }
    return most;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

// The initialisers rely on the member order in the class: resolution_ is set first and both
// decimal counts are derived from it. A 250 ns sample gives 8 decimals for seconds and 2 for
// microseconds.
TimeScale::TimeScale(double resolution, bool sampleNumbers)
    : resolution_(resolution > 0 && std::isfinite(resolution) ? resolution : 0.0),
      sampleNumbers_(sampleNumbers), secondsDecimals_(decimalsFor(resolution_, 9)),
      microDecimals_(decimalsFor(resolution_ * 1e6, 3)) {
    if (resolution_ == 0) {
        secondsDecimals_ = 9;
        microDecimals_ = 3;
    }
    // One more decimal than the times show keeps a mean of whole samples distinct from them.
    const int decimals = sampleNumbers_ ? 0 : secondsDecimals_ + (resolution_ > 0 ? 1 : 0);
    // The count is at most 10 (9 + 1), the last index of kPowers in appendRounded. Allowing more
    // decimals means extending that table too.
    roundingScale_ = std::pow(10.0, decimals);
    roundingDecimals_ = decimals;
}

std::string TimeScale::time(double t) const {
    if (sampleNumbers_) {
        return fmt::format("{:.0f}", t);
    }
    return fmt::format("{:.{}f}", t, secondsDecimals_);
}

std::string TimeScale::duration(double seconds) const {
    // In this mode the argument is a count of samples, despite its name.
    if (sampleNumbers_) {
        const double n = std::round(seconds);
        return fmt::format("{:.0f} sample{}", n, n == 1 ? "" : "s");
    }
    return fmt::format("{:.{}f} us", seconds * 1e6, microDecimals_);
}

std::string TimeScale::sample() const {
    if (sampleNumbers_) {
        return "1 sample";
    }
    if (resolution_ == 0) {
        return "unknown";
    }
    // Sample times read from a file are a hair off their step: pick the unit by a rounded value.
    constexpr double kBelow = 1 - 1e-6;
    // A 1 us sample read as 0.9999999 us falls through to the next branch and prints "1 us" rather
    // than "1000 ns".
    if (resolution_ < 1e-6 * kBelow) {
        return fmt::format("{:.{}f} ns", resolution_ * 1e9, decimalsFor(resolution_ * 1e9, 3));
    }
    if (resolution_ < 1e-3 * kBelow) {
        return fmt::format("{:.{}f} us", resolution_ * 1e6, microDecimals_);
    }
    return fmt::format("{:.{}f} ms", resolution_ * 1e3, decimalsFor(resolution_ * 1e3, 3));
}

double TimeScale::rounded(double seconds) const {
    if (!std::isfinite(seconds)) {
        return seconds;
    }
    return std::round(seconds * roundingScale_) / roundingScale_;
}

void TimeScale::appendRounded(std::string& out, double seconds) const {
    const double scaled = std::round(seconds * roundingScale_);
    // Below 9e15 a double still holds whole numbers exactly and the cast to 64 bits cannot
    // overflow. Larger or non-finite values take the slower general formatting.
    if (!std::isfinite(scaled) || std::abs(scaled) >= 9e15) {
        out += fmt::format("{}", rounded(seconds));
        return;
    }
    auto q = static_cast<std::int64_t>(scaled);
    // The sign is written by hand because q / unit is 0 for values between -1 and 0 and would lose
    // it.
    if (q < 0) {
        out.push_back('-');
        q = -q;
    }
    static constexpr std::int64_t kPowers[] = {
        1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000LL};
    const std::int64_t unit = kPowers[roundingDecimals_];
    out += fmt::format_int(q / unit).c_str();
    std::int64_t fraction = q % unit;
    if (fraction == 0) {
        return;
    }
    // Trailing zeros are dropped while width tracks the digits left. With 9 decimals, 0.000037
    // gives fraction 37000, which shrinks to 37 with width 6; four zeros are then put before "37".
    // The fraction is always below 10 to the power of width, so the padding cannot go negative.
    int width = roundingDecimals_;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --width;
    }
    const fmt::format_int digits(fraction);
    out.push_back('.');
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out.append(digits.data(), digits.size());
}

double parseDuration(const std::string& input, const std::string& what) {
    const std::string text = trimmed(input);
    // Throws on every call; the double return type only lets callers write "return refuse(...)".
    const auto refuse = [&](const std::string& why) -> double {
        throw CliError(fmt::format("{} must be a time with its unit, such as 10us, 2.5ms or 1e-5s, "
                                   "not '{}'{}",
                                   what, input, why));
    };
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) {
        return refuse("");
    }
    std::string unit = trimmed(std::string(end));
    for (char& c : unit) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    double scale = 0;
    if (unit == "s") {
        scale = 1;
    } else if (unit == "ms") {
        scale = 1e-3;
    } else if (unit == "us" || unit == "\xc2\xb5s") { // us or µs
        scale = 1e-6;
    } else if (unit == "ns") {
        scale = 1e-9;
    } else if (unit.empty()) {
        return refuse(" (a bare number could be any unit)");
    } else {
        return refuse(fmt::format(" (unknown unit '{}')", unit));
    }
    // strtod also accepts "inf" and "nan", so "infs" gets this far with a valid unit and is
    // stopped here.
    if (!std::isfinite(value) || value < 0) {
        return refuse("");
    }
    return value * scale;
}

std::uint64_t parseByteSize(const std::string& input, const std::string& what) {
    const std::string text = trimmed(input);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    std::string unit = trimmed(end == nullptr ? std::string() : std::string(end));
    for (char& c : unit) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (unit.size() > 1 && (unit.ends_with("IB") || unit.ends_with("B"))) {
        unit = unit.substr(0, unit.find_first_of("IB"));
    } else if (unit == "B") {
        unit.clear();
    }
    double scale = 0;
    if (unit.empty()) {
        scale = 1;
    } else if (unit == "K") {
        scale = 1024.0;
    } else if (unit == "M") {
        scale = 1024.0 * 1024;
    } else if (unit == "G") {
        scale = 1024.0 * 1024 * 1024;
    } else if (unit == "T") {
        scale = 1024.0 * 1024 * 1024 * 1024;
    }
    const double bytes = value * scale;
    // A scale of 0 marks an unknown unit. The upper limit, half the 64-bit range, keeps the cast
    // below defined; that cast drops any fraction of a byte.
    if (end == text.c_str() || scale == 0 || !std::isfinite(bytes) || bytes < 0 ||
        bytes > static_cast<double>(std::numeric_limits<std::uint64_t>::max() / 2)) {
        throw CliError(
            fmt::format("{} must be a size such as 512M, 2G or 1.5GiB (powers of 1024), not '{}'",
                        what, input));
    }
    return static_cast<std::uint64_t>(bytes);
}

std::string byteSizeText(std::uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (b >= 1024.0 * 1024 * 1024) {
        return fmt::format("{:.1f} GiB", b / (1024.0 * 1024 * 1024));
    }
    if (b >= 1024.0 * 1024) {
        return fmt::format("{:.0f} MiB", b / (1024.0 * 1024));
    }
    if (b >= 1024.0) {
        return fmt::format("{:.0f} KiB", b / 1024.0);
    }
    return fmt::format("{} bytes", bytes);
}

std::string addressText(unsigned address, bool tenBit) {
    if (tenBit) {
        return fmt::format("0x{:03x} (10-bit)", address);
    }
    return fmt::format("0x{:02x} ({:02X}/{:02X})", address, (address << 1) & 0xFFU,
                       ((address << 1) | 1U) & 0xFFU);
}

std::string frequencyText(double hertz) {
    if (hertz >= 1e6) {
        return fmt::format("{:.3f} MHz", hertz / 1e6);
    }
    return fmt::format("{:.1f} kHz", hertz / 1e3);
}

} // namespace Korvel::Cli
