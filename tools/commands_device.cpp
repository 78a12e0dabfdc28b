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

std::string identityText(const std::uint8_t* id, std::size_t n) {
    // Name and version are zero-padded fields; a run of padding reads as one space.
    std::string text;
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
        text += (id[i] >= 0x20 && id[i] < 0x7F) ? static_cast<char>(id[i]) : '.';
    }
    return text;
}

Json identityJson(const std::uint8_t* id, std::size_t n) {
    return {{"hex", hexBytes(id, n)}, {"text", identityText(id, n)}};
}

std::vector<std::uint8_t> parseBytes(const std::vector<std::string>& texts) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& t : texts) {
        bytes.push_back(parseByte(t, "BYTE"));
    }
    return bytes;
}

std::string signalName(std::uint8_t index, std::span<const SignalName> table) {
    for (const SignalName& s : table) {
        if (s.index == index) {
            return std::string(s.name);
        }
    }
    return fmt::format("#{}", index);
}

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
            Json row = {{"family", info.option},
                        {"name", info.name},
                        {"index", e.index},
                        {"serial", e.serial},
                        {"instance_id", e.instanceId},
                        {"device_path", e.devicePath},
                        {"chosen", e.chosen ? Json(*e.chosen) : Json(nullptr)}};
            // The identity of exactly this one: its family's discovery made to see only it.
            std::array<std::uint8_t, 20> id{};
            std::int32_t status = KORVEL_STATUS_NOT_DONE;
            {
                const FamilyChoice only(info, fmt::format("index:{}", e.index));
                Analyzer probe(c.library(), info.type, false);
                if (probe.api().OpenUSBPort(probe.handle()) == 1) {
                    status = probe.api().Ping(probe.handle(), id.data());
                    probe.api().CloseUSBPort(probe.handle());
                }
            }
            row["ping_status"] = status;
            std::string identity = fmt::format("(Ping: {})", statusName(status));
            if (status == KORVEL_STATUS_COMPLETE) {
                row["identity"] = identityJson(id.data(), id.size());
                identity = identityText(id.data(), id.size());
            }
            std::string path = e.devicePath;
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
            const bool chooses = std::any_of(attached.begin(), attached.end(), [&](const auto& e) {
                return e.family == info.type && e.chosen && *e.chosen;
            });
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
        std::array<std::size_t, 5> width{6, 5, 6, 8, 0};
        for (const auto& line : lines) {
            for (std::size_t i = 0; i < 4; ++i) {
                width[i] = std::max(width[i], line[i].size());
            }
        }
        const auto format = [&](const std::array<std::string, 5>& line) {
            std::string out;
            for (std::size_t i = 0; i < 4; ++i) {
                out += line[i] + std::string(width[i] - line[i].size() + 2, ' ');
            }
            out += line[4];
            out.erase(out.find_last_not_of(' ') + 1);
            return out + "\n";
        };
        std::string text = format({"family", "index", "serial", "identity", "device path"});
        for (const auto& line : lines) {
            text += format(line);
        }
        c.emit(Json{{"instruments", rows}, {"families", familyRows}}, text + notes);
    });
}

void addPing(CLI::App& app, Context& c) {
    auto* cmd = app.add_subcommand("ping", "Read the instrument's 20-byte identity");
    cmd->callback([&c] {
        auto a = c.analyzer();
        std::array<std::uint8_t, 20> id{};
        Analyzer::require(a->api().Ping(a->handle(), id.data()), "Ping");
        Json j = {{"family", a->family().option}, {"identity", identityJson(id.data(), id.size())}};
        c.emit(j, fmt::format("{}: {}\n{}", a->family().name, identityText(id.data(), id.size()),
                              hexDump(id.data(), id.size(), 0)));
    });
}

void addI2c(CLI::App& app, Context& c) {
    auto* i2c = app.add_subcommand("i2c", "Register access on the module's management bus");
    i2c->require_subcommand(1);

    struct ReadArgs {
        std::string address, offset, length = "1";
        bool noOffset = false;
    };
    auto r = std::make_shared<ReadArgs>();
    auto* read = i2c->add_subcommand("read", "Read LENGTH bytes from OFFSET of the device at "
                                             "ADDR (8-bit write address, 0xA0 for the module)");
    read->add_option("ADDR", r->address, "8-bit device address, e.g. 0xA0")->required();
    read->add_option("OFFSET", r->offset, "first register")->required();
    read->add_option("LENGTH", r->length, "bytes to read, 1 to 256");
    read->add_flag("--no-offset", r->noOffset,
                   "read from where the device's pointer stands; OFFSET only labels the dump");
    read->callback([&c, r] {
        const std::uint8_t address = parseByte(r->address, "ADDR");
        const std::uint8_t offset = parseByte(r->offset, "OFFSET");
        const auto length = static_cast<std::size_t>(parseNumber(r->length, "LENGTH", 256));
        if (length == 0) {
            throw CliError("LENGTH must be 1 to 256");
        }
        auto a = c.analyzer();
        const auto bytes = a->readRegisters(
            address, r->noOffset ? std::nullopt : std::optional<std::uint8_t>(offset), length);
        Json j = {{"address", address},
                  {"offset", offset},
                  {"length", length},
                  {"bytes", bytes},
                  {"hex", hexBytes(bytes.data(), bytes.size())}};
        c.emit(j, hexDump(bytes.data(), bytes.size(), offset));
    });

    struct WriteArgs {
        std::string address, offset;
        std::vector<std::string> bytes;
    };
    auto w = std::make_shared<WriteArgs>();
    auto* write = i2c->add_subcommand("write", "Write BYTE... to OFFSET of the device at ADDR "
                                               "in one transfer (offset first, then the data)");
    write->add_option("ADDR", w->address, "8-bit device address")->required();
    write->add_option("OFFSET", w->offset, "first register")->required();
    write->add_option("BYTE", w->bytes, "data bytes")->required();
    write->callback([&c, w] {
        const std::uint8_t address = parseByte(w->address, "ADDR");
        std::vector<std::uint8_t> data{parseByte(w->offset, "OFFSET")};
        const auto payload = parseBytes(w->bytes);
        if (payload.size() > 254) {
            throw CliError("at most 254 data bytes fit one transfer after the offset");
        }
        data.insert(data.end(), payload.begin(), payload.end());
        auto a = c.analyzer();
        Analyzer::require(a->api().I2C_Master_Write(a->handle(), address, data.data(),
                                                    static_cast<std::uint8_t>(data.size()), 1, 1),
                          "I2C_Master_Write");
        c.emit(Json{{"address", address}, {"offset", data[0]}, {"written", payload.size()}},
               fmt::format("wrote {} byte{} at 0x{:02x} of 0x{:02x}\n", payload.size(),
                           payload.size() == 1 ? "" : "s", data[0], address));
    });

    struct PacketArgs {
        std::string address, first = "1", last = "1";
        std::vector<std::string> bytes;
    };
    auto p = std::make_shared<PacketArgs>();
    auto* packet = i2c->add_subcommand("packet", "Send one write request (I2C_WritePacket) with "
                                                 "explicit START and STOP flags");
    packet->add_option("ADDR", p->address, "8-bit device address")->required();
    packet->add_option("BYTE", p->bytes, "data bytes, at most 255");
    packet->add_option("--first", p->first, "1 begins with a START (default), 0 continues");
    packet->add_option("--last", p->last, "1 ends with a STOP (default), 0 keeps the bus");
    packet->callback([&c, p] {
        const std::uint8_t address = parseByte(p->address, "ADDR");
        const auto data = parseBytes(p->bytes);
        // The library sends more than 57 bytes as a chain of requests of one bus transfer.
        if (data.size() > 255) {
            throw CliError("a write request holds at most 255 bytes");
        }
        auto a = c.analyzer();
        Analyzer::require(a->api().I2C_WritePacket(a->handle(), address, data.data(),
                                                   static_cast<std::uint8_t>(data.size()),
                                                   parseByte(p->first, "--first"),
                                                   parseByte(p->last, "--last")),
                          "I2C_WritePacket");
        c.emit(Json{{"address", address}, {"written", data.size()}},
               fmt::format("sent {} byte{} to 0x{:02x}\n", data.size(), data.size() == 1 ? "" : "s",
                           address));
    });

    auto line = std::make_shared<std::string>();
    auto* pullup = i2c->add_subcommand("pullup", "Measure the pull-up of bus line 0 or 1");
    pullup->add_option("LINE", *line, "0 or 1")->required();
    pullup->callback([&c, line] {
        const std::uint8_t index = parseByte(*line, "LINE");
        auto a = c.analyzer();
        std::uint16_t reading = 0;
        Analyzer::require(a->api().I2C_Bus_Meas_PullUP(a->handle(), index, &reading),
                          "I2C_Bus_Meas_PullUP");
        c.emit(Json{{"line", index}, {"reading", reading}},
               fmt::format("bus line {} pull-up: {}\n", index, reading));
    });
}

void addSignal(CLI::App& app, Context& c) {
    auto* signal = app.add_subcommand("signal", "The module's sideband signals");
    signal->require_subcommand(1);

    auto* list = signal->add_subcommand("list", "The family's signals with their mode and state");
    list->callback([&c] {
        auto a = c.analyzer();
        const FamilyInfo& f = a->family();
        Json rows = Json::array();
        std::string text = fmt::format("{:<6} {:<11} {:>5} {:>5}  {}\n", "index", "signal", "state",
                                       "mode", "description");
        for (const SignalName& s : f.pinSignals) {
            std::uint8_t state = 0, mode = 0;
            const std::int32_t readStatus = a->api().Sig_Read(a->handle(), s.index, &state);
            Json row = {{"index", s.index}, {"name", s.name}, {"description", s.description}};
            row["state"] = readStatus == 1 ? Json(state) : Json(nullptr);
            std::string modeText = "-";
            // Only where the mode map names the same signal is a mode shown beside it.
            const bool modeSame = f.modeSignals.data() == f.pinSignals.data();
            if (modeSame && a->api().Sig_Mode_Status(a->handle(), s.index, &mode) == 1) {
                row["mode"] = mode;
                modeText = fmt::format("{}", mode);
            }
            rows.push_back(row);
            text += fmt::format("{:<6} {:<11} {:>5} {:>5}  {}\n", s.index, s.name,
                                readStatus == 1 ? fmt::format("{}", state) : "?", modeText,
                                s.description);
        }
        if (f.modeSignals.data() != f.pinSignals.data()) {
            text += "mode lines:\n";
            for (const SignalName& s : f.modeSignals) {
                std::uint8_t mode = 0;
                const std::int32_t status = a->api().Sig_Mode_Status(a->handle(), s.index, &mode);
                text += fmt::format("{:<6} {:<11} {:>5} {:>5}  {}\n", s.index, s.name, "",
                                    status == 1 ? fmt::format("{}", mode) : "?", s.description);
            }
        }
        c.emit(Json{{"family", f.option}, {"signals", rows}}, text);
    });

    struct Args {
        std::string signal, value;
    };
    auto m = std::make_shared<Args>();
    auto* mode = signal->add_subcommand("mode", "Read a signal's mode, or set it to MODE");
    mode->add_option("SIGNAL", m->signal, "index or name")->required();
    mode->add_option("MODE", m->value, "the mode to set");
    mode->callback([&c, m] {
        auto a = c.analyzer();
        const std::uint8_t index = parseSignal(m->signal, a->family().modeSignals, a->family());
        const std::string name = signalName(index, a->family().modeSignals);
        if (!m->value.empty()) {
            const std::uint8_t value = parseByte(m->value, "MODE");
            Analyzer::require(a->api().Sig_Mode(a->handle(), index, value), "Sig_Mode");
            c.emit(Json{{"signal", index}, {"name", name}, {"mode", value}},
                   fmt::format("{} mode set to {}\n", name, value));
            return;
        }
        std::uint8_t value = 0;
        Analyzer::require(a->api().Sig_Mode_Status(a->handle(), index, &value), "Sig_Mode_Status");
        c.emit(Json{{"signal", index}, {"name", name}, {"mode", value}},
               fmt::format("{} mode: {}\n", name, value));
    });

    auto d = std::make_shared<Args>();
    auto* drive = signal->add_subcommand("drive", "Drive a signal to STATE");
    drive->add_option("SIGNAL", d->signal, "index or name")->required();
    drive->add_option("STATE", d->value, "0 or 1")->required();
    drive->callback([&c, d] {
        auto a = c.analyzer();
        const std::uint8_t index = parseSignal(d->signal, a->family().pinSignals, a->family());
        const std::uint8_t value = parseByte(d->value, "STATE");
        Analyzer::require(a->api().Sig_Drive(a->handle(), index, value), "Sig_Drive");
        const std::string name = signalName(index, a->family().pinSignals);
        c.emit(Json{{"signal", index}, {"name", name}, {"state", value}},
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
        c.emit(Json{{"signal", index}, {"name", name}, {"state", value}},
               fmt::format("{}: {}\n", name, value));
    });

    auto pu = std::make_shared<Args>();
    auto* pullup = signal->add_subcommand("pullup", "Measure the pull-up of a signal");
    pullup->add_option("SIGNAL", pu->signal, "pull-up index (0 to 3) or signal name")->required();
    pullup->callback([&c, pu] {
        auto a = c.analyzer();
        if (!a->family().offersSignalPullUp) {
            throw CliError(
                fmt::format("{} instruments do not measure signal pull-ups", a->family().name));
        }
        const std::uint8_t index = parseByte(pu->signal, "SIGNAL");
        std::uint16_t reading = 0;
        Analyzer::require(a->api().Sig_Meas_PullUP(a->handle(), index, &reading),
                          "Sig_Meas_PullUP");
        c.emit(Json{{"signal", index}, {"reading", reading}},
               fmt::format("pull-up {}: {}\n", index, reading));
    });
}

void addLevel(CLI::App& app, Context& c) {
    auto* level = app.add_subcommand("level", "Read or set the VCC or bus monitor level");
    level->require_subcommand(1);
    for (const bool vcc : {true, false}) {
        auto value = std::make_shared<std::string>();
        auto* cmd =
            level->add_subcommand(vcc ? "vcc" : "i2c", vcc ? "The VCC monitor level (1 to 20)"
                                                           : "The bus monitor level (1 to 20)");
        cmd->add_option("LEVEL", *value, "the level to set, 1 to 20; read when left out");
        cmd->callback([&c, value, vcc] {
            auto a = c.analyzer();
            double volts = 0;
            const char* what = vcc ? "VCC monitor" : "bus monitor";
            if (!value->empty()) {
                const auto n = static_cast<std::uint8_t>(parseNumber(*value, "LEVEL", 20));
                if (n == 0) {
                    throw CliError("LEVEL must be 1 to 20");
                }
                Analyzer::require(vcc ? a->api().VCC_Monitor_Config(a->handle(), n, &volts)
                                      : a->api().I2C_Monitor_Config(a->handle(), n, &volts),
                                  vcc ? "VCC_Monitor_Config" : "I2C_Monitor_Config");
                c.emit(Json{{"monitor", vcc ? "vcc" : "i2c"}, {"level", n}, {"volts", volts}},
                       fmt::format("{} level set to {} ({:.3f} V)\n", what, n, volts));
                return;
            }
            Analyzer::require(vcc ? a->api().VCC_Monitor_Config_Status(a->handle(), &volts)
                                  : a->api().I2C_Monitor_Config_Status(a->handle(), &volts),
                              vcc ? "VCC_Monitor_Config_Status" : "I2C_Monitor_Config_Status");
            c.emit(Json{{"monitor", vcc ? "vcc" : "i2c"}, {"volts", volts}},
                   fmt::format("{} level: {:.3f} V\n", what, volts));
        });
    }
}

void addMaster(CLI::App& app, Context& c) {
    auto* master = app.add_subcommand("master", "The instrument's I2C master");
    master->require_subcommand(1);
    struct Args {
        std::string frequency, setting, parameter;
    };
    auto args = std::make_shared<Args>();
    auto* config = master->add_subcommand(
        "config", "Read the master configuration, or set the parts given (the rest are kept)");
    config->add_option("--frequency", args->frequency, "bus clock in kHz");
    config->add_option("--setting", args->setting, "master setting byte");
    config->add_option("--parameter", args->parameter, "master parameter (16 bits)");
    config->callback([&c, args] {
        auto a = c.analyzer();
        std::uint16_t frequency = 0, parameter = 0;
        std::uint8_t setting = 0;
        Analyzer::require(
            a->api().I2C_Master_Config_status(a->handle(), &frequency, &setting, &parameter),
            "I2C_Master_Config_status");
        const bool change =
            !args->frequency.empty() || !args->setting.empty() || !args->parameter.empty();
        if (change) {
            if (!args->frequency.empty()) {
                frequency =
                    static_cast<std::uint16_t>(parseNumber(args->frequency, "--frequency", 65535));
            }
            if (!args->setting.empty()) {
                setting = parseByte(args->setting, "--setting");
            }
            if (!args->parameter.empty()) {
                parameter =
                    static_cast<std::uint16_t>(parseNumber(args->parameter, "--parameter", 65535));
            }
            Analyzer::require(
                a->api().I2C_Master_Config(a->handle(), frequency, setting, parameter),
                "I2C_Master_Config");
        }
        c.emit(Json{{"frequency_khz", frequency}, {"setting", setting}, {"parameter", parameter}},
               fmt::format("{}frequency {} kHz, setting {}, parameter 0x{:04x}\n",
                           change ? "master set: " : "master: ", frequency, setting, parameter));
    });
}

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
        auto a = c.analyzer();
        std::uint8_t setting = 0;
        std::uint16_t parameter = 0;
        Analyzer::require(a->api().I2C_Slave_Config_Status(a->handle(), &setting, &parameter),
                          "I2C_Slave_Config_Status");
        const bool change = !args->setting.empty() || !args->parameter.empty();
        if (change) {
            if (!args->setting.empty()) {
                setting = parseByte(args->setting, "--setting");
            }
            if (!args->parameter.empty()) {
                parameter =
                    static_cast<std::uint16_t>(parseNumber(args->parameter, "--parameter", 65535));
            }
            Analyzer::require(a->api().I2C_Slave_Config(a->handle(), setting, parameter),
                              "I2C_Slave_Config");
        }
        c.emit(Json{{"setting", setting}, {"parameter", parameter}},
               fmt::format("{}setting {}, parameter 0x{:04x}\n",
                           change ? "slave set: " : "slave: ", setting, parameter));
    });

    auto* eeprom = slave->add_subcommand("eeprom", "The emulated EEPROM, byte by byte");
    eeprom->require_subcommand(1);
    struct ReadArgs {
        std::string offset, length = "1", bank = "0";
    };
    auto r = std::make_shared<ReadArgs>();
    auto* read = eeprom->add_subcommand("read", "Read LENGTH bytes from OFFSET");
    read->add_option("OFFSET", r->offset, "first byte")->required();
    read->add_option("LENGTH", r->length, "bytes, 1 to 256");
    read->add_option("--bank", r->bank, "EEPROM bank (SFP only; 0 is A0h)");
    read->callback([&c, r] {
        const std::uint8_t offset = parseByte(r->offset, "OFFSET");
        const auto length = static_cast<std::size_t>(parseNumber(r->length, "LENGTH", 256));
        if (length == 0) {
            throw CliError("LENGTH must be 1 to 256");
        }
        const std::uint8_t bank = parseByte(r->bank, "--bank");
        auto a = c.analyzer();
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i) {
            Analyzer::require(a->api().I2C_Slave_EEPROM_Read(a->handle(),
                                                             static_cast<std::uint8_t>(offset + i),
                                                             &bytes[i], bank),
                              "I2C_Slave_EEPROM_Read");
        }
        c.emit(Json{{"offset", offset},
                    {"bank", bank},
                    {"bytes", bytes},
                    {"hex", hexBytes(bytes.data(), bytes.size())}},
               hexDump(bytes.data(), bytes.size(), offset));
    });
    struct WriteArgs {
        std::string offset, bank = "0";
        std::vector<std::string> bytes;
    };
    auto w = std::make_shared<WriteArgs>();
    auto* write = eeprom->add_subcommand("write", "Write BYTE... from OFFSET on");
    write->add_option("OFFSET", w->offset, "first byte")->required();
    write->add_option("BYTE", w->bytes, "values")->required();
    write->add_option("--bank", w->bank, "EEPROM bank (SFP only; 0 is A0h)");
    write->callback([&c, w] {
        const std::uint8_t offset = parseByte(w->offset, "OFFSET");
        const std::uint8_t bank = parseByte(w->bank, "--bank");
        const auto bytes = parseBytes(w->bytes);
        if (offset + bytes.size() > 256) {
            throw CliError("the bytes run past the end of the 256-byte EEPROM");
        }
        auto a = c.analyzer();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            Analyzer::require(a->api().I2C_Slave_EEPROM_Write(a->handle(),
                                                              static_cast<std::uint8_t>(offset + i),
                                                              bytes[i], bank),
                              "I2C_Slave_EEPROM_Write");
        }
        c.emit(Json{{"offset", offset}, {"bank", bank}, {"written", bytes.size()}},
               fmt::format("wrote {} EEPROM byte{} at 0x{:02x}\n", bytes.size(),
                           bytes.size() == 1 ? "" : "s", offset));
    });
}

void addDirection(CLI::App& app, Context& c) {
    auto value = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand("direction", "Read the bus direction, or set it to VALUE");
    cmd->add_option("VALUE", *value, "the direction byte to set");
    cmd->callback([&c, value] {
        auto a = c.analyzer();
        if (!value->empty()) {
            const std::uint8_t d = parseByte(*value, "VALUE");
            Analyzer::require(a->api().I2C_Bus_Direction(a->handle(), d), "I2C_Bus_Direction");
            c.emit(Json{{"direction", d}}, fmt::format("bus direction set to {}\n", d));
            return;
        }
        std::uint8_t d = 0;
        Analyzer::require(a->api().I2C_Bus_Direction_Status(a->handle(), &d),
                          "I2C_Bus_Direction_Status");
        c.emit(Json{{"direction", d}}, fmt::format("bus direction: {}\n", d));
    });
}

} // namespace

void addDeviceCommands(CLI::App& app, Context& context) {
    addList(app, context);
    addPing(app, context);
    addI2c(app, context);
    addSignal(app, context);
    addLevel(app, context);
    addMaster(app, context);
    addSlave(app, context);
    addDirection(app, context);
}

} // namespace Korvel::Cli
