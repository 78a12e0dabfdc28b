/*
 * Turns the shared options into a loaded library, an instrument family and an analyzer, and turns
 * argument text into checked values. Context opens the library on first use and keeps it in
 * library_; family() may need it for probing, and analyzer() builds on both. The parsers either
 * return a value within their limits or throw CliError, so their callers need no second check. The
 * remaining functions format addresses, signals and bytes for output, or keep a progress line
 * moving while a blocking capture runs on another thread.
 */
#include "cli_context.h"

#include "cli_error.h"
#include "command_line.h"
#include "family.h"
#include "instrument_list.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#if defined(_WIN32)
#include <io.h>
// Windows spells these two calls with a leading underscore; the macros let withProgress use one
// form.
#define KORVEL_ISATTY _isatty
#define KORVEL_FILENO _fileno
#else
#include <unistd.h>
#define KORVEL_ISATTY isatty
#define KORVEL_FILENO fileno
#endif

namespace Korvel::Cli {

// The options are read when the library is opened and the result is kept, so changing instrument,
// sim or virtualClock afterwards has no effect. If opening throws, library_ stays empty and the
// next call tries again.
DriverLibrary& Context::library() {
    if (!library_) {
        // Before the first discovery: the library reads the variables each time it looks.
        if (instrumentGiven) {
            chooseInstrument(instrument);
        }
        library_ = DriverLibrary::open(sim);
        // The entry is tested before it is called, so a simulation library that leaves it unset is
        // still used, just without the virtual clock.
        if (sim && virtualClock && library_->sim().setVirtualClock) {
            library_->sim().setVirtualClock(1);
        }
    }
    return *library_;
}

// A valid --family is answered without loading the library. Otherwise the library is opened and
// asked family by family, and a result comes back only if exactly one family qualifies.
std::int32_t Context::family() {
    if (!familyOption.empty()) {
        if (auto type = parseFamily(familyOption)) {
            return *type;
        }
        std::vector<std::string> options;
        for (const FamilyInfo& info : families()) {
            options.emplace_back(info.option);
        }
        throw CliError(fmt::format("--family must be one of {}, not '{}'{}", familyChoices(),
                                   familyOption, didYouMean(familyOption, options)));
    }
    // Without --family, the one attached instrument is meant; with several, ask.
    std::vector<std::int32_t> attached;
    for (const FamilyInfo& info : families()) {
        Analyzer probe(library(), info.type, false);
        if (probe.api().GetDeviceCount(probe.handle()) == 1) {
            attached.push_back(info.type);
        }
    }
    if (attached.size() == 1) {
        return attached.front();
    }
    // Finding nothing exits with EXIT_NO_INSTRUMENT (2), while the case of several below keeps the
    // default EXIT_BAD_INPUT (1), because there --family settles it.
    if (attached.empty()) {
        throw CliError(!instrumentGiven
                           ? std::string("no instrument attached")
                           : fmt::format("no instrument is '{}' (korvel list shows their serial "
                                         "numbers and indexes)",
                                         instrument),
                       EXIT_NO_INSTRUMENT);
    }
    std::string names;
    for (std::int32_t type : attached) {
        names += fmt::format("{}{}", names.empty() ? "" : ", ", familyInfo(type).option);
    }
    throw CliError(
        fmt::format("several instruments attached ({}): choose one with --family", names));
}

// family() runs first, so an unknown or ambiguous family is reported before this analyzer is
// built.
std::unique_ptr<Analyzer> Context::analyzer() {
    const std::int32_t type = family();
    return std::make_unique<Analyzer>(library(), type, true);
}

void Context::emit(const Json& value, const std::string& text) const {
    writeStdout(json ? jsonText(value) : text);
}

void Context::warn(const std::string& text) {
    writeStderr(fmt::format("korvel: warning: {}\n", text));
}

// Callers rely on this not returning: several dereference an optional right after the check that
// leads here.
void refuseValue(const std::string& what, const std::string& expected, const std::string& text) {
    throw CliError(fmt::format("{} must be {}, not '{}'", what, expected, text));
}

namespace {

// The digits of a number in decimal, 0x hex or 0b binary; nullopt when malformed or above
// `max`.
std::optional<std::uint64_t> readNumber(const std::string& text, std::uint64_t max) {
    std::string digits = text;
    std::uint64_t base = 10;
    // A prefix counts only when something follows it. "0x1f" becomes "1f" in base 16, but a bare
    // "0x" stays decimal and fails on the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits = digits.substr(2);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        // base is never a valid digit, so a character outside the three ranges, such as a minus
        // sign or a space, keeps this value and is refused below.
        std::uint64_t d = base;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint64_t>(c - 'A' + 10);
        }
        // Checks whether value * base + d would exceed max without computing it, since the product
        // could wrap. d > max is tested first because max - d would wrap too. With max 255, the
        // last digit of "255" passes as 25 is not above (255 - 5) / 10 = 25, while "256" fails as
        // 25 is above (255 - 6) / 10 = 24.
        if (d >= base || d > max || value > (max - d) / base) {
            return std::nullopt;
        }
        value = value * base + d;
    }
    return value;
}

// The sizes are compared first because std::equal takes its length from a alone. std::tolower is
// undefined for negative values, hence the casts.
bool equalFolded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// readNumber applies the upper limit while it reads, and the lower one is checked here. Without a
// wording from the caller, a range of two values reads as "0 or 1" and a wider one as "from 0 to
// 255".
std::uint64_t parseNumber(const std::string& text, const std::string& what, std::uint64_t min,
                          std::uint64_t max, const std::string& expected) {
    const auto value = readNumber(text, max);
    if (!value || *value < min) {
        refuseValue(what,
                    !expected.empty() ? expected
                    : max == min + 1  ? fmt::format("{} or {}", min, max)
                                      : fmt::format("a number from {} to {}", min, max),
                    text);
    }
    return *value;
}

std::uint64_t parseNumber(const std::string& text, const std::string& what, std::uint64_t max) {
    return parseNumber(text, what, 0, max);
}

// The limit of 255 is what keeps the cast from losing bits.
std::uint8_t parseByte(const std::string& text, const std::string& what) {
    return static_cast<std::uint8_t>(parseNumber(text, what, 255));
}

double parsePositive(const std::string& text, const std::string& what,
                     const std::string& expected) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on failure but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    double value = std::strtod(begin, &end);
    bool ok = end != begin && errno != ERANGE;
    // Whatever strtod did not read must be exactly one known letter or nothing. "100k" gives 100
    // with "k" left over and becomes 100000; "100K" and "100 k" are refused.
    const std::string_view rest(end, static_cast<std::size_t>(begin + text.size() - end));
    if (rest == "k") {
        value *= 1e3;
    } else if (rest == "M") {
        value *= 1e6;
    } else if (rest == "G") {
        value *= 1e9;
    } else if (!rest.empty()) {
        ok = false;
    }
    // Tested after scaling, because the multiplication can overflow to infinity. It also turns
    // away "inf" and "nan", which strtod accepts.
    if (!ok || !std::isfinite(value) || !(value > 0)) {
        refuseValue(what, expected, text);
    }
    return value;
}

std::uint8_t parseAddress(const std::string& text, const std::string& what) {
    const auto value = readNumber(text, 255);
    if (!value || (*value >= 0x80 && (*value & 1) != 0)) {
        refuseValue(what,
                    "a 7-bit address (0x00 to 0x7f) or an even 8-bit write address (0x80 to 0xfe)",
                    text);
    }
    // 0x50 shifts to 0xa0, and 0xa0 stays as it is. The largest 7-bit address, 0x7f, becomes 0xfe,
    // so the result fits a byte.
    return static_cast<std::uint8_t>(*value < 0x80 ? *value << 1 : *value);
}

std::string addressText(std::uint8_t writeAddress) {
    return fmt::format("0x{:02x} (8-bit 0x{:02x})", writeAddress >> 1, writeAddress);
}

double parseSeconds(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        // std::stod throws both when there is no number and when it is out of range. Catching it
        // here lets both end in the same CliError as a bad unit.
        used = 0;
    }
    std::string unit = text.substr(used);
    // "2.5 ms" leaves " ms" after the number, which becomes "ms" and gives 0.0025. If only spaces
    // remain, the whole rest is erased and the value counts as seconds.
    unit.erase(0, unit.find_first_not_of(' '));
    // Stays 0 for an unreadable number or an unknown unit, and the test below refuses it.
    double scale = 0;
    if (used == 0) {
        scale = 0;
    } else if (unit.empty() || unit == "s") {
        scale = 1;
    } else if (unit == "ms") {
        scale = 1e-3;
    } else if (unit == "us") {
        scale = 1e-6;
    } else if (unit == "ns") {
        scale = 1e-9;
    }
    if (scale == 0 || !std::isfinite(value) || value <= 0) {
        refuseValue(what, "a positive time such as 10us or 2.5e-6", text);
    }
    return value * scale;
}

// Names are tried before numbers, so a signal whose name consists of digits wins over the index of
// the same value.
std::uint8_t parseSignal(const std::string& text, std::span<const SignalName> table,
                         const FamilyInfo& family) {
    for (const SignalName& s : table) {
        if (equalFolded(text, s.name)) {
            return s.index;
        }
    }
    std::vector<std::string> names;
    std::uint8_t last = 0;
    for (const SignalName& s : table) {
        names.emplace_back(s.name);
        last = std::max(last, s.index);
    }
    // The index must occur in the table, not merely lie below the highest one, so a gap in the
    // indices is refused.
    if (const auto index = readNumber(text, 255);
        index && std::any_of(table.begin(), table.end(),
                             [&](const SignalName& s) { return s.index == *index; })) {
        return static_cast<std::uint8_t>(*index);
    }
    std::string list;
    for (const std::string& n : names) {
        list += (list.empty() ? "" : ", ") + n;
    }
    const std::string expected =
        table.empty() ? fmt::format("a signal of {}, which has none", family.name)
                      : fmt::format("a signal of {}: an index from 0 to {} or a name ({})",
                                    family.name, last, list);
    throw CliError(
        fmt::format("SIGNAL must be {}, not '{}'{}", expected, text, didYouMean(text, names)));
}

std::string signalName(std::uint8_t index, std::span<const SignalName> table) {
    for (const SignalName& s : table) {
        if (s.index == index) {
            return std::string(s.name);
        }
    }
    return fmt::format("#{}", index);
}

std::string hexDump(const std::uint8_t* data, std::size_t n, std::size_t origin) {
    std::string out;
    for (std::size_t row = 0; row < n; row += 16) {
        std::string hex, ascii;
        for (std::size_t k = 0; k < 16; ++k) {
            if (row + k < n) {
                const std::uint8_t b = data[row + k];
                hex += fmt::format("{:02x}", b);
                ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
            } else {
                // Blanks replace the missing bytes of a short last row so that its text column
                // lines up. A full hex column is 32 digits and 8 spaces.
                hex += "  ";
            }
            if (k % 2 == 1) {
                hex += ' ';
            }
        }
        // xxd pads the hex column to its full width, then one more space before the text.
        out += fmt::format("{:08x}: {} {}\n", origin + row, hex, ascii);
    }
    return out;
}

std::string hexBytes(const std::uint8_t* data, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += fmt::format("{}{:02x}", i ? " " : "", data[i]);
    }
    return out;
}

// capture runs on the caller's thread when no progress is shown and on a worker otherwise, so it
// must not depend on which thread it gets. Either way the call returns after capture has ended,
// and its exception reaches the caller.
void withProgress(double expectedSeconds, const std::string& label,
                  const std::function<void()>& capture) {
    const bool show = expectedSeconds > 1.0 && KORVEL_ISATTY(KORVEL_FILENO(stderr));
    if (!show) {
        capture();
        return;
    }
    // The library call blocks, so progress is the elapsed share of the expected time, held
    // below 100 % until the call returns.
    std::atomic<bool> done{false};
    // Needs no lock: the worker writes it before it ends, and it is read only after join().
    std::exception_ptr failure;
    std::thread worker([&] {
        // An exception that leaves a thread's function terminates the program, so it is stored and
        // rethrown on the calling thread.
        try {
            capture();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    const auto begin = std::chrono::steady_clock::now();
    while (!done) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // With 4 s expected, 1 s elapsed shows 25 % and 3 s left. A capture that overruns stays at
        // 99 % and 0 s.
        const int percent = std::min(99, static_cast<int>(100 * elapsed / expectedSeconds));
        writeStderr(fmt::format("\r{}: {:3d} % (about {:.0f} s left)  ", label, percent,
                                std::max(0.0, expectedSeconds - elapsed)));
        // done is looked at about ten times a second, so the return can lag the end of capture by
        // roughly 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    // The 40 blanks overwrite what is left of the longer progress line, since \r only moves the
    // cursor back.
    writeStderr(fmt::format("\r{}: done{:40}\n", label, ""));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace Korvel::Cli
