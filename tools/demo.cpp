// korvel demo: a guided tour of the simulated bench, a few seconds long.
#include "capture_io.h"
#include "cli_context.h"
#include "cli_error.h"
#include "decode_report.h"
#include "instrument_list.h"
#include "module_reading.h"
#include "svg_plot.h"
#include "waveform_decode.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

// With --json the tour's narration goes to standard error, so that standard output is one
// JSON document.
FILE* narration = stdout;

void say(const std::string& text) {
    // Reads the global on each call, so the command's callback must set narration before the first
    // line is said.
    if (narration == stdout) {
        writeStdout(text);
    } else {
        writeStderr(text);
    }
}

void heading(int step, const std::string& title) {
    say(fmt::format("\n== {}. {}\n", step, title));
}

// The description of a module as korvel module --json gives it.
Json describeModule(const Analyzer& a) {
    // A fresh image is filled on each call, so two calls around a change can be compared, as
    // tourSignal does through txPowerOf.
    ModuleImage image(layoutHintOf(a.family()));
    readModule(a, image);
    return image.json();
}

// Accepts null for a monitor that is absent and prints "-". An object must hold both "value" and
// "dbm", since indexing a const JSON object needs the key to exist. A "dbm" that is not a number
// prints as -inf, the logarithm of zero power.
std::string milliwatts(const Json& monitor) {
    if (!monitor.is_object() || !monitor["value"].is_number()) {
        return "-";
    }
    const double mw = monitor["value"].get<double>();
    return monitor["dbm"].is_number()
               ? fmt::format("{:.4f} mW / {:.2f} dBm", mw, monitor["dbm"].get<double>())
               : fmt::format("{:.4f} mW / -inf dBm", mw);
}

// Shows the first lane only, to keep one line per module; tourDiagnostics prints the number of
// lanes beside it.
std::string laneSummary(const Json& d) {
    if (!d.is_object() || d["lanes"].empty()) {
        return "no lane monitors";
    }
    const Json& l = d["lanes"][0];
    return fmt::format(
        "lane 1: bias {}, tx {}, rx {}",
        l["bias"].is_object() ? fmt::format("{:.2f} mA", l["bias"]["value"].get<double>()) : "-",
        milliwatts(l["tx_power"]), milliwatts(l["rx_power"]));
}

Json txPowerOf(const Analyzer& a) {
    // Taken by value because the JSON that describeModule returns is a temporary, gone at the end
    // of this statement.
    const Json d = describeModule(a)["diagnostics"];
    if (d.is_object() && !d["lanes"].empty()) {
        return d["lanes"][0]["tx_power"];
    }
    // Becomes a JSON null, which milliwatts prints as "-" and valueOf turns into 0.0.
    return nullptr;
}

// Gives the JSON log a plain number in every case: an absent reading is logged as 0.0, although
// the narration shows "-" for it.
double valueOf(const Json& monitor) {
    return monitor.is_object() && monitor["value"].is_number() ? monitor["value"].get<double>()
                                                               : 0.0;
}

void tourIdentity(Context& c, Json& log) {
    heading(1, "The bench: one instrument per family, each with a module plugged in");
    say("   korvel --sim list\n");
    Json rows = Json::array();
    for (const FamilyInfo& f : families()) {
        // The Analyzer lives for one pass of the loop, so each family's is destroyed before the
        // next one is opened.
        Analyzer a(c.library(), f.type, true);
        std::array<std::uint8_t, 20> id{};
        Analyzer::require(a.api().Ping(a.handle(), id.data()), "Ping");
        const Json m = describeModule(a);
        // The defaults keep a module without vendor data in the table, with blank columns, instead
        // of ending the tour with an exception.
        const Json vendor = m.value("vendor", Json::object());
        const std::string name = vendor.value("name", ""), pn = vendor.value("part_number", ""),
                          sn = vendor.value("serial_number", "");
        say(fmt::format("   {:<8} {:<9} {:<16} {:<16} SN {:<16} {}\n", f.name,
                        m["standard"].get<std::string>(), name, pn, sn,
                        m["identifier"].is_object() ? m["identifier"]["name"].get<std::string>()
                                                    : "-"));
        rows.push_back({{"family", f.option}, {"vendor", name}, {"pn", pn}, {"sn", sn}});
    }
    log["modules"] = rows;
}

void tourDiagnostics(Context& c, Json& log) {
    heading(2, "Live diagnostics, read from each module's memory (korvel module)");
    Json rows = Json::array();
    for (const FamilyInfo& f : families()) {
        Analyzer a(c.library(), f.type, true);
        const Json d = describeModule(a)["diagnostics"];
        // Such a module gets a line in the narration but no row in the JSON, so "diagnostics" can
        // hold fewer entries than "modules".
        if (!d.is_object()) {
            say(fmt::format("   {:<8} no diagnostics\n", f.name));
            continue;
        }
        const std::size_t lanes = d["lanes"].size();
        say(fmt::format(
            "   {:<8} {:>7}  {:>8}  {} lane{}; {}\n", f.name,
            d["temperature"].is_object() ? fmt::format("{:.1f} C", valueOf(d["temperature"])) : "-",
            d["voltage"].is_object() ? fmt::format("{:.3f} V", valueOf(d["voltage"])) : "-", lanes,
            lanes == 1 ? "" : "s", laneSummary(d)));
        rows.push_back({{"family", f.option},
                        {"temperature_c", valueOf(d["temperature"])},
                        {"supply_v", valueOf(d["voltage"])}});
    }
    say("   (korvel --sim --family sfp module prints everything, as ethtool -m does)\n");
    log["diagnostics"] = rows;
}

// Measures the laser power with the signal low, drives it high, reads the pin back and measures
// again, then drives it low and measures a last time. The order matters, since each reading
// describes the state left by the latest Sig_Drive. The last reading is only printed; the log
// keeps the first two and the pin state.
void tourSignal(Context& c, Json& log) {
    heading(3, "A sideband signal: the SFP's TX_Disable, and how the module reacts");
    Analyzer a(c.library(), KORVEL_FAMILY_SFP, true);
    const std::uint8_t txDisable = 1; // index of TX_Disable in the SFP table
    const Json before = txPowerOf(a);
    say(fmt::format("   TX_Disable low:  laser output power {}\n", milliwatts(before)));
    Analyzer::require(a.api().Sig_Drive(a.handle(), txDisable, 1), "Sig_Drive");
    std::uint8_t state = 0;
    Analyzer::require(a.api().Sig_Read(a.handle(), txDisable, &state), "Sig_Read");
    const Json after = txPowerOf(a);
    say(fmt::format("   korvel --sim --family sfp signal drive TX_Disable 1   (reads back {})\n",
                    state));
    say(fmt::format("   TX_Disable high: laser output power {}\n", milliwatts(after)));
    Analyzer::require(a.api().Sig_Drive(a.handle(), txDisable, 0), "Sig_Drive");
    say(fmt::format("   TX_Disable low again: {}\n", milliwatts(txPowerOf(a))));
    log["tx_disable"] = {
        {"before_mw", valueOf(before)}, {"after_mw", valueOf(after)}, {"read_back", state}};
}

// Runs the whole chain on one Analyzer: a register read, a capture, the decoding, then the text,
// the log entry and the picture. The register read comes before captureBus so that there is
// traffic to show.
void tourCapture(Context& c, Json& log, const std::string& plotPath) {
    heading(4, "Capture the bus while the module is read, then decode the capture");
    Analyzer a(c.library(), KORVEL_FAMILY_SFP, true);
    // A register read for the monitor to see: vendor name bytes at 20.
    const auto bytes = a.readRegisters(0xA0, 20, 4);
    say(fmt::format("   korvel --sim --family sfp i2c read 0xA0 20 4  ->  {}\n",
                    hexBytes(bytes.data(), bytes.size())));
    const MonitorCapture capture =
        captureBus(a, 0, 4000, kBusSampleRate, kDefaultMillivoltsPerCount);
    say(fmt::format("   korvel --sim --family sfp monitor i2c -n 4000   ({} samples of SCL "
                    "and SDA)\n",
                    capture.times.size()));
    Samples samples{capture.times, capture.traces[0], capture.traces[1]};
    const WaveformDecoding d = decodeWaveform(a.api(), a.handle(), samples, std::nullopt);
    say(fmt::format("   decoded: {} STARTs, {} STOPs, {} packets\n", d.starts.size(),
                    d.stops.size(), d.packets.size()));
    std::size_t shown = 0;
    for (const DecodedPacket& p : d.packets) {
        // The counter is compared before it is raised, so the seventh packet triggers the cut.
        // With 9 packets, six are printed, followed by "... 3 more"; with exactly six there is no
        // such line. The subtraction cannot wrap, because this point is reached only with seven or
        // more packets.
        if (shown++ == 6) {
            say(fmt::format("   ... {} more\n", d.packets.size() - 6));
            break;
        }
        say(fmt::format("   {:>12.6f} s  {}\n", p.start, formatPacketBytes(p)));
    }
    // The log takes the text of the decoding whole; the limit of six applies to the narration
    // only.
    log["capture"] = {{"samples", capture.times.size()},
                      {"starts", d.starts.size()},
                      {"stops", d.stops.size()},
                      {"packet_text", d.packetText}};
    // An empty path, given as --plot '', skips the picture. The "plot" key is added only after the
    // write has returned, so it does not appear if writing throws.
    if (!plotPath.empty()) {
        writeFileAtomically(plotPath, plotSvg(samples, d, "korvel demo: the SFP bus"));
        say(fmt::format("   picture of the capture written to {} (open it in a browser)\n",
                        plotPath));
        log["plot"] = plotPath;
    }
}

// Shows a failure from two sides: a call on an Analyzer that was already open, and an attempt to
// open a new one. The first reports a status, the second throws CliError.
void tourFailure(Context& c, Json& log) {
    heading(5, "Unplug an instrument: requests report status 0, nothing crashes");
    const SimControls& sim = c.library().sim();
    // DriverLibrary::open leaves these pointers null when the library lacks the symbols. Both are
    // needed, because an instrument unplugged and not put back would be missing from the next
    // step.
    if (!sim.unplug || !sim.replug) {
        say("   (this simulation library has no unplug control)\n");
        return;
    }
    Analyzer a(c.library(), KORVEL_FAMILY_SFP, true);
    std::array<std::uint8_t, 20> id{};
    sim.unplug(KORVEL_FAMILY_SFP); // the default bench gives the SFP instrument id 2
    // Not wrapped in Analyzer::require, as the failing status is the result to be shown here.
    const std::int32_t status = a.api().Ping(a.handle(), id.data());
    say(fmt::format("   Ping after the unplug: status {} ({})\n", status, statusName(status)));
    std::string message;
    try {
        // Constructed only for the exception it is expected to throw; the message stays empty if
        // it opens after all.
        Analyzer again(c.library(), KORVEL_FAMILY_SFP, true);
    } catch (const CliError& e) {
        message = e.what();
    }
    say(fmt::format("   korvel --sim --family sfp ping  ->  korvel: {}\n", message));
    // Must come before tourTwoOfAFamily, which works with the SFP instruments again.
    sim.replug(KORVEL_FAMILY_SFP);
    log["unplugged"] = {{"ping_status", statusWord(status)}, {"error", message}};
}

// Attaches a second SFP, then writes a different byte through each serial number and reads both
// back. The added instrument is not detached here, which is why this step runs last: the earlier
// ones open the SFP family without choosing a serial number.
void tourTwoOfAFamily(Context& c, Json& log) {
    heading(6, "Two SFP instruments on one bench: each chosen by its serial number");
    // This control is not among the pointers in SimControls, so it is looked up by name; the
    // header's declaration supplies its type.
    const auto attach =
        reinterpret_cast<decltype(&::korvel_sim_attach)>(c.library().symbol("korvel_sim_attach"));
    if (attach == nullptr || attach(KORVEL_FAMILY_SFP) < 0) {
        say("   (this simulation library cannot attach instruments)\n");
        return;
    }
    const FamilyInfo& sfp = familyInfo(KORVEL_FAMILY_SFP);
    say("   a second SFP instrument attached; korvel --sim list shows both:\n");
    std::vector<AttachedInstrument> both;
    for (const AttachedInstrument& e : attachedInstruments(c)) {
        if (e.family == sfp.type) {
            both.push_back(e);
            say(fmt::format("   SFP  index {}  serial {}  {}\n", e.index, e.serial, e.devicePath));
        }
    }
    // Each copy of a host program would run with its own KORVEL_INSTRUMENT_SFP; here the tool
    // sets it for each in turn, as --instrument does.
    Json rows = Json::array();
    const std::uint8_t offset = 0x80; // A2h user EEPROM
    // All writes are done before any read, which is what makes this a proof. The first instrument
    // gets 0xA0 and the second 0xA1; if both serial numbers led to the same module, the second
    // write would replace the first and both reads would give 0xA1.
    for (std::size_t i = 0; i < both.size(); ++i) {
        // Declared before the Analyzer so that the choice is in place when the Analyzer is built
        // and is released only after it is destroyed.
        const FamilyChoice only(sfp, both[i].serial);
        Analyzer a(c.library(), sfp.type, true);
        const auto value = static_cast<std::uint8_t>(0xA0 + i);
        a.writeRegisters(0xA2, offset, {value});
        say(fmt::format("   KORVEL_INSTRUMENT_SFP={}  korvel i2c write 0xA2 0x80 0x{:02x}\n",
                        both[i].serial, value));
    }
    for (const AttachedInstrument& e : both) {
        const FamilyChoice only(sfp, e.serial);
        Analyzer a(c.library(), sfp.type, true);
        const std::uint8_t read = a.readRegisters(0xA2, offset, 1).front();
        say(fmt::format(
            "   korvel --instrument {} i2c read 0xA2 0x80  ->  0x{:02x}: its own module\n",
            e.serial, read));
        rows.push_back({{"serial", e.serial}, {"index", e.index}, {"a2h_128", read}});
    }
    log["two_sfp_instruments"] = rows;
}

} // namespace

void addDemoCommand(CLI::App& app, Context& c) {
    // The callback runs after this function has returned, so the string that the option writes to
    // is kept alive by the shared pointer captured there. The context is captured by reference and
    // must outlive the app's parsing.
    auto plot = std::make_shared<std::string>("korvel-demo.svg");
    auto* cmd = app.add_subcommand("demo", "A guided tour of every capability on the simulated "
                                           "bench (no hardware needed)");
    cmd->add_option("--plot", *plot, "where to write the picture of the bus capture ('' for none)")
        ->capture_default_str()
        ->type_name("FILE");
    cmd->callback([&c, plot] {
        // Always the simulated bench, on its virtual clock: the pauses of the protocol would
        // otherwise make the tour wait for nothing.
        c.sim = true;
        // Both settings are made before the library is first asked for below, and narration before
        // the first say.
        c.virtualClock = true;
        narration = c.json ? stderr : stdout;
        DriverLibrary& library = c.library();
        say(fmt::format("korvel demo: the simulated bench of {}\n", library.path()));
        // Starts as null and turns into an object when the first step assigns a key.
        Json log;
        tourIdentity(c, log);
        tourDiagnostics(c, log);
        tourSignal(c, log);
        tourCapture(c, log, *plot);
        tourFailure(c, log);
        tourTwoOfAFamily(c, log);
        say("\nEverything above is one command each; see korvel --help. With real "
            "instruments, leave out --sim.\n");
        // Written once, after every step has finished; if a step throws, no JSON document is
        // printed.
        if (c.json) {
            writeStdout(jsonText(log));
        }
    });
}

} // namespace Korvel::Cli
