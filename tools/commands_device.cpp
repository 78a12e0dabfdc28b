// Commands that talk to one instrument: identity, register access, sideband signals, monitor
// levels, master and slave settings, the emulated EEPROM and the bus direction.
#include "cli_context.h"
#include "cli_error.h"
#include "family.h"
#include "instrument_list.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

// Registers the CLI11 subcommands that work on an attached instrument and, when one is run, turns
// its words into driver calls and a report. Each add function stores argument strings in shared
// state that its callback captures, while the Context is captured by reference and so has to
// outlive the parse. A callback typically takes an analyzer from the Context, passes driver
// statuses to Analyzer::require, and hands one JSON value and one text to emit. The listing
// differs: it probes instruments itself and records a failed status in the row. Values that don't
// depend on the family are mostly parsed before the analyzer is requested; signal names and EEPROM
// banks need its family first.
std::string identityText(const std::uint8_t* id, std::size_t n) {
    // Name and version are zero-padded fields; a run of padding reads as one space.
    std::string text;
    // Set while inside a run of zero bytes that follows some text. The space is written only when
    // another nonzero byte arrives, so 'A' 'B' 0 0 '1' gives "AB 1", and leading or trailing
    // padding adds nothing.
    bool gap = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (id[i] == 0) {
            gap = !text.empty();
            continue;
        }
        if (gap) {
            text += ' ';
            gap = false;
        }
        // Bytes outside printable ASCII (0x20 to 0x7E) become a dot, so a damaged or binary
        // identity can't put control characters into the terminal or the JSON text.
        text += (id[i] >= 0x20 && id[i] < 0x7F) ? static_cast<char>(id[i]) : '.';
    }
    return text;
}

// Both forms are kept because the text loses information: padding lengths and unprintable bytes
// can be recovered only from the hex.
Json identityJson(const std::uint8_t* id, std::size_t n) {
    return {{"hex", hexBytes(id, n)}, {"text", identityText(id, n)}};
}

// Keeps the order of the words, one byte per word. The EEPROM write command uses the size of the
// result for its range check, so the whole list is converted before an analyzer is requested.
std::vector<std::uint8_t> parseBytes(const std::vector<std::string>& texts) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& t : texts) {
        bytes.push_back(parseByte(t, "BYTE"));
    }
    return bytes;
}

// Works in two passes. The first gives one row to each attached instrument and pings it; the
// second goes through the families, so that one with no instrument still gets a line. Table lines
// are collected first and formatted last, because the column widths depend on all of them.
void addList(CLI::App& app, Context& c) {
    auto* cmd = app.add_subcommand(
        "list", "Show every attached instrument of every family: its index in the family "
                "(index:N of --instrument), serial number, Ping identity and device path");
    cmd->callback([&c] {
        const std::vector<AttachedInstrument> attached = attachedInstruments(c);
        Json rows = Json::array();
        std::vector<std::array<std::string, 5>> lines;
        for (const AttachedInstrument& e : attached) {
            const FamilyInfo& info = familyInfo(e.family);
            // The "chosen" value has three states: null when the entry carries no choice at all,
            // otherwise true or false. Testing e.chosen alone would therefore mistake "not chosen"
            // for "chosen".
            Json row = {{"family", info.option},
                        {"name", info.name},
                        {"index", e.index},
                        {"serial", e.serial},
                        {"instance_id", e.instanceId},
                        {"device_path", e.devicePath},
                        {"chosen", e.chosen ? Json(*e.chosen) : Json(nullptr)}};
            // The identity of exactly this one: its family's discovery made to see only it.
            std::array<std::uint8_t, 20> id{};
            // Stays in place when the port does not open, so the instrument is still listed, with
            // this status where its identity would be.
            std::int32_t status = KORVEL_STATUS_NOT_DONE;
            {
                // Has to exist before the probe opens its port, since it narrows discovery to this
                // index. The enclosing block matters too: locals are destroyed in reverse order,
                // so the probe goes first and then the choice, before the next instrument is
                // handled.
                const FamilyChoice only(info, fmt::format("index:{}", e.index));
                Analyzer probe(c.library(), info.type, false);
                // The statuses here deliberately bypass Analyzer::require: one instrument that is
                // busy or silent should cost its own identity, not the whole listing. The port is
                // closed only if it was opened.
                if (probe.api().OpenUSBPort(probe.handle()) == 1) {
                    status = probe.api().Ping(probe.handle(), id.data());
                    probe.api().CloseUSBPort(probe.handle());
                }
            }
            row["ping_status"] = statusWord(status);
            std::string identity = fmt::format("(Ping: {})", statusName(status));
            if (status == KORVEL_STATUS_COMPLETE) {
                row["identity"] = identityJson(id.data(), id.size());
                identity = identityText(id.data(), id.size());
            }
            std::string path = e.devicePath;
            // Marks the instrument that the family's variable selects, by appending the variable's
            // name to the last column, which is not padded and can grow freely.
            if (e.chosen && *e.chosen) {
                path += fmt::format("  <- {}", info.instrumentVariable);
            }
            lines.push_back(
                {std::string(info.name), std::to_string(e.index), e.serial, identity, path});
            rows.push_back(row);
        }
        // Families with none, and variables that choose none: both are why a host finds nothing.
        Json familyRows = Json::array();
        std::string notes;
        for (const FamilyInfo& info : families()) {
            const auto count = std::count_if(attached.begin(), attached.end(),
                                             [&](const auto& e) { return e.family == info.type; });
            const auto value = instrumentVariable(info);
            // Separate from whether the variable has a value: it can be set and still match none
            // of the attached instruments, and that is the case the notes report.
            const bool chooses = std::any_of(attached.begin(), attached.end(), [&](const auto& e) {
                return e.family == info.type && e.chosen && *e.chosen;
            });
            // "chooses" is null when the variable is unset, because false would read as a variable
            // that is set but matches nothing.
            familyRows.push_back({{"family", info.option},
                                  {"name", info.name},
                                  {"count", count},
                                  {"variable", info.instrumentVariable},
                                  {"value", value ? Json(*value) : Json(nullptr)},
                                  {"chooses", value ? Json(chooses) : Json(nullptr)}});
            if (count == 0) {
                lines.push_back({std::string(info.name), "-", "", "(none attached)", ""});
            }
            if (value && !chooses) {
                notes += fmt::format("{}={} chooses no {} instrument: its discovery finds none\n",
                                     info.instrumentVariable, *value, info.name);
            }
        }
        // Starting widths are the lengths of the header words: "family" 6, "index" 5, "serial" 6,
        // "identity" 8. The last column is never padded, so its 0 is not used. A 10-character
        // serial number raises the third width to 10.
        std::array<std::size_t, 5> width{6, 5, 6, 8, 0};
        for (const auto& line : lines) {
            for (std::size_t i = 0; i < 4; ++i) {
                width[i] = std::max(width[i], line[i].size());
            }
        }
        // Pads each of the first four cells to its column width plus two spaces: "0" in the 5-wide
        // index column is followed by 6 spaces. The unsigned subtraction cannot wrap, because the
        // widths already cover the header and every collected line. A line added after the width
        // loop would break that.
        const auto format = [&](const std::array<std::string, 5>& line) {
            std::string out;
            for (std::size_t i = 0; i < 4; ++i) {
                out += line[i] + std::string(width[i] - line[i].size() + 2, ' ');
            }
            out += line[4];
            // Removes the padding left behind when the path is empty, as in a "(none attached)"
            // line. For a line of nothing but spaces the search returns npos, and npos + 1 is 0,
            // so the whole line is erased.
            out.erase(out.find_last_not_of(' ') + 1);
            return out + "\n";
        };
        std::string text = format({"family", "index", "serial", "identity", "device path"});
        for (const auto& line : lines) {
            text += format(line);
        }
        // The notes go into the text only; a JSON reader finds the same condition where a family's
        // "value" is set and "chooses" is false.
        c.emit(Json{{"instruments", rows}, {"families", familyRows}}, text + notes);
    });
}

void addPing(CLI::App& app, Context& c) {
    auto* cmd = app.add_subcommand("ping", "Read the instrument's 20-byte identity");
    cmd->callback([&c] {
        auto a = c.analyzer();
        // Ping receives only a pointer and no length, so the buffer's size is part of the contract
        // and must not be reduced.
        std::array<std::uint8_t, 20> id{};
        Analyzer::require(a->api().Ping(a->handle(), id.data()), "Ping");
        Json j = {{"family", a->family().option}, {"identity", identityJson(id.data(), id.size())}};
        c.emit(j, fmt::format("{}: {}\n{}", a->family().name, identityText(id.data(), id.size()),
                              hexDump(id.data(), id.size(), 0)));
    });
}

// Turns a failed read into null. Without the status check, the zero that the caller initialised
// the variable with would look like a measured low level or mode 0.
Json optionalByte(std::int32_t status, std::uint8_t value) {
    return status == KORVEL_STATUS_COMPLETE ? Json(value) : Json(nullptr);
}

// A family has two signal maps. The mode command resolves its SIGNAL in modeSignals, while drive,
// read and pullup use pinSignals; where the maps differ, an index taken from one must not be used
// with the other.
void addSignal(CLI::App& app, Context& c) {
    auto* signal = app.add_subcommand("signal", "The module's sideband signals");
    signal->require_subcommand(1);

    auto* list = signal->add_subcommand("list", "The family's signals with their mode and state");
    list->callback([&c] {
        auto a = c.analyzer();
        const FamilyInfo& f = a->family();
        // Only where the mode map names the same signals is a mode shown beside each.
        const bool modeSame = f.modeSignals.data() == f.pinSignals.data();
        Json rows = Json::array();
        std::string text = fmt::format("{:<6} {:<11} {:>5} {:>5}  {}\n", "index", "signal", "state",
                                       "mode", "description");
        for (const SignalName& s : f.pinSignals) {
            std::uint8_t state = 0, mode = 0;
            const std::int32_t readStatus = a->api().Sig_Read(a->handle(), s.index, &state);
            // modeSame compares the addresses of the two maps, not their contents, so it holds
            // only when both refer to the same table. Otherwise no mode is asked for here, and the
            // preset status makes the JSON value null.
            const std::int32_t modeStatus =
                modeSame ? a->api().Sig_Mode_Status(a->handle(), s.index, &mode)
                         : KORVEL_STATUS_NOT_DONE;
            rows.push_back({{"index", s.index},
                            {"name", s.name},
                            {"description", s.description},
                            {"state", optionalByte(readStatus, state)},
                            {"mode", optionalByte(modeStatus, mode)}});
            // The text separates two kinds of missing value: "-" means the mode does not belong to
            // this table, "?" means the driver was asked and did not deliver.
            text += fmt::format("{:<6} {:<11} {:>5} {:>5}  {}\n", s.index, s.name,
                                readStatus == 1 ? fmt::format("{}", state) : "?",
                                !modeSame         ? "-"
                                : modeStatus == 1 ? fmt::format("{}", mode)
                                                  : "?",
                                s.description);
        }
        Json j = {{"family", f.option}, {"signals", rows}};
        // Where the mode map is a different one, its lines get a second table. It reuses the
        // column layout with an empty state cell, so that the modes line up with the first table.
        if (!modeSame) {
            Json lines = Json::array();
            text += "mode lines:\n";
            for (const SignalName& s : f.modeSignals) {
                std::uint8_t mode = 0;
                const std::int32_t status = a->api().Sig_Mode_Status(a->handle(), s.index, &mode);
                lines.push_back({{"index", s.index},
                                 {"name", s.name},
                                 {"description", s.description},
                                 {"mode", optionalByte(status, mode)}});
                text += fmt::format("{:<6} {:<11} {:>5} {:>5}  {}\n", s.index, s.name, "",
                                    status == 1 ? fmt::format("{}", mode) : "?", s.description);
            }
            j["mode_lines"] = lines;
        }
        c.emit(j, text);
    });

    struct Args {
        std::string signal, value;
    };
    // CLI11 keeps references to these strings and fills them during the parse, after this function
    // has returned. The callback's copy of the shared pointer keeps them alive; plain locals would
    // leave dangling references. The other commands follow the same pattern.
    auto m = std::make_shared<Args>();
    auto* mode = signal->add_subcommand("mode", "Read a signal's mode, or set it to MODE");
    mode->add_option("SIGNAL", m->signal, "index or name")->required();
    mode->add_option("MODE", m->value,
                     "the mode to set: 0 leaves the line to the module, 1 drives it");
    mode->callback([&c, m] {
        auto a = c.analyzer();
        // The lookup has to follow the analyzer, because the names and indexes that are accepted
        // depend on the instrument's family.
        const std::uint8_t index = parseSignal(m->signal, a->family().modeSignals, a->family());
        const std::string name = signalName(index, a->family().modeSignals);
        Json j = {{"family", a->family().option}, {"signal", index}, {"name", name}};
        // MODE is optional, and an empty string stands for "not given": the command then reads the
        // mode. The "set" field tells a JSON reader which of the two happened.
        if (!m->value.empty()) {
            const auto value = static_cast<std::uint8_t>(parseNumber(m->value, "MODE", 0, 1));
            Analyzer::require(a->api().Sig_Mode(a->handle(), index, value), "Sig_Mode");
            // This is the value that was requested; it is not read back from the instrument.
            j["mode"] = value;
            j["set"] = true;
            c.emit(j, fmt::format("{} mode set to {}\n", name, value));
            return;
        }
        std::uint8_t value = 0;
        Analyzer::require(a->api().Sig_Mode_Status(a->handle(), index, &value), "Sig_Mode_Status");
        j["mode"] = value;
        j["set"] = false;
        c.emit(j, fmt::format("{} mode: {}\n", name, value));
    });

    auto d = std::make_shared<Args>();
    auto* drive = signal->add_subcommand("drive", "Drive a signal to STATE");
    drive->add_option("SIGNAL", d->signal, "index or name")->required();
    drive->add_option("STATE", d->value, "0 (low) or 1 (high)")->required();
    drive->callback([&c, d] {
        auto a = c.analyzer();
        const std::uint8_t index = parseSignal(d->signal, a->family().pinSignals, a->family());
        const auto value = static_cast<std::uint8_t>(parseNumber(d->value, "STATE", 0, 1));
        Analyzer::require(a->api().Sig_Drive(a->handle(), index, value), "Sig_Drive");
        const std::string name = signalName(index, a->family().pinSignals);
        c.emit(Json{{"family", a->family().option},
                    {"signal", index},
                    {"name", name},
                    {"state", value}},
               fmt::format("{} driven to {}\n", name, value));
    });

    auto rd = std::make_shared<Args>();
    auto* read = signal->add_subcommand("read", "Read a signal's present state");
    read->add_option("SIGNAL", rd->signal, "index or name")->required();
    read->callback([&c, rd] {
        auto a = c.analyzer();
        const std::uint8_t index = parseSignal(rd->signal, a->family().pinSignals, a->family());
        std::uint8_t value = 0;
        Analyzer::require(a->api().Sig_Read(a->handle(), index, &value), "Sig_Read");
        const std::string name = signalName(index, a->family().pinSignals);
        c.emit(Json{{"family", a->family().option},
                    {"signal", index},
                    {"name", name},
                    {"state", value}},
               fmt::format("{}: {}\n", name, value));
    });

    auto pu = std::make_shared<Args>();
    auto* pullup = signal->add_subcommand("pullup", "Measure the pull-up of a signal");
    pullup->add_option("SIGNAL", pu->signal, "index or name, as 'signal list' shows them")
        ->required();
    pullup->callback([&c, pu] {
        auto a = c.analyzer();
        const FamilyInfo& f = a->family();
        // Checked before the signal name, so a family that cannot measure pull-ups is refused for
        // that reason, whatever signal was typed.
        if (!f.offersSignalPullUp) {
            throw CliError(fmt::format("{} instruments do not measure signal pull-ups", f.name));
        }
        const std::uint8_t pin = parseSignal(pu->signal, f.pinSignals, f);
        const std::string name = signalName(pin, f.pinSignals);
        // Sig_Meas_PullUP numbers its measurement points in its own order.
        const auto point = std::find(f.pullUpPins.begin(), f.pullUpPins.end(), pin);
        // The signal exists but has no measurement point. The message lists the names of those
        // that do, joined with ", ". The code below relies on refuseValue not returning, since the
        // index would otherwise be computed from the end position.
        if (point == f.pullUpPins.end()) {
            std::string measured;
            for (const std::uint8_t p : f.pullUpPins) {
                measured += (measured.empty() ? "" : ", ") + signalName(p, f.pinSignals);
            }
            refuseValue("SIGNAL",
                        fmt::format("a signal whose pull-up {} measures ({})", f.name, measured),
                        pu->signal);
        }
        // The driver wants the position in pullUpPins, not the pin index. If the list were {4, 7,
        // 2}, pin 7 would be sent as 1. The report still shows the pin index, which is the one the
        // user knows from the signal list.
        const auto index = static_cast<std::uint8_t>(point - f.pullUpPins.begin());
        std::uint16_t ohms = 0;
        Analyzer::require(a->api().Sig_Meas_PullUP(a->handle(), index, &ohms), "Sig_Meas_PullUP");
        c.emit(Json{{"family", f.option}, {"signal", pin}, {"name", name}, {"ohms", ohms}},
               ohms == 0 ? fmt::format("{} pull-up: none (0 ohm)\n", name)
                         : fmt::format("{} pull-up: {} ohm\n", name, ohms));
    });
}

// One loop registers both monitors, since they differ only in wording and in the driver calls
// used. The callback captures vcc by value, because the loop variable is gone by the time it runs.
void addLevel(CLI::App& app, Context& c) {
    auto* level = app.add_subcommand("level", "Read or set the VCC or bus monitor level");
    level->require_subcommand(1);
    for (const bool vcc : {true, false}) {
        // Created inside the loop so that each of the two commands has its own string; a shared
        // one would mix up their arguments.
        auto value = std::make_shared<std::string>();
        auto* cmd =
            level->add_subcommand(vcc ? "vcc" : "i2c", vcc ? "The VCC monitor level (1 to 20)"
                                                           : "The bus monitor level (1 to 20)");
        cmd->add_option("LEVEL", *value, "the level to set, 1 to 20; read when left out");
        cmd->callback([&c, value, vcc] {
            double volts = 0;
            const char* what = vcc ? "VCC monitor" : "bus monitor";
            std::optional<std::uint8_t> n;
            // Parsed before the analyzer is requested, so a level outside 1 to 20 is refused
            // without involving an instrument. The range also makes the narrowing to a byte
            // lossless.
            if (!value->empty()) {
                n = static_cast<std::uint8_t>(parseNumber(*value, "LEVEL", 1, 20));
            }
            auto a = c.analyzer();
            Json j = {{"family", a->family().option}, {"monitor", vcc ? "vcc" : "i2c"}};
            if (n) {
                // The setting call itself returns the resulting voltage through volts, so no
                // second read is needed.
                Analyzer::require(vcc ? a->api().VCC_Monitor_Config(a->handle(), *n, &volts)
                                      : a->api().I2C_Monitor_Config(a->handle(), *n, &volts),
                                  vcc ? "VCC_Monitor_Config" : "I2C_Monitor_Config");
                j["level"] = *n;
                j["volts"] = volts;
                j["set"] = true;
                c.emit(j, fmt::format("{} level set to {} ({:.3f} V)\n", what, *n, volts));
                return;
            }
            Analyzer::require(vcc ? a->api().VCC_Monitor_Config_Status(a->handle(), &volts)
                                  : a->api().I2C_Monitor_Config_Status(a->handle(), &volts),
                              vcc ? "VCC_Monitor_Config_Status" : "I2C_Monitor_Config_Status");
            // There is no "level" key on this path: the status call returns a voltage only, not
            // the step number that produced it.
            j["volts"] = volts;
            j["set"] = false;
            c.emit(j, fmt::format("{} level: {:.3f} V\n", what, volts));
        });
    }
}

// The bus clocks an I2C master runs: up to fast-mode plus.
constexpr std::uint64_t kMaxMasterKhz = 1000;

// The driver sets clock, setting byte and parameter in a single call. To change just one of them,
// the command reads the present three, replaces those that were given and writes all three back.
void addMaster(CLI::App& app, Context& c) {
    auto* master = app.add_subcommand("master", "The instrument's I2C master");
    master->require_subcommand(1);
    struct Args {
        std::string frequency, setting, parameter;
    };
    auto args = std::make_shared<Args>();
    auto* config = master->add_subcommand(
        "config", "Read the master configuration, or set the parts given (the rest are kept)");
    config->add_option("--frequency", args->frequency, "bus clock in kHz, 1 to 1000");
    config->add_option("--setting", args->setting, "master setting byte");
    config->add_option("--parameter", args->parameter, "master parameter (16 bits)");
    config->callback([&c, args] {
        // Checked before anything is sent.
        std::optional<std::uint16_t> newFrequency, newParameter;
        std::optional<std::uint8_t> newSetting;
        if (!args->frequency.empty()) {
            newFrequency = static_cast<std::uint16_t>(
                parseNumber(args->frequency, "--frequency", 1, kMaxMasterKhz,
                            fmt::format("a bus clock from 1 to {} kHz", kMaxMasterKhz)));
        }
        if (!args->setting.empty()) {
            newSetting = parseByte(args->setting, "--setting");
        }
        if (!args->parameter.empty()) {
            // The limit of 65535 keeps the value within 16 bits, so the cast cannot drop anything.
            newParameter =
                static_cast<std::uint16_t>(parseNumber(args->parameter, "--parameter", 65535));
        }
        auto a = c.analyzer();
        std::uint16_t frequency = 0, parameter = 0;
        std::uint8_t setting = 0;
        // Needed on both paths: for a plain read it is the result, and for a change it supplies
        // the values to keep. It must come before the write, or the parts not given would be
        // overwritten with the zeros above.
        Analyzer::require(
            a->api().I2C_Master_Config_status(a->handle(), &frequency, &setting, &parameter),
            "I2C_Master_Config_status");
        // Tests whether an option was given, not whether its value differs, so repeating the
        // present value still writes it.
        const bool change = newFrequency || newSetting || newParameter;
        if (change) {
            // With 100 kHz, setting 0x01 and parameter 0 in the instrument, "--frequency 400"
            // alone sends 400, 0x01 and 0.
            frequency = newFrequency.value_or(frequency);
            setting = newSetting.value_or(setting);
            parameter = newParameter.value_or(parameter);
            Analyzer::require(
                a->api().I2C_Master_Config(a->handle(), frequency, setting, parameter),
                "I2C_Master_Config");
        }
        c.emit(Json{{"family", a->family().option},
                    {"frequency_khz", frequency},
                    {"setting", setting},
                    {"parameter", parameter},
                    {"set", change}},
               fmt::format("{}frequency {} kHz, setting 0x{:02x}, parameter 0x{:04x}\n",
                           change ? "master set: " : "master: ", frequency, setting, parameter));
    });
}

// The EEPROM bank argument: SFP's A0h and A2h; the other families take none.
std::optional<std::uint8_t> eepromBank(const std::string& text, const FamilyInfo& f) {
    // With no --bank, a family that has banks gets bank 0, and one without gets nullopt, which the
    // report shows as null instead of a bank number that doesn't exist.
    if (text.empty()) {
        return f.eepromBanks > 0 ? std::optional<std::uint8_t>(0) : std::nullopt;
    }
    // An explicit --bank is refused here even when it is 0. This check also has to precede the
    // range below, where eepromBanks - 1 would make no sense as an upper limit for zero banks.
    if (f.eepromBanks == 0) {
        throw CliError(fmt::format("--bank applies to SFP only: the {} instrument's EEPROM has "
                                   "no banks",
                                   f.name));
    }
    return static_cast<std::uint8_t>(parseNumber(text, "--bank", 0, f.eepromBanks - 1));
}

Json optionalJson(std::optional<std::uint8_t> value) {
    return value ? Json(*value) : Json(nullptr);
}

// The config command follows the same read, merge and write sequence as the master's. The EEPROM
// commands move one byte per driver call and check the 256-byte range before an analyzer is
// requested.
void addSlave(CLI::App& app, Context& c) {
    auto* slave = app.add_subcommand("slave", "The instrument's emulated I2C slave and EEPROM");
    slave->require_subcommand(1);
    struct Args {
        std::string setting, parameter;
    };
    auto args = std::make_shared<Args>();
    auto* config = slave->add_subcommand(
        "config", "Read the slave configuration, or set the parts given (the rest are kept)");
    config->add_option("--setting", args->setting, "slave setting byte");
    config->add_option("--parameter", args->parameter, "slave parameter (16 bits)");
    config->callback([&c, args] {
        std::optional<std::uint8_t> newSetting;
        std::optional<std::uint16_t> newParameter;
        if (!args->setting.empty()) {
            newSetting = parseByte(args->setting, "--setting");
        }
        if (!args->parameter.empty()) {
            newParameter =
                static_cast<std::uint16_t>(parseNumber(args->parameter, "--parameter", 65535));
        }
        auto a = c.analyzer();
        std::uint8_t setting = 0;
        std::uint16_t parameter = 0;
        Analyzer::require(a->api().I2C_Slave_Config_Status(a->handle(), &setting, &parameter),
                          "I2C_Slave_Config_Status");
        const bool change = newSetting || newParameter;
        if (change) {
            // Options that were not given fall back to what the status call has just returned,
            // because the driver takes both values at once.
            setting = newSetting.value_or(setting);
            parameter = newParameter.value_or(parameter);
            Analyzer::require(a->api().I2C_Slave_Config(a->handle(), setting, parameter),
                              "I2C_Slave_Config");
        }
        c.emit(Json{{"family", a->family().option},
                    {"setting", setting},
                    {"parameter", parameter},
                    {"set", change}},
               fmt::format("{}setting 0x{:02x}, parameter 0x{:04x}\n",
                           change ? "slave set: " : "slave: ", setting, parameter));
    });

    auto* eeprom = slave->add_subcommand("eeprom", "The emulated EEPROM, byte by byte");
    eeprom->require_subcommand(1);
    // The default length is text because it goes through the same parsing as a typed one; CLI11
    // replaces it only when LENGTH is given.
    struct ReadArgs {
        std::string offset, length = "1", bank;
    };
    auto r = std::make_shared<ReadArgs>();
    auto* read = eeprom->add_subcommand("read", "Read LENGTH bytes from OFFSET");
    read->add_option("OFFSET", r->offset, "first byte")->required();
    read->add_option("LENGTH", r->length, "bytes, 1 to 256 (default 1)");
    read->add_option("--bank", r->bank, "EEPROM bank, SFP only: 0 (A0h, default) or 1 (A2h)");
    read->callback([&c, r] {
        const std::uint8_t offset = parseByte(r->offset, "OFFSET");
        const auto length = static_cast<std::size_t>(parseNumber(r->length, "LENGTH", 1, 256));
        // The sum is computed in size_t, so it cannot wrap at 256. Offset 250 with length 6 gives
        // 256 and passes; length 7 gives 257 and is refused with "at most 6". This check is also
        // what keeps the byte-wide address in the loop from wrapping to the start.
        if (offset + length > 256) {
            refuseValue("LENGTH",
                        fmt::format("at most {} from offset {} (the EEPROM has 256 bytes)",
                                    256 - offset, offset),
                        r->length);
        }
        auto a = c.analyzer();
        const std::optional<std::uint8_t> bank = eepromBank(r->bank, a->family());
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i) {
            // The driver call takes a bank argument for every family, so 0 is passed where there
            // are no banks, while the report keeps the null.
            Analyzer::require(a->api().I2C_Slave_EEPROM_Read(a->handle(),
                                                             static_cast<std::uint8_t>(offset + i),
                                                             &bytes[i], bank.value_or(0)),
                              "I2C_Slave_EEPROM_Read");
        }
        c.emit(Json{{"family", a->family().option},
                    {"offset", offset},
                    {"bank", optionalJson(bank)},
                    {"length", length},
                    {"bytes", bytes},
                    {"hex", hexBytes(bytes.data(), bytes.size())}},
               hexDump(bytes.data(), bytes.size(), offset));
    });
    struct WriteArgs {
        std::string offset, bank;
        std::vector<std::string> bytes;
    };
    // The BYTE option is bound to a vector, so it collects several words, and being required it
    // leaves at least one byte to write.
    auto w = std::make_shared<WriteArgs>();
    auto* write = eeprom->add_subcommand("write", "Write BYTE... from OFFSET on");
    write->add_option("OFFSET", w->offset, "first byte")->required();
    write->add_option("BYTE", w->bytes, "values")->required();
    write->add_option("--bank", w->bank, "EEPROM bank, SFP only: 0 (A0h, default) or 1 (A2h)");
    write->callback([&c, w] {
        const std::uint8_t offset = parseByte(w->offset, "OFFSET");
        const auto bytes = parseBytes(w->bytes);
        // At offset 255 only one byte fits, so the message switches to the singular. The whole
        // list is checked up front, so an overlong one is refused before its first byte is
        // written.
        if (offset + bytes.size() > 256) {
            refuseValue("BYTE...",
                        fmt::format("at most {} byte{} from offset {} (the EEPROM has 256 bytes)",
                                    256 - offset, 256 - offset == 1 ? "" : "s", offset),
                        fmt::format("{} byte{}", bytes.size(), bytes.size() == 1 ? "" : "s"));
        }
        auto a = c.analyzer();
        const std::optional<std::uint8_t> bank = eepromBank(w->bank, a->family());
        // Bytes are sent in ascending order and there is no rollback: if the fourth call fails,
        // the first three have already been written.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            Analyzer::require(a->api().I2C_Slave_EEPROM_Write(a->handle(),
                                                              static_cast<std::uint8_t>(offset + i),
                                                              bytes[i], bank.value_or(0)),
                              "I2C_Slave_EEPROM_Write");
        }
        c.emit(Json{{"family", a->family().option},
                    {"offset", offset},
                    {"bank", optionalJson(bank)},
                    {"written", bytes.size()},
                    {"bytes", bytes}},
               fmt::format("wrote {} EEPROM byte{} at 0x{:02x}\n", bytes.size(),
                           bytes.size() == 1 ? "" : "s", offset));
    });
}

// VALUE decides between the two paths, as with the signal mode: empty reads the direction,
// anything else sets it. After setting, the report repeats the byte that was sent and does not ask
// the instrument for it.
void addDirection(CLI::App& app, Context& c) {
    auto value = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand("direction", "Read the bus direction, or set it to VALUE");
    cmd->add_option("VALUE", *value, "the direction byte to set");
    cmd->callback([&c, value] {
        // An optional keeps "not given" apart from 0, which is a value the user may want to send.
        std::optional<std::uint8_t> wanted;
        if (!value->empty()) {
            wanted = parseByte(*value, "VALUE");
        }
        auto a = c.analyzer();
        if (wanted) {
            Analyzer::require(a->api().I2C_Bus_Direction(a->handle(), *wanted),
                              "I2C_Bus_Direction");
            c.emit(Json{{"family", a->family().option}, {"direction", *wanted}, {"set", true}},
                   fmt::format("bus direction set to {}\n", *wanted));
            return;
        }
        std::uint8_t d = 0;
        Analyzer::require(a->api().I2C_Bus_Direction_Status(a->handle(), &d),
                          "I2C_Bus_Direction_Status");
        c.emit(Json{{"family", a->family().option}, {"direction", d}, {"set", false}},
               fmt::format("bus direction: {}\n", d));
    });
}

} // namespace

// Only registers commands; no instrument is contacted until CLI11 runs a callback. The order of
// the calls is the order in which CLI11's help lists the commands.
void addDeviceCommands(CLI::App& app, Context& context) {
    addList(app, context);
    addPing(app, context);
    addSignal(app, context);
    addLevel(app, context);
    addMaster(app, context);
    addSlave(app, context);
    addDirection(app, context);
}

} // namespace Korvel::Cli
