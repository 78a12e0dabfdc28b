// korvel --version: the tool's version and those of the libraries it loaded. The driver
// library has no version function (its 36 exports are fixed), so each library's version is
// read from the file the system loaded.
#include "cli_context.h"
#include "cli_error.h"

#include <korvel/decode.h>
#include <korvel/version.h>

#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

Json libraryJson(const std::string& role, const std::string& file) {
    const std::string version = fileVersion(file);
    return {{"role", role},
            {"file", file},
            {"version", version.empty() ? Json(nullptr) : Json(version)}};
}

std::string libraryLine(const std::string& role, const std::string& file) {
    const std::string version = fileVersion(file);
    return fmt::format("{} library {}: {}\n", role, version.empty() ? "(no version)" : version,
                       file.empty() ? "(file unknown)" : file);
}

} // namespace

int printVersion(Context& c) {
    const std::string role = c.sim ? "simulation" : "driver";
    Json j = {{"tool", {{"name", "korvel"}, {"version", KORVEL_VERSION_STRING}}}};
    std::string text = fmt::format("korvel {}\n", KORVEL_VERSION_STRING);
    int status = EXIT_OK;
    try {
        const std::string file = c.library().loadedFile();
        j["library"] = libraryJson(role, file);
        text += libraryLine(role, file);
    } catch (const CliError& e) {
        // The version is still printed; the exit status says the library is missing.
        j["library"] = {{"role", role}, {"error", e.what()}};
        text += fmt::format("{} library: not loaded\n", role);
        writeStderr(fmt::format("korvel: {}\n", e.what()));
        status = e.exitStatus();
    }
    const std::string decodeFile = moduleFileOf(reinterpret_cast<const void*>(&korvel_decode_open));
    j["decode_library"] = libraryJson("decode", decodeFile);
    text += libraryLine("decode", decodeFile);
    c.emit(j, text);
    return status;
}

} // namespace Korvel::Cli
