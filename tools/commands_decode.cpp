// korvel decode: what crossed the bus in a capture file, by korvel-decode's I2C decoder, printed
// as it is found; with --exports the driver library's own chain, which needs the whole capture
// in memory. Options that add output (--timing, --stretch, --plot) never change the decode.
#include "bus_report.h"
#include "cli_context.h"
#include "cli_error.h"
#include "decode_report.h"
#include "decode_units.h"
#include "platform.h"
#include "svg_plot.h"
#include "waveform_decode.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

namespace Korvel::Cli {
namespace {

// The whole-capture paths stop here unless the user raises it: enough for tens of millions of
// samples, and far below what makes a shared bench machine swap.
constexpr std::uint64_t kDefaultMaxMemory = 2ULL << 30;

// The chain's packets and stretches inside the window; the counts stay the capture's.
void keepWindow(WaveformDecoding& d, const TimeWindow& window) {
    if (!window.any() || !d.bytesPlaced) {
        return;
    }
    std::erase_if(d.packets, [&](const DecodedPacket& p) { return !window.contains(p.start); });
    std::erase_if(d.stretches,
                  [&](const Stretch& s) { return s.time && !window.contains(*s.time); });
}

// Indents a JSON value written inside the command's object.
std::string nested(const nlohmann::ordered_json& j) {
    std::string text = dumpJson(j, 2);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char ch : text) {
        out.push_back(ch);
        if (ch == '\n') {
            out += "  ";
        }
    }
    return out;
}

Picture busPicture(const BusPicture& found, const std::string& name) {
    Picture p;
    p.title = name;
    std::size_t segments = 0;
    for (const auto& m : found.markers) {
        segments += m.second[0] == 'S' ? 1 : 0;
    }
    p.subtitle = fmt::format("bus decoder: {} segments, {} bytes", segments, found.bytes.size());
    p.bytes = found.bytes;
    p.markers = found.markers;
    return p;
}

// Inflating a dense session takes more than half a thread's time, decoding the rest: two to four
// threads roughly double the rate (bench/bench_decode_command measures it), beyond that the
// decoding thread is the limit. Each thread holds 4 MiB of pieces and a copy of the archive's
// directory.
unsigned defaultThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
}

const char* plotFormat(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    return ext.size() == 4 && (ext[1] == 'p' || ext[1] == 'P') ? "png" : "svg";
}

} // namespace

void addDecodeCommand(CLI::App& app, Context& c) {
    struct Args {
        std::string file, stretch, plot, from, to, maxMemory;
        CaptureChoice choice;
        bool packetText = false;
        bool exports = false;
        bool bus = false;
        bool timing = false;
        bool hold = false;
        unsigned threads = defaultThreads();
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand(
        "decode", "Decode the I2C traffic of a capture file (CSV, sigrok .sr or VCD)");
    cmd->add_option("FILE", args->file, "the capture")->required();
    cmd->add_option("--scl", args->choice.scl, "SCL column or channel: a name or a 0-based index");
    cmd->add_option("--sda", args->choice.sda, "SDA column or channel: a name or a 0-based index");
    cmd->add_option("--time", args->choice.time, "CSV time column: a name or a 0-based index");
    cmd->add_flag("--timing", args->timing,
                  "also the bus timing against standard mode, fast mode and fast-mode plus");
    cmd->add_option("--stretch", args->stretch,
                    "also clock stretching beyond this clock period, with its unit (e.g. 10us)");
    cmd->add_option("--from", args->from, "show only what lies from this time on (e.g. 1.5ms)");
    cmd->add_option("--to", args->to, "show only what lies up to this time (e.g. 2ms)");
    cmd->add_option("--plot", args->plot,
                    "draw SCL and SDA with the decoded bytes (FILE.svg or FILE.png)");
    cmd->add_flag("--exports", args->exports,
                  "report the driver library's chain (I2C_Get_Edges, I2C_ConvertYdataToBinary, "
                  "I2C_Get_Packets) instead of the bus decoder; it holds the whole capture");
    cmd->add_flag("--bus", args->bus, "with --exports: also what crossed the bus, with bus errors");
    cmd->add_flag("--packet-text", args->packetText,
                  "print only the text I2C_GetPacket_Direct returns for the capture");
    cmd->add_option("--max-memory", args->maxMemory,
                    "memory the whole-capture paths (--exports, --packet-text, --plot) may take "
                    "(default 2G)");
    cmd->add_option("--threads", args->threads,
                    "threads that inflate a sigrok session ahead of the decoder (default: up to "
                    "4, as the machine has cores); the results are the same with any number")
        ->check(CLI::Range(1U, 64U));
    // The reference for tests: every result held before anything is printed.
    cmd->add_flag("--hold", args->hold, "hold every result before printing")->group("");
    cmd->callback([&c, args] {
        std::optional<double> period;
        if (!args->stretch.empty()) {
            period = parseDuration(args->stretch, "--stretch");
            if (!(*period > 0)) {
                throw CliError(fmt::format("--stretch must be a clock period above zero, not '{}'",
                                           args->stretch));
            }
        }
        TimeWindow window;
        if (!args->from.empty()) {
            window.from = parseDuration(args->from, "--from");
        }
        if (!args->to.empty()) {
            window.to = parseDuration(args->to, "--to");
        }
        if (window.from && window.to && *window.to < *window.from) {
            throw CliError(fmt::format("--to {} lies before --from {}", args->to, args->from));
        }
        const std::uint64_t maxMemory = args->maxMemory.empty()
                                            ? kDefaultMaxMemory
                                            : parseByteSize(args->maxMemory, "--max-memory");
        if (args->bus && !args->exports) {
            throw CliError("--bus goes with --exports (the bus decoder is the default report)");
        }
        std::error_code missing;
        if (!std::filesystem::exists(Platform::pathFromUtf8(args->file), missing)) {
            throw CliError(fmt::format("file not found: {}", args->file));
        }
        const std::string name =
            Platform::utf8FromPath(Platform::pathFromUtf8(args->file).filename());

        // The exported chain's functions are the same in both libraries and need no
        // instrument, so the simulation library serves when the driver library cannot load.
        const auto driver = [&]() -> DriverLibrary& {
            try {
                return c.library();
            } catch (const CliError&) {
                if (c.sim) {
                    throw;
                }
                c.sim = true;
                return c.library();
            }
        };

        if (args->packetText) {
            const Samples samples =
                loadCapture(args->file, args->choice, maxMemory, "--packet-text");
            Analyzer analyzer(driver(), KORVEL_FAMILY_QSFP, false);
            const std::string text = directPacketText(analyzer.api(), analyzer.handle(), samples);
            c.emit(Json{{"file", args->file}, {"packet_text", text}}, text + "\n");
            return;
        }

        ReportOut out;
        if (c.json) {
            out.write(fmt::format("{{\n  \"file\": {},\n  ", dumpJson(args->file)));
        }
        Samples samples;
        CaptureDescription described;
        if (args->exports || !args->plot.empty()) {
            samples = loadCapture(args->file, args->choice, maxMemory,
                                  args->exports ? "--exports" : "--plot", &described);
        }
        WaveformDecoding chain;
        if (args->exports) {
            Analyzer analyzer(driver(), KORVEL_FAMILY_QSFP, false);
            chain = decodeWaveform(analyzer.api(), analyzer.handle(), samples, period);
            keepWindow(chain, window);
            if (c.json) {
                out.write(fmt::format("\"capture\": {},\n  \"exports\": {}",
                                      dumpJson(captureJson(described.info, &described.source)),
                                      nested(decodingJson(chain, samples))));
            } else {
                std::fputs(("korvel: " + channelsText(described.source) + "\n").c_str(), stderr);
                out.write(captureText(name, described.info, &described.source) +
                          formatDecoding(chain, samples, name));
            }
        }
        BusPicture found;
        if (!args->exports || args->bus || args->timing) {
            BusReportOptions o;
            o.path = args->file;
            o.name = name;
            o.choice = args->choice;
            o.timing = args->timing;
            o.stretchPeriod = args->exports ? std::nullopt : period;
            o.window = window;
            o.json = c.json;
            o.header = !args->exports;
            o.noteChannels = !args->exports;
            o.hold = args->hold;
            o.threads = args->threads;
            if (args->exports) {
                out.write(c.json ? ",\n  " : "\n");
            }
            writeBusReport(o, out, !args->plot.empty() && !args->exports ? &found : nullptr);
        }
        if (!args->plot.empty()) {
            Picture picture = args->exports ? chainPicture(chain, name) : busPicture(found, name);
            picture.window = window;
            std::string note;
            writePlot(args->plot, plotSvg(samples, picture, &note));
            if (!note.empty()) {
                std::fprintf(stderr, "korvel: %s\n", note.c_str());
            }
            const char* shows = args->exports ? "exports" : "bus";
            if (c.json) {
                out.write(fmt::format(",\n  \"plot\": {}",
                                      dumpJson(Json{{"file", args->plot},
                                                    {"format", plotFormat(args->plot)},
                                                    {"shows", shows}})));
            } else {
                out.write(fmt::format("plot written to {} ({})\n", args->plot,
                                      args->exports ? "the exported chain's packets"
                                                    : "what the bus decoder found"));
            }
        }
        if (c.json) {
            out.write("\n}\n");
        }
        out.finish();
    });
}

} // namespace Korvel::Cli
