// What every command shares: the global options, the loaded library and the output form.
#pragma once

#include "driver_library.h"
#include "family.h"
#include "module_memory.h"
#include "session.h"

#include <nlohmann/json.hpp>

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

using Json = nlohmann::ordered_json;

struct Context {
    std::string familyOption;
    bool sim = false;
    bool json = false;
    bool virtualClock = false;

    // Loads the library on first use (the simulation library with --sim).
    DriverLibrary& library();
    // The family named by --family; without it the only attached instrument's family.
    std::int32_t family();
    // An analyzer of family() with its port open.
    std::unique_ptr<Analyzer> analyzer();

    // Prints the JSON form with --json, else the text (which should end in a newline).
    void emit(const Json& json, const std::string& text) const;

    std::unique_ptr<DriverLibrary> library_;
};

// Numbers as people type them: decimal, 0x hex, 0b binary. Throws CliError naming `what`.
std::uint64_t parseNumber(const std::string& text, const std::string& what, std::uint64_t max);
std::uint8_t parseByte(const std::string& text, const std::string& what);
// Seconds with an optional unit: "10us", "2.5 ms", "1e-5", "100ns".
double parseSeconds(const std::string& text, const std::string& what);

// A sideband signal by index or by name (case ignored) in one of the family's tables.
std::uint8_t parseSignal(const std::string& text, std::span<const SignalName> table,
                         const FamilyInfo& family);

// The hex dump xxd prints, with addresses counting from `origin`.
std::string hexDump(const std::uint8_t* data, std::size_t n, std::size_t origin);
std::string hexBytes(const std::uint8_t* data, std::size_t n); // "a0 00 ff"

// Runs a blocking capture; when it is expected to take more than a second and standard error
// is a terminal, shows an estimated progress line there meanwhile.
void withProgress(double expectedSeconds, const std::string& label,
                  const std::function<void()>& capture);

// Reads the pages the family's layout needs (SFP: A0h and A2h; QSFP: page 00h and 03h; CMIS:
// pages 00h, 01h, 02h and 11h unless the memory is flat), leaving page 00h selected.
ModuleImage readModuleImage(const Analyzer& analyzer);

// The commands, each adding its subcommands to the app.
void addDeviceCommands(CLI::App& app, Context& context);
void addModuleCommand(CLI::App& app, Context& context);
void addMonitorCommands(CLI::App& app, Context& context);
void addDecodeCommand(CLI::App& app, Context& context);
void addDemoCommand(CLI::App& app, Context& context);
void addViewCommand(CLI::App& app, Context& context);

} // namespace Korvel::Cli
