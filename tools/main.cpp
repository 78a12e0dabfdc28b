// korvel: the command-line face of the driver library.
#include "cli_context.h"
#include "cli_error.h"
#include "family.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fmt/format.h>

int main(int argc, char** argv) {
    using namespace Korvel::Cli;
    Context context;
    CLI::App app{"korvel: drive the QSFP, QSFP-DD, SFP, OSFP and SFP-DD management-bus "
                 "instruments, read modules like ethtool -m, capture, and decode capture files"};
    app.name("korvel");
    // Global options may follow the command too: "korvel ping --json".
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--family,-f", context.familyOption,
                   "instrument family: " + familyChoices() +
                       " (may be left out when one instrument is attached)");
    app.add_flag("--sim", context.sim,
                 "use the simulated bench (libkorvel-sim) instead of USB instruments");
    app.add_flag("--json", context.json, "machine-readable output");
    app.add_flag("--virtual-clock", context.virtualClock,
                 "with --sim: the protocol's pauses and time-outs take no real time");

    addDeviceCommands(app, context);
    addModuleCommand(app, context);
    addMonitorCommands(app, context);
    addDecodeCommand(app, context);
    addDemoCommand(app, context);
    addViewCommand(app, context);

    auto fail = [&](const std::string& message, int status) {
        std::fprintf(stderr, "korvel: %s\n", message.c_str());
        if (context.json) {
            const Json j = {{"error", message}, {"exit_status", status}};
            std::fputs((j.dump(2) + "\n").c_str(), stdout);
        }
        return status;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const CliError& e) {
        return fail(e.what(), e.exitStatus());
    } catch (const std::exception& e) {
        return fail(e.what(), EXIT_BAD_INPUT);
    }
    return EXIT_OK;
}
