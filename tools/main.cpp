// korvel: the command-line face of the driver library.
#include "cli_context.h"
#include "cli_error.h"
#include "command_line.h"
#include "family.h"
#include "output.h"
#include "platform.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <new>
#include <sstream>

namespace {

using namespace Korvel::Cli;

// Declares the options, scans the raw arguments, then lets CLI11 parse them, and turns each
// outcome into an exit status. The scan comes first because the JSON setting must be known before
// a parse failure can be reported. Commands signal failure by throwing, since a parse that returns
// normally ends in EXIT_OK.
int run(int systemArgc, char** systemArgv) {
    Platform::prepareProcess();
    // The command line in UTF-8, as every name the tool handles is.
    std::vector<std::string> utf8 = Platform::utf8Arguments(systemArgc, systemArgv);
    // These pointers refer to the strings in utf8, which must not be changed or resized while argv
    // is in use.
    std::vector<char*> argvUtf8;
    for (std::string& argument : utf8) {
        argvUtf8.push_back(argument.data());
    }
    const int argc = static_cast<int>(argvUtf8.size());
    char** argv = argvUtf8.data();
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
    app.add_option("--instrument,-i", context.instrument,
                   "one instrument by USB serial number, instance identifier or index:N (the "
                   "N-th of its family), as KORVEL_INSTRUMENT_<FAMILY> chooses it for any host")
        ->each([&context](const std::string&) { context.instrumentGiven = true; });
    app.add_flag("--sim", context.sim,
                 "use the simulated bench (libkorvel-sim) instead of USB instruments");
    app.add_flag("--json", context.json, "machine-readable output");
    app.add_flag("--virtual-clock", context.virtualClock,
                 "with --sim: the protocol's pauses and time-outs take no real time");
    // Registered so that the parser and the help know the flag; the branch below acts on the
    // scan's result instead.
    bool version = false;
    app.add_flag("--version", version, "print the tool's version and the loaded library's");

    addDeviceCommands(app, context);
    addI2cCommands(app, context);
    addModuleCommand(app, context);
    addWatchCommand(app, context);
    addMonitorCommands(app, context);
    addDecodeCommand(app, context);
    addDemoCommand(app, context);
    addViewCommand(app, context);
    addCompletionCommand(app, context);

    const std::vector<std::string> args(argv + 1, argv + argc);
    const CommandLineScan scan = scanCommandLine(app, args);
    // Set ahead of the parse, so that even a rejected command line is answered in JSON when --json
    // is present.
    context.json = scan.has("json");

    // Reports on standard error first, then in JSON if asked, and returns the status it was given
    // so callers can return it directly.
    auto fail = [&](const std::string& message, int status) {
        writeStderr("korvel: " + message + "\n");
        // Standard output itself failed: there is nowhere to put the JSON.
        if (context.json && status != EXIT_OUTPUT_FAILED) {
            try {
                const Json error{
                    {"error", message}, {"exit_status", status}, {"kind", exitKind(status)}};
                // A command that writes JSON Lines (watch) keeps its error on one line too.
                writeStdout(context.jsonLines
                                ? error.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"
                                : jsonText(error));
                finishStdout();
            } catch (const CliError&) {
            }
        }
        return status;
    };

    try {
        if (args.empty()) {
            writeStdout(app.help());
            finishStdout();
            return EXIT_OK;
        }
        // Handled before the parse, which would insist on a subcommand. For the same reason
        // context.sim has to be taken from the scan.
        if (scan.has("version")) {
            context.sim = scan.has("sim");
            const int status = printVersion(context);
            finishStdout();
            return status;
        }
        // What the scan finds wrong is refused before any command runs: CLI11 alone would take
        // "--family --json" as the family "--json".
        if (scan.problem && !scan.has("help")) {
            return fail(*scan.problem, EXIT_BAD_INPUT);
        }
        app.parse(argc, argv);
        finishStdout();
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a help request by throwing too, with exit code 0.
        if (e.get_exit_code() == 0) { // --help
            std::ostringstream out, err;
            app.exit(e, out, err);
            // An exception thrown inside a handler is not caught by the handlers beside it, so a
            // failed write of the help text needs its own try block.
            try {
                writeStdout(out.str());
                finishStdout();
            } catch (const CliError& failure) {
                return fail(failure.what(), failure.exitStatus());
            }
            return EXIT_OK;
        }
        return fail(parseFailureMessage(app, args, e), EXIT_BAD_INPUT);
    } catch (const CliError& e) {
        // The more specific handlers must stand before std::exception, which would otherwise take
        // bad_alloc and lose its message.
        return fail(e.what(), e.exitStatus());
    } catch (const std::bad_alloc&) {
        return fail("out of memory", EXIT_BAD_INPUT);
    } catch (const std::exception& e) {
        return fail(e.what(), EXIT_BAD_INPUT);
    }
    return EXIT_OK;
}

} // namespace

int main(int argc, char** argv) {
    // Nothing may escape: not even a failure while reporting a failure.
    try {
        return run(argc, argv);
    } catch (...) {
        Korvel::Cli::writeStderr("korvel: internal error\n");
        return Korvel::Cli::EXIT_BAD_INPUT;
    }
}
