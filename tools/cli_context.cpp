#include "cli_context.h"

#include "cli_error.h"
#include "family.h"
#include "instrument_list.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#define KORVEL_ISATTY _isatty
#define KORVEL_FILENO _fileno
#else
#include <unistd.h>
#define KORVEL_ISATTY isatty
#define KORVEL_FILENO fileno
#endif

namespace Korvel::Cli {

DriverLibrary& Context::library() {
    if (!library_) {
        // Before the first discovery: the library reads the variables each time it looks.
        if (instrumentGiven) {
            chooseInstrument(instrument);
        }
        library_ = DriverLibrary::open(sim);
        if (sim && virtualClock && library_->sim().setVirtualClock) {
            library_->sim().setVirtualClock(1);
        }
    }
    return *library_;
}

std::int32_t Context::family() {
    if (!familyOption.empty()) {
        if (auto type = parseFamily(familyOption)) {
            return *type;
        }
        throw CliError(
            fmt::format("unknown family '{}' (choose one of {})", familyOption, familyChoices()));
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

std::unique_ptr<Analyzer> Context::analyzer() {
    const std::int32_t type = family();
    return std::make_unique<Analyzer>(library(), type, true);
}

void Context::emit(const Json& value, const std::string& text) const {
    if (json) {
        std::fputs((value.dump(2) + "\n").c_str(), stdout);
    } else {
        std::fputs(text.c_str(), stdout);
    }
}

std::uint64_t parseNumber(const std::string& text, const std::string& what, std::uint64_t max) {
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits = digits.substr(2);
    }
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        }
        if (d < 0 || d >= base || value > (max - static_cast<std::uint64_t>(d)) / base) {
            ok = false;
            break;
        }
        value = value * base + static_cast<std::uint64_t>(d);
    }
    if (!ok) {
        throw CliError(fmt::format("{} must be a number from 0 to {}, not '{}'", what, max, text));
    }
    return value;
}

std::uint8_t parseByte(const std::string& text, const std::string& what) {
    return static_cast<std::uint8_t>(parseNumber(text, what, 255));
}

double parseSeconds(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    std::string unit = text.substr(used);
    unit.erase(0, unit.find_first_not_of(' '));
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
        throw CliError(
            fmt::format("{} must be a positive time such as 10us or 2.5e-6, not '{}'", what, text));
    }
    return value * scale;
}

// A signal by index or by name (case ignored) in one of the family's tables.
std::uint8_t parseSignal(const std::string& text, std::span<const SignalName> table,
                         const FamilyInfo& family) {
    for (const SignalName& s : table) {
        if (text.size() == s.name.size() &&
            std::equal(text.begin(), text.end(), s.name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return s.index;
        }
    }
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        return parseByte(text, "SIGNAL");
    }
    std::string names;
    for (const SignalName& s : table) {
        names += fmt::format("{}{}", names.empty() ? "" : ", ", s.name);
    }
    throw CliError(fmt::format("{} has no signal '{}' (signals: {})", family.name, text, names));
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
    std::exception_ptr failure;
    std::thread worker([&] {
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
        const int percent = std::min(99, static_cast<int>(100 * elapsed / expectedSeconds));
        std::fprintf(stderr, "\r%s: %3d %% (about %.0f s left)  ", label.c_str(), percent,
                     std::max(0.0, expectedSeconds - elapsed));
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    std::fprintf(stderr, "\r%s: done%40s\n", label.c_str(), "");
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace Korvel::Cli
