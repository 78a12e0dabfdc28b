// What every command shares: the global options, the loaded library and the output form.
#pragma once

#include "driver_library.h"
#include "family.h"
#include "output.h"
#include "session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace Korvel::Cli {

struct Context {
    std::string familyOption;
    // --instrument: set as every family's KORVEL_INSTRUMENT_ variable (an empty one too, which
    // then chooses none rather than the first).
    std::string instrument;
    bool instrumentGiven = false;
    bool sim = false;
    bool json = false;
    bool virtualClock = false;
    // The command writes JSON Lines (watch): an error is one line too.
    bool jsonLines = false;

    // Loads the library on first use (the simulation library with --sim).
    DriverLibrary& library();
    // The family named by --family; without it the only attached instrument's family.
    std::int32_t family();
    // An analyzer of family() with its port open.
    std::unique_ptr<Analyzer> analyzer();

    // Prints the JSON form with --json, else the text (which should end in a newline).
    void emit(const Json& json, const std::string& text) const;
    // "korvel: warning: ..." on standard error, in both forms (the JSON says it in its own
    // fields).
    static void warn(const std::string& text);

    std::unique_ptr<DriverLibrary> library_;
};

// Every refusal of a value has one form: "WHAT must be EXPECTED, not 'TEXT'" (exit status 1).
[[noreturn]] void refuseValue(const std::string& what, const std::string& expected,
                              const std::string& text);

// Numbers as people type them: decimal, 0x hex, 0b binary, from `min` to `max`. Throws
// CliError naming `what` and the range, or `expected` when given ("a supply channel of ...").
std::uint64_t parseNumber(const std::string& text, const std::string& what, std::uint64_t min,
                          std::uint64_t max, const std::string& expected = {});
std::uint64_t parseNumber(const std::string& text, const std::string& what, std::uint64_t max);
std::uint8_t parseByte(const std::string& text, const std::string& what);
// A positive, finite number with an optional k, M or G: "2e6", "100k", "2M".
double parsePositive(const std::string& text, const std::string& what, const std::string& expected);

// Bus addresses as both habits write them: below 0x80 a 7-bit address (0x50, as i2cdetect
// and decoders print it), from 0x80 the 8-bit write address the instrument takes (0xA0).
// Returns the 8-bit write address; an odd 8-bit value (a read address) is refused.
std::uint8_t parseAddress(const std::string& text, const std::string& what);
// "0x50 (8-bit 0xa0)"
std::string addressText(std::uint8_t writeAddress);
// Seconds with an optional unit: "10us", "2.5 ms", "1e-5", "100ns".
double parseSeconds(const std::string& text, const std::string& what);

// A sideband signal by index or by name (case ignored) in one of the family's tables;
// anything else is refused with the table's indices and names.
std::uint8_t parseSignal(const std::string& text, std::span<const SignalName> table,
                         const FamilyInfo& family);
// The name of an index in a signal table ("#7" for an index without one).
std::string signalName(std::uint8_t index, std::span<const SignalName> table);

// The hex dump xxd prints, with addresses counting from `origin`.
std::string hexDump(const std::uint8_t* data, std::size_t n, std::size_t origin);
std::string hexBytes(const std::uint8_t* data, std::size_t n); // "a0 00 ff"

// Runs a blocking capture; when it is expected to take more than a second and standard error
// is a terminal, shows an estimated progress line there meanwhile.
void withProgress(double expectedSeconds, const std::string& label,
                  const std::function<void()>& capture);

// The commands, each adding its subcommands to the app.
void addDeviceCommands(CLI::App& app, Context& context);
void addI2cCommands(CLI::App& app, Context& context);
void addModuleCommand(CLI::App& app, Context& context);
void addWatchCommand(CLI::App& app, Context& context);
void addMonitorCommands(CLI::App& app, Context& context);
void addDecodeCommand(CLI::App& app, Context& context);
void addDemoCommand(CLI::App& app, Context& context);
void addViewCommand(CLI::App& app, Context& context);
// "completion bash" prints the bash completion script made from the command tree below `app`.
void addCompletionCommand(CLI::App& app, Context& context);

// Prints the tool's version and that of the driver (or, with --sim, simulation) library and
// the decode library, each read from the file that was loaded; returns the exit status.
int printVersion(Context& context);

} // namespace Korvel::Cli
