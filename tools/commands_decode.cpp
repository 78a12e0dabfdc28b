// korvel decode: what crossed the bus in a capture file, by korvel-decode's I2C decoder; with
// --exports (and for --packet-text, --stretch and --plot) the driver library's own chain.
#include "bus_report.h"
#include "cli_context.h"
#include "cli_error.h"
#include "decode_report.h"
#include "platform.h"
#include "svg_plot.h"
#include "waveform_decode.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fmt/format.h>

namespace Korvel::Cli {

void addDecodeCommand(CLI::App& app, Context& c) {
    struct Args {
        std::string file, stretch, plot;
        CaptureChoice choice;
        bool packetText = false;
        bool exports = false;
        bool bus = false;
        bool timing = false;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand(
        "decode", "Decode the I2C traffic of a capture file (CSV, sigrok .sr or VCD)");
    cmd->add_option("FILE", args->file, "the capture")->required();
    cmd->add_option("--scl", args->choice.scl, "SCL column or channel: a name or a 0-based index");
    cmd->add_option("--sda", args->choice.sda, "SDA column or channel: a name or a 0-based index");
    cmd->add_option("--time", args->choice.time, "CSV time column: a name or a 0-based index");
    cmd->add_option("--stretch", args->stretch,
                    "also measure clock stretching against this clock period (e.g. 10us)");
    cmd->add_flag("--packet-text", args->packetText,
                  "print only the text I2C_GetPacket_Direct returns for the capture");
    cmd->add_option("--plot", args->plot, "draw SCL and SDA with the decoded bytes as an SVG");
    cmd->add_flag("--exports", args->exports,
                  "report the driver library's chain (I2C_GetPacket_Direct and the steps) instead "
                  "of the bus decoder");
    cmd->add_flag("--bus", args->bus, "with --exports: also what crossed the bus, with bus errors");
    cmd->add_flag("--timing", args->timing,
                  "the bus timing against standard, fast and fast-plus mode");
    cmd->callback([&c, args] {
        std::optional<double> period;
        if (!args->stretch.empty()) {
            period = parseSeconds(args->stretch, "--stretch");
        }
        // By default the bus decoder, which reads the file itself and needs no driver library;
        // the exported chain is what --packet-text, --stretch and --plot show.
        const bool chain = args->exports || args->packetText || period || !args->plot.empty();
        if (!chain) {
            const BusReport bus = busReport(args->file, args->choice, args->timing);
            Json j;
            j["file"] = args->file;
            j["bus"] = bus.json;
            c.emit(j, bus.text);
            return;
        }
        const Samples samples = loadCapture(args->file, args->choice);
        // The waveform functions are the same in both libraries and need no instrument, so
        // the simulation library serves when the driver library cannot load (no libusb).
        DriverLibrary* library = nullptr;
        try {
            library = &c.library();
        } catch (const CliError&) {
            if (c.sim) {
                throw;
            }
            c.sim = true;
            library = &c.library();
        }
        Analyzer analyzer(*library, KORVEL_FAMILY_QSFP, false);
        if (args->packetText) {
            const std::string text = directPacketText(analyzer.api(), analyzer.handle(), samples);
            c.emit(Json{{"file", args->file}, {"packet_text", text}}, text + "\n");
            return;
        }
        const WaveformDecoding decoding =
            decodeWaveform(analyzer.api(), analyzer.handle(), samples, period);
        const std::string name =
            Platform::utf8FromPath(Platform::pathFromUtf8(args->file).filename());
        if (!args->plot.empty()) {
            writeFileAtomically(args->plot, plotSvg(samples, decoding, name));
        }
        Json j = decodingJson(decoding, samples);
        j["file"] = args->file;
        if (!args->plot.empty()) {
            j["plot"] = args->plot;
        }
        std::string text = formatDecoding(decoding, samples, name);
        if (args->bus || args->timing) {
            const BusReport bus = busReport(args->file, args->choice, args->timing);
            text += "\n" + bus.text;
            j["bus"] = bus.json;
        }
        if (!args->plot.empty()) {
            text += fmt::format("plot written to {}\n", args->plot);
        }
        c.emit(j, text);
    });
}

} // namespace Korvel::Cli
