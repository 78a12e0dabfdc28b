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

#include <cmath>

namespace Korvel::Cli {
namespace {

// Numbers stay text until settings() checks them. An empty sampleRate or millivoltsPerCount means
// that the option was not given and the default applies.
struct CommonArgs {
    std::string samples = "1000";
    std::string out;
    std::string sampleRate;
    std::string millivoltsPerCount;
};

// Binds the options to the fields of args, which must outlive parsing. The default rate only
// appears in the help text here, so each command has to pass the same constant to settings(), or
// the help would promise another rate than the one used.
void addCommon(CLI::App* cmd, CommonArgs& args, double defaultRate) {
    cmd->add_option("--samples,-n", args.samples, "samples to capture (default 1000)")
        ->type_name("N");
    cmd->add_option("--out,-o", args.out, "CSV file to write (default: standard output)")
        ->type_name("FILE");
    cmd->add_option("--sample-rate", args.sampleRate,
                    fmt::format("the instrument's sample rate in Hz (k and M accepted), for the "
                                "time column (default {})",
                                rateText(defaultRate)))
        ->type_name("HZ");
    cmd->add_option("--mv-per-count", args.millivoltsPerCount,
                    "millivolts per sample count, for the volt columns (default 1)")
        ->type_name("MV");
}

// The checked form of CommonArgs. The output path is not part of it; toFile and finish read that
// from the arguments.
struct Settings {
    std::size_t samples = 0;
    double sampleRate = 0;
    double millivoltsPerCount = kDefaultMillivoltsPerCount;
};

// Everything checked before the instrument is touched.
Settings settings(const CommonArgs& args, std::uint64_t max, const char* limitReason,
                  double defaultRate) {
    Settings s;
    // The upper limit differs by capture, so each caller passes its own together with the reason,
    // which ends up in the error message. Zero samples are refused, and the range check comes
    // before the cast.
    s.samples = static_cast<std::size_t>(
        parseNumber(args.samples, "--samples", 1, max,
                    fmt::format("a number from 1 to {} ({})", max, limitReason)));
    s.sampleRate = args.sampleRate.empty() ? defaultRate
                                           : parsePositive(args.sampleRate, "--sample-rate",
                                                           "a positive sample rate in Hz");
    if (!args.millivoltsPerCount.empty()) {
        s.millivoltsPerCount = parsePositive(args.millivoltsPerCount, "--mv-per-count",
                                             "a positive number of millivolts");
    }
    return s;
}

// A whole number of samples per second is written as one.
Json rateJson(double rate) {
    // 500000.0 is written as 500000, while 2.5 stays a fraction. The bound of 1e15 keeps the cast
    // within 64 bits and within the range where a double holds whole numbers exactly; infinity
    // equals its own floor but fails the bound. The rate must not be negative.
    return rate == std::floor(rate) && rate < 1e15 ? Json(static_cast<std::uint64_t>(rate))
                                                   : Json(rate);
}

// A dash names standard output, as does leaving the option out.
bool toFile(const CommonArgs& args) {
    return !args.out.empty() && args.out != "-";
}

// Writes the capture where it was asked to go: a CSV file (with a summary on standard output),
// the JSON arrays, or the CSV on standard output.
void finish(Context& c, const CommonArgs& args, Json head, const std::string& what,
            const MonitorCapture& capture) {
    head["samples"] = capture.times.size();
    head["sample_rate"] = rateJson(capture.sampleRate);
    head["columns"] = capture.columnNames;
    if (toFile(args)) {
        AtomicFile file(args.out);
        writeCaptureCsv(capture, file);
        // Commit comes last, after the whole CSV has been written, so an error while writing
        // leaves the function before the file is put in place. The summary with the file name
        // follows only then.
        file.commit();
        head["file"] = args.out;
        c.emit(head, fmt::format("wrote {} samples of {} at {} to {}\n", capture.times.size(), what,
                                 rateText(capture.sampleRate), args.out));
        return;
    }
    StdoutSink out;
    if (c.json) {
        writeCaptureJson(head, capture, out);
    } else {
        // No summary here: standard output carries the samples alone, so it can be piped into
        // another program.
        writeCaptureCsv(capture, out);
    }
}

} // namespace

void addMonitorCommands(CLI::App& app, Context& c) {
    auto* monitor = app.add_subcommand("monitor", "Capture the bus, the supply or a signal "
                                                  "and write it as CSV");
    // One capture kind must be named; "korvel monitor" alone is an error.
    monitor->require_subcommand(1);

    // The three result options combine freely. With none of them the raw capture goes through
    // finish(); --decode or --plot leads to the decoded report; --view alone gives a short
    // summary.
    struct I2cArgs : CommonArgs {
        std::string option = "0";
        std::string plot;
        std::string view;
        bool decode = false;
    };
    auto i2c = std::make_shared<I2cArgs>();
    auto* bus = monitor->add_subcommand("i2c", "Capture SCL and SDA (time,scl,sda)");
    addCommon(bus, *i2c, kBusSampleRate);
    bus->add_option("--option", i2c->option, "the capture option byte (default 0)");
    bus->add_flag("--decode", i2c->decode,
                  "decode the capture and print the packets instead of the CSV (-o still "
                  "writes it)");
    bus->add_option("--plot", i2c->plot, "draw the capture with its decoded bytes as an SVG")
        ->type_name("FILE");
    bus->add_option("--view", i2c->view,
                    "write the capture as an HTML page that shows the bus with its decode "
                    "(see korvel view)")
        ->type_name("FILE");
    bus->callback([&c, i2c] {
        // Arguments are checked before the analyzer is requested, so a bad number costs no
        // capture.
        const Settings s =
            settings(*i2c, kMaxBusCaptureSamples,
                     "65,536 blocks of 50: the block index travels in 16 bits", kBusSampleRate);
        const std::uint8_t option = parseByte(i2c->option, "--option");
        auto a = c.analyzer();
        const MonitorCapture capture =
            captureBus(*a, option, s.samples, s.sampleRate, s.millivoltsPerCount);
        // Filled when the page is written, but printed later, so that the line about the view
        // comes last in the decoded report too.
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
            // The view is the only result asked for, so the samples are not sent to standard
            // output as well. The return keeps finish() from doing that; a CSV is written only if
            // -o names a file.
            if (!i2c->decode && i2c->plot.empty()) {
                Json j = {{"family", a->family().option},
                          {"capture", "bus"},
                          {"samples", capture.times.size()},
                          {"sample_rate", rateJson(capture.sampleRate)},
                          {"view", i2c->view}};
                if (toFile(*i2c)) {
                    AtomicFile file(i2c->out);
                    writeCaptureCsv(capture, file);
                    file.commit();
                    j["file"] = i2c->out;
                    viewText += fmt::format("capture written to {}\n", i2c->out);
                }
                c.emit(j, viewText);
                return;
            }
        }
        // A run with --view but neither --decode nor --plot has already returned above, so only
        // the plain capture gets here.
        if (!i2c->decode && i2c->plot.empty()) {
            finish(c, *i2c, Json{{"family", a->family().option}, {"capture", "bus"}}, "the bus",
                   capture);
            return;
        }
        const Samples samples{capture.times, capture.traces[0], capture.traces[1]};
        // Runs for --plot without --decode too, since the drawing needs the decoded bytes. Such a
        // run therefore also prints the report.
        const WaveformDecoding d = decodeWaveform(a->api(), a->handle(), samples, std::nullopt);
        Json j = {{"family", a->family().option},
                  {"capture", "bus"},
                  {"sample_rate", rateJson(capture.sampleRate)},
                  {"decoded", true}};
        const Json decoding = decodingJson(d, samples);
        // Copies the decoder's fields to the top level beside the capture's own. A field of the
        // same name replaces the one set above, while file, plot and view are added later and so
        // take precedence over it.
        for (const auto& [key, value] : decoding.items()) {
            j[key] = value;
        }
        std::string text = formatDecoding(d, samples, fmt::format("{} bus", a->family().name));
        // Standard output carries the report in this branch, so only a real file name produces the
        // CSV.
        if (toFile(*i2c)) {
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
        // The page was written before decoding began; here it is only reported.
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
    addCommon(supply, *vcc, kSupplySampleRate);
    supply->add_option("--channel,-c", vcc->channel, "supply channel (default 0)");
    supply->callback([&c, vcc] {
        // The limits can be checked at once, but the channel has to wait for the analyzer, because
        // the number of channels and their names depend on the family.
        const Settings s = settings(*vcc, kMaxShortCaptureSamples,
                                    "the byte count travels in 16 bits", kSupplySampleRate);
        auto a = c.analyzer();
        const FamilyInfo& f = a->family();
        std::string channels;
        for (std::size_t k = 0; k < f.vccChannelNames.size(); ++k) {
            // Builds the list for the error message, with a separator before every entry but the
            // first: names A and B give "0 A, 1 B".
            channels += fmt::format("{}{} {}", k ? ", " : "", k, f.vccChannelNames[k]);
        }
        // The bound is the last index of the name list, so four names allow 0 to 3. The channel
        // later indexes that list unchecked, which this range makes valid.
        const auto channel = static_cast<std::uint8_t>(
            parseNumber(vcc->channel, "--channel", 0, f.vccChannelNames.size() - 1,
                        fmt::format("a supply channel of {} ({})", f.name, channels)));
        const MonitorCapture capture =
            captureVcc(*a, channel, s.samples, s.sampleRate, s.millivoltsPerCount);
        finish(c, *vcc,
               Json{{"family", f.option},
                    {"capture", "vcc"},
                    {"channel", channel},
                    {"supply", f.vccChannelNames[channel]}},
               fmt::format("supply channel {} ({})", channel, f.vccChannelNames[channel]), capture);
    });

    struct SignalArgs : CommonArgs {
        std::string signal, code, analogue;
    };
    auto sig = std::make_shared<SignalArgs>();
    auto* signal = monitor->add_subcommand(
        "signal", "Capture a sideband signal (time,volts): by name, by instrument code, or an "
                  "OSFP analogue signal");
    addCommon(signal, *sig, kSignalSampleRate);
    signal->add_option("SIGNAL", sig->signal, "signal index or name (see 'korvel signal list')");
    signal->add_option("--code", sig->code, "the instrument's signal code instead");
    signal->add_option("--analogue", sig->analogue, "analogue signal 0 to 3 (OSFP)");
    signal->callback([&c, sig] {
        const Settings s = settings(*sig, kMaxShortCaptureSamples,
                                    "the byte count travels in 16 bits", kSignalSampleRate);
        // Each test yields a bool that adds as 0 or 1. Nothing given sums to 0, and a SIGNAL
        // together with --code to 2; both are refused, so the branches below may assume exactly
        // one source.
        const int chosen = !sig->signal.empty() + !sig->code.empty() + !sig->analogue.empty();
        if (chosen != 1) {
            throw CliError("name one of a SIGNAL, a --code or an --analogue signal");
        }
        auto a = c.analyzer();
        const FamilyInfo& f = a->family();
        MonitorCapture capture;
        Json head = {{"family", f.option}};
        std::string what;
        if (!sig->analogue.empty()) {
            // Must precede the range check below, which subtracts one from this count.
            if (f.analogueSignals == 0) {
                throw CliError(fmt::format("{} instruments have no analogue signals", f.name));
            }
            const auto index = static_cast<std::uint8_t>(
                parseNumber(sig->analogue, "--analogue", 0, f.analogueSignals - 1));
            // The flag true marks the number as an analogue index. The sideband path passes false
            // and an instrument code, so the same number means different signals in the two calls.
            capture = captureSignal(*a, index, true, s.samples, s.sampleRate, s.millivoltsPerCount);
            head["capture"] = "analogue";
            head["analogue"] = index;
            what = fmt::format("analogue signal {}", index);
        } else {
            if (!f.offersSignalMonitor) {
                throw CliError(fmt::format("{} instruments do not capture sideband signals "
                                           "(use --analogue)",
                                           f.name));
            }
            std::uint8_t code = 0;
            head["capture"] = "signal";
            // A code given directly is passed on without a lookup in the signal table. The signal
            // and name fields are still written, as null, so both forms of the command report the
            // same keys.
            if (!sig->code.empty()) {
                code = parseByte(sig->code, "--code");
                head["signal"] = nullptr;
                head["name"] = nullptr;
                what = fmt::format("signal code {}", code);
            } else {
                const std::uint8_t index = parseSignal(sig->signal, f.pinSignals, f);
                // Signals are numbered from 0 for the user, while the instrument counts from the
                // family's first code: with a first code of 16, index 3 would become 19. The sum
                // is an int, hence the cast.
                code = static_cast<std::uint8_t>(f.firstPinCode + index);
                head["signal"] = index;
                head["name"] = signalName(index, f.pinSignals);
                what = fmt::format("signal {}", signalName(index, f.pinSignals));
            }
            head["code"] = code;
            capture = captureSignal(*a, code, false, s.samples, s.sampleRate, s.millivoltsPerCount);
        }
        // Both paths meet here with head, what and capture filled in, so output is handled in the
        // same way for either.
        finish(c, *sig, head, what, capture);
    });
}

} // namespace Korvel::Cli
