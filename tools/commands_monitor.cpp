// korvel monitor: the instrument's captures as CSV (seconds and volts).
#include "capture_io.h"
#include "cli_context.h"
#include "cli_error.h"
#include "decode_report.h"
#include "svg_plot.h"
#include "view_page.h"
#include "waveform_decode.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

struct CommonArgs {
    std::string samples = "1000";
    std::string out;
    double sampleRate = kDefaultSampleRate;
    double millivoltsPerCount = kDefaultMillivoltsPerCount;
};

void addCommon(CLI::App* cmd, CommonArgs& args) {
    cmd->add_option("--samples,-n", args.samples, "samples to capture (default 1000)");
    cmd->add_option("--out,-o", args.out, "CSV file to write (default: standard output)");
    cmd->add_option("--sample-rate", args.sampleRate,
                    "the instrument's sample rate in Hz, for the time column")
        ->capture_default_str();
    cmd->add_option("--mv-per-count", args.millivoltsPerCount,
                    "millivolts per sample count, for the volt columns")
        ->capture_default_str();
}

std::size_t sampleCount(const CommonArgs& args, std::uint64_t max) {
    const auto n = static_cast<std::size_t>(parseNumber(args.samples, "--samples", max));
    if (n == 0) {
        throw CliError("--samples must be at least 1");
    }
    if (!(args.sampleRate > 0)) {
        throw CliError("--sample-rate must be above 0");
    }
    return n;
}

void finish(Context& c, const CommonArgs& args, const std::string& what,
            const MonitorCapture& capture) {
    const std::string csv = captureCsv(capture);
    Json j = {{"capture", what},
              {"samples", capture.times.size()},
              {"status", capture.status},
              {"sample_rate", args.sampleRate}};
    if (!args.out.empty() && args.out != "-") {
        writeFileAtomically(args.out, csv);
        j["file"] = args.out;
        c.emit(j,
               fmt::format("wrote {} samples of {} to {}\n", capture.times.size(), what, args.out));
        return;
    }
    if (c.json) {
        j["columns"] = capture.columnNames;
        j["time"] = capture.times;
        Json traces = Json::array();
        for (const auto& trace : capture.traces) {
            traces.push_back(trace);
        }
        j["traces"] = traces;
        c.emit(j, "");
    } else {
        std::fputs(csv.c_str(), stdout);
    }
}

} // namespace

void addMonitorCommands(CLI::App& app, Context& c) {
    auto* monitor = app.add_subcommand("monitor", "Capture the bus, the supply or a signal "
                                                  "and write it as CSV");
    monitor->require_subcommand(1);

    struct I2cArgs : CommonArgs {
        std::string option = "0";
        std::string plot;
        std::string view;
        bool decode = false;
    };
    auto i2c = std::make_shared<I2cArgs>();
    auto* bus = monitor->add_subcommand("i2c", "Capture SCL and SDA (time,scl,sda)");
    addCommon(bus, *i2c);
    bus->add_option("--option", i2c->option, "the capture option byte (default 0)");
    bus->add_flag("--decode", i2c->decode,
                  "decode the capture and print the packets instead of the CSV (-o still "
                  "writes it)");
    bus->add_option("--plot", i2c->plot, "draw the capture with its decoded bytes as an SVG");
    bus->add_option("--view", i2c->view,
                    "write the capture as an HTML page that shows the bus with its decode "
                    "(see korvel view)");
    bus->callback([&c, i2c] {
        const std::size_t n = sampleCount(*i2c, 50'000'000);
        const std::uint8_t option = parseByte(i2c->option, "--option");
        auto a = c.analyzer();
        const MonitorCapture capture =
            captureBus(*a, option, n, i2c->sampleRate, i2c->millivoltsPerCount);
        std::string viewText;
        if (!i2c->view.empty()) {
            ViewPageOptions o;
            o.file = fmt::format("{} bus capture", a->family().name);
            o.title = o.file;
            o.format = "instrument capture";
            writeFileAtomically(
                i2c->view,
                viewPageForSamples(capture.times, capture.traces[0], capture.traces[1], o).html);
            viewText = fmt::format("view written to {}\n", i2c->view);
            if (!i2c->decode && i2c->plot.empty()) {
                Json j = {{"capture", "the bus"},
                          {"samples", capture.times.size()},
                          {"status", capture.status},
                          {"view", i2c->view}};
                if (!i2c->out.empty() && i2c->out != "-") {
                    writeFileAtomically(i2c->out, captureCsv(capture));
                    j["file"] = i2c->out;
                    viewText += fmt::format("capture written to {}\n", i2c->out);
                }
                c.emit(j, viewText);
                return;
            }
        }
        if (!i2c->decode && i2c->plot.empty()) {
            finish(c, *i2c, "the bus", capture);
            return;
        }
        const Samples samples{capture.times, capture.traces[0], capture.traces[1]};
        const WaveformDecoding d = decodeWaveform(a->api(), a->handle(), samples, std::nullopt);
        Json j = decodingJson(d, samples);
        std::string text = formatDecoding(d, samples, fmt::format("{} bus", a->family().name));
        if (!i2c->out.empty() && i2c->out != "-") {
            writeFileAtomically(i2c->out, captureCsv(capture));
            j["file"] = i2c->out;
            text += fmt::format("capture written to {}\n", i2c->out);
        }
        if (!i2c->plot.empty()) {
            writeFileAtomically(i2c->plot,
                                plotSvg(samples, d, fmt::format("{} bus", a->family().name)));
            j["plot"] = i2c->plot;
            text += fmt::format("plot written to {}\n", i2c->plot);
        }
        if (!i2c->view.empty()) {
            j["view"] = i2c->view;
            text += viewText;
        }
        c.emit(j, text);
    });

    struct VccArgs : CommonArgs {
        std::string channel = "0";
    };
    auto vcc = std::make_shared<VccArgs>();
    auto* supply = monitor->add_subcommand("vcc", "Capture a supply channel (time,volts)");
    addCommon(supply, *vcc);
    supply->add_option("--channel,-c", vcc->channel, "supply channel (default 0)");
    supply->callback([&c, vcc] {
        const std::size_t n = sampleCount(*vcc, kMaxShortCaptureSamples);
        const std::uint8_t channel = parseByte(vcc->channel, "--channel");
        auto a = c.analyzer();
        if (channel >= a->family().vccChannels) {
            throw CliError(fmt::format("{} instruments have supply channels 0 to {}",
                                       a->family().name, a->family().vccChannels - 1));
        }
        const MonitorCapture capture =
            captureVcc(*a, channel, n, vcc->sampleRate, vcc->millivoltsPerCount);
        finish(c, *vcc, fmt::format("supply channel {}", channel), capture);
    });

    struct SignalArgs : CommonArgs {
        std::string signal, code, analogue;
    };
    auto sig = std::make_shared<SignalArgs>();
    auto* signal = monitor->add_subcommand(
        "signal", "Capture a sideband signal (time,volts): by name, by instrument code, or an "
                  "OSFP analogue signal");
    addCommon(signal, *sig);
    signal->add_option("SIGNAL", sig->signal, "signal index or name (see 'korvel signal list')");
    signal->add_option("--code", sig->code, "the instrument's signal code instead");
    signal->add_option("--analogue", sig->analogue, "analogue signal 0 to 3 (OSFP)");
    signal->callback([&c, sig] {
        const std::size_t n = sampleCount(*sig, kMaxShortCaptureSamples);
        auto a = c.analyzer();
        const FamilyInfo& f = a->family();
        MonitorCapture capture;
        std::string what;
        if (!sig->analogue.empty()) {
            if (f.analogueSignals == 0) {
                throw CliError(fmt::format("{} instruments have no analogue signals", f.name));
            }
            const std::uint8_t index = parseByte(sig->analogue, "--analogue");
            capture = captureSignal(*a, index, true, n, sig->sampleRate, sig->millivoltsPerCount);
            what = fmt::format("analogue signal {}", index);
        } else {
            if (!f.offersSignalMonitor) {
                throw CliError(fmt::format("{} instruments do not capture sideband signals "
                                           "(use --analogue)",
                                           f.name));
            }
            std::uint8_t code = 0;
            if (!sig->code.empty()) {
                code = parseByte(sig->code, "--code");
                what = fmt::format("signal code {}", code);
            } else if (!sig->signal.empty()) {
                const std::uint8_t index = parseSignal(sig->signal, f.pinSignals, f);
                if (index >= f.pinSignals.size()) {
                    throw CliError(fmt::format("{} has no signal {}", f.name, index));
                }
                code = static_cast<std::uint8_t>(f.firstPinCode + index);
                what = fmt::format("signal {}", f.pinSignals[index].name);
            } else {
                throw CliError("name a SIGNAL, a --code or an --analogue signal");
            }
            capture = captureSignal(*a, code, false, n, sig->sampleRate, sig->millivoltsPerCount);
        }
        finish(c, *sig, what, capture);
    });
}

} // namespace Korvel::Cli
