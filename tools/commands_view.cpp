// korvel view: a capture file as one self-contained HTML page, SCL and SDA with the bus
// decoder's result drawn over them, to zoom from the whole capture down to one bit.
#include "cli_context.h"
#include "cli_error.h"
#include "platform.h"
#include "svg_plot.h"
#include "view_page.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

namespace Korvel::Cli {

void addViewCommand(CLI::App& app, Context& c) {
    struct Args {
        std::string file, out;
        CaptureChoice choice;
        bool timing = false;
    };
    // Shared with the callback, because the parser fills these fields after this function has
    // returned.
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand(
        "view", "Write a capture file as an HTML page that shows the bus with its decode "
                "(opens in any browser, from disk, without network)");
    cmd->add_option("FILE", args->file, "the capture (CSV, sigrok .sr or VCD)")->required();
    cmd->add_option("--out,-o", args->out,
                    "the page to write (default: the capture's name with .html, in the current "
                    "folder; - for standard output)");
    cmd->add_option("--scl", args->choice.scl, "SCL column or channel: a name or a 0-based index");
    cmd->add_option("--sda", args->choice.sda, "SDA column or channel: a name or a 0-based index");
    cmd->add_option("--time", args->choice.time, "CSV time column: a name or a 0-based index");
    cmd->add_flag("--timing", args->timing,
                  "mark every timing violation and time each transaction against standard, fast "
                  "and fast-plus mode");
    cmd->callback([&c, args] {
        // The page is built completely in memory before any output is opened, so a capture that
        // cannot be read leaves an existing page untouched.
        const ViewPage page = viewPageForFile(args->file, args->choice, args->timing);
        std::string out = args->out;
        if (out.empty()) {
            // Taking the file name alone drops the folder, so the page lands in the current one:
            // data/bus.csv gives bus.html. Only the last extension is replaced, so bus.raw.csv
            // becomes bus.raw.html.
            out = Platform::utf8FromPath(
                Platform::pathFromUtf8(args->file).filename().replace_extension(".html"));
        }
        std::error_code same;
        // Compares the files themselves and not their spelling, so ./bus.html and bus.html count
        // as the same. The error code keeps a page that does not exist yet from raising an
        // exception; the result is then false and writing goes ahead.
        if (out != "-" && std::filesystem::equivalent(Platform::pathFromUtf8(out),
                                                      Platform::pathFromUtf8(args->file), same)) {
            throw CliError(fmt::format("the view would overwrite the capture {}: name another "
                                       "page with -o",
                                       args->file));
        }
        // Only the HTML goes out, without the summary or its JSON, which would corrupt the page.
        if (out == "-") {
            writeStdout(page.html);
            return;
        }
        writeFileAtomically(out, page.html);
        const Json j = {{"file", args->file},
                        {"view", out},
                        {"segments", page.segments},
                        {"line_changes", page.changes},
                        {"bytes", page.html.size()}};
        // The size is that of the HTML in bytes, shown in units of 1000: 123456 bytes print as
        // 123.5 kB.
        c.emit(j, fmt::format("{}: {} segments, {} line changes; view written to {} ({:.1f} kB)\n",
                              args->file, page.segments, page.changes, out,
                              static_cast<double>(page.html.size()) / 1e3));
    });
}

} // namespace Korvel::Cli
