// korvel i2c: register access on the module's management bus with the habits of i2c-tools:
// reads and writes (with a read-back check, as i2cset does), page and bank selection, an
// i2cdump grid and an i2cdetect scan.
#include "cli_context.h"
#include "cli_error.h"
#include "family.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

// One more than the largest offset, so a span may end exactly here: offset 255 with length 1 gives
// 256 and still fits.
constexpr std::size_t kAddressSpace = 256; // offsets are one byte
constexpr const char* kAddressHelp =
    "device address: 7-bit below 0x80 (0x50), or the 8-bit write address (0xA0)";

// An empty string stands for an option that was not given; pageChoice relies on this. The argument
// structs of read, write and dump derive from it, so addPageOptions can bind to any of them.
struct PageArgs {
    std::string page, bank;
};

// The options keep references into args and fill them during parsing, after this function has
// returned, so args must live as long as the command does.
void addPageOptions(CLI::App* cmd, PageArgs& args) {
    cmd->add_option("--page", args.page,
                    "select this upper page first (byte 127) and restore the old one after");
    cmd->add_option("--bank", args.bank,
                    "with a CMIS module: select this bank too (byte 126, with the page)");
}

struct PageChoice {
    std::optional<std::uint8_t> page, bank;
};

// Needs the family of the connected instrument, so the callbacks can only call it once they hold
// an analyzer. A field left empty means that this register was not asked for, which differs from
// page 0 or bank 0.
PageChoice pageChoice(const PageArgs& args, const FamilyInfo& family) {
    PageChoice choice;
    if (!args.page.empty()) {
        choice.page = parseByte(args.page, "--page");
    }
    if (!args.bank.empty()) {
        // The layout is tested before the number is parsed, so on a module without banks even a
        // malformed bank value gets the message about the layout.
        if (family.layout != MemoryLayout::Cmis) {
            throw CliError(fmt::format("--bank needs a CMIS module (QSFP-DD, OSFP, SFP-DD); "
                                       "the {} module's memory has no banks",
                                       family.name));
        }
        choice.bank = parseByte(args.bank, "--bank");
    }
    return choice;
}

Json optionalJson(const std::optional<std::uint8_t>& value) {
    // Both branches are wrapped in Json to give the conditional one type. The key stays in the
    // report either way: page 0 appears as 0, no page as null.
    return value ? Json(*value) : Json(nullptr);
}

// The fields every register command reports.
Json accessJson(const Analyzer& a, std::uint8_t address, const PageChoice& choice) {
    // The address is held in its 8-bit write form throughout, and the shift drops the read/write
    // bit: 0xA0 (160) is reported with address_7bit 0x50 (80).
    return {{"family", a.family().option},
            {"address", address},
            {"address_7bit", address >> 1},
            {"page", optionalJson(choice.page)},
            {"bank", optionalJson(choice.bank)}};
}

void checkSpan(std::size_t offset, std::size_t length, const std::string& lengthText) {
    // The sum is taken in size_t, so it cannot wrap at 256 as a one-byte offset would. Offset 250
    // with length 10 gives 260 and is refused with "at most 6 from offset 250".
    if (offset + length > kAddressSpace) {
        refuseValue("LENGTH",
                    fmt::format("at most {} from offset {} (offsets end at 255)",
                                kAddressSpace - offset, offset),
                    lengthText);
    }
}

std::string byteCount(std::size_t n) {
    return fmt::format("{} byte{}", n, n == 1 ? "" : "s");
}

// Keeps the order of the command line, which is the order on the bus. No texts give an empty
// vector, which the packet command accepts.
std::vector<std::uint8_t> parseBytes(const std::vector<std::string>& texts) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& t : texts) {
        bytes.push_back(parseByte(t, "BYTE"));
    }
    return bytes;
}

void addRead(CLI::App* i2c, Context& c) {
    struct Args : PageArgs {
        std::string address, offset, length = "1";
        bool noOffset = false;
    };
    // Shared ownership keeps the strings alive after this function returns: the parser writes into
    // them later, and the callback holds its own copy of the pointer. The context is captured by
    // reference and must outlive the app.
    auto r = std::make_shared<Args>();
    auto* read = i2c->add_subcommand("read", "Read LENGTH bytes from OFFSET of the device at ADDR");
    read->add_option("ADDR", r->address, kAddressHelp)->required();
    read->add_option("OFFSET", r->offset, "first register")->required();
    read->add_option("LENGTH", r->length, "bytes to read, 1 to 256 (default 1)");
    read->add_flag("--no-offset", r->noOffset,
                   "read from where the device's pointer stands; OFFSET only labels the dump");
    addPageOptions(read, *r);
    read->callback([&c, r] {
        // Address, offset and length are all checked before the analyzer is asked for, so a
        // mistyped command fails without touching the instrument. Only the page choice has to
        // wait, because it depends on the family.
        const std::uint8_t address = parseAddress(r->address, "ADDR");
        const std::uint8_t offset = parseByte(r->offset, "OFFSET");
        const auto length = static_cast<std::size_t>(parseNumber(r->length, "LENGTH", 1, 256));
        // Applies with --no-offset too, since OFFSET still labels the rows of the dump: 128 with
        // length 200 would run to 328 and is refused.
        checkSpan(offset, length, r->length);
        // Selecting a page is itself an access to the device that moves its pointer, so the
        // position --no-offset wants to read from would be lost before the read began.
        if (r->noOffset && (!r->page.empty() || !r->bank.empty())) {
            throw CliError("--no-offset reads from where the device's pointer stands, and "
                           "selecting a page with --page or --bank moves it: use one or the other");
        }
        auto a = c.analyzer();
        const PageChoice choice = pageChoice(*r, a->family());
        // Has to come before the read: offsets from 128 upwards show whichever upper page is
        // selected at that moment.
        PageSelection selection(*a, address, choice.page, choice.bank);
        const auto bytes = a->readRegisters(
            address, r->noOffset ? std::nullopt : std::optional<std::uint8_t>(offset), length);
        // The bytes are already in memory, so the old page can go back before anything is printed;
        // a failure while restoring is then not preceded by a result that looks complete.
        selection.restore();
        Json j = accessJson(*a, address, choice);
        j["offset"] = offset;
        j["length"] = length;
        j["bytes"] = bytes;
        j["hex"] = hexBytes(bytes.data(), bytes.size());
        c.emit(j, hexDump(bytes.data(), bytes.size(), offset));
    });
}

void addWrite(CLI::App* i2c, Context& c) {
    struct Args : PageArgs {
        std::string address, offset;
        std::vector<std::string> bytes;
        bool noVerify = false;
    };
    auto w = std::make_shared<Args>();
    auto* write = i2c->add_subcommand(
        "write", "Write BYTE... to OFFSET of the device at ADDR in one transfer (offset first, "
                 "then the data), then read them back and warn where they differ");
    write->add_option("ADDR", w->address, kAddressHelp)->required();
    write->add_option("OFFSET", w->offset, "first register")->required();
    write->add_option("BYTE", w->bytes, "data bytes")->required();
    write->add_flag("--no-verify", w->noVerify, "do not read the bytes back");
    addPageOptions(write, *w);
    write->callback([&c, w] {
        const std::uint8_t address = parseAddress(w->address, "ADDR");
        const std::uint8_t offset = parseByte(w->offset, "OFFSET");
        const auto payload = parseBytes(w->bytes);
        // The offset is widened to size_t before the addition. Three bytes at 254 give 257 and are
        // refused with "at most 2 bytes from offset 254"; two bytes there reach 256 and pass.
        if (offset + payload.size() > kAddressSpace) {
            refuseValue("BYTE...",
                        fmt::format("at most {} from offset {} (offsets end at 255)",
                                    byteCount(kAddressSpace - offset), offset),
                        byteCount(payload.size()));
        }
        auto a = c.analyzer();
        const PageChoice choice = pageChoice(*w, a->family());
        PageSelection selection(*a, address, choice.page, choice.bank);
        // Byte 127 holds the page and byte 126 the bank, so a payload covering them changes the
        // selection that the read-back below works under.
        a->writeRegisters(address, offset, payload);
        Json j = accessJson(*a, address, choice);
        j["offset"] = offset;
        j["written"] = payload.size();
        j["bytes"] = payload;
        std::string text =
            fmt::format("wrote {} byte{} at 0x{:02x} of {}\n", payload.size(),
                        payload.size() == 1 ? "" : "s", offset, addressText(address));
        if (w->noVerify) {
            // The verify field takes one of four values: skipped, read_failed, matched or differs.
            // The read_back and differences fields exist only with the last two, so a consumer
            // should look at verify first.
            j["verify"] = "skipped";
        } else {
            // As i2cset: a read-only or self-clearing byte takes the write without a word.
            std::vector<std::uint8_t> back;
            // Uses the call that returns a status. By now the data has been sent, so a failed
            // read-back becomes a warning and a JSON value, and the command still reports what it
            // wrote.
            const std::int32_t status =
                a->tryRead(address, offset, static_cast<std::uint8_t>(payload.size()), back);
            if (status != KORVEL_STATUS_COMPLETE) {
                j["verify"] = "read_failed";
                Context::warn(fmt::format("could not read the bytes back (status {}, {})", status,
                                          statusName(status)));
            } else {
                Json differ = Json::array();
                for (std::size_t i = 0; i < payload.size(); ++i) {
                    // A mismatch does not end the command; each one adds a JSON entry and a
                    // warning. Writing 10 20 (hex) at 0x80 and reading 10 00 gives one entry,
                    // offset 129, wrote 32, read 0, and the text "1 of 2 differ".
                    if (back[i] != payload[i]) {
                        differ.push_back(
                            {{"offset", offset + i}, {"wrote", payload[i]}, {"read", back[i]}});
                        Context::warn(fmt::format(
                            "0x{:02x} reads 0x{:02x} after writing 0x{:02x} (read-only or "
                            "changed by the device)",
                            offset + i, back[i], payload[i]));
                    }
                }
                j["verify"] = differ.empty() ? "matched" : "differs";
                j["read_back"] = back;
                j["differences"] = differ;
                text += differ.empty() ? "read back: matched\n"
                                       : fmt::format("read back: {} of {} differ\n", differ.size(),
                                                     payload.size());
            }
        }
        // Stays after the read-back. Restoring earlier would compare the upper half of memory with
        // the bytes of another page.
        selection.restore();
        c.emit(j, text);
    });
}

// Works below the register commands: the bytes go out as given, with no offset added, no page
// selected and no read-back. A caller who wants to address a register must put its offset first
// among the bytes.
void addPacket(CLI::App* i2c, Context& c) {
    struct Args {
        std::string address, first = "1", last = "1";
        std::vector<std::string> bytes;
    };
    auto p = std::make_shared<Args>();
    auto* packet = i2c->add_subcommand("packet", "Send one write request (I2C_WritePacket) with "
                                                 "explicit START and STOP flags");
    packet->add_option("ADDR", p->address, kAddressHelp)->required();
    packet->add_option("BYTE", p->bytes, "data bytes, at most 255 (none: the address only)");
    packet->add_option("--first", p->first, "1 begins with a START (default), 0 continues");
    packet->add_option("--last", p->last, "1 ends with a STOP (default), 0 keeps the bus");
    packet->callback([&c, p] {
        const std::uint8_t address = parseAddress(p->address, "ADDR");
        const auto data = parseBytes(p->bytes);
        // The library sends more than 57 bytes as a chain of requests of one bus transfer.
        if (data.size() > 255) {
            refuseValue("BYTE...", "at most 255 bytes", byteCount(data.size()));
        }
        const auto first = static_cast<std::uint8_t>(parseNumber(p->first, "--first", 0, 1));
        const auto last = static_cast<std::uint8_t>(parseNumber(p->last, "--last", 0, 1));
        auto a = c.analyzer();
        // The library function is called directly and reports by status; require checks that
        // status and is given the function's name for its message.
        Analyzer::require(a->api().I2C_WritePacket(a->handle(), address, data.data(),
                                                   static_cast<std::uint8_t>(data.size()), first,
                                                   last),
                          "I2C_WritePacket");
        c.emit(Json{{"family", a->family().option},
                    {"address", address},
                    {"address_7bit", address >> 1},
                    {"written", data.size()},
                    {"first", first},
                    {"last", last}},
               fmt::format("sent {} byte{} to {}\n", data.size(), data.size() == 1 ? "" : "s",
                           addressText(address)));
    });
}

void addPullUp(CLI::App* i2c, Context& c) {
    auto line = std::make_shared<std::string>();
    auto* pullup = i2c->add_subcommand("pullup", "Measure the pull-up of a bus line");
    pullup->add_option("LINE", *line, "SCL or SDA, or 0 or 1")->required();
    pullup->callback([&c, line] {
        // Optional because 0 is a valid line, so it could not also mean that nothing matched.
        std::optional<std::uint8_t> index;
        for (std::uint8_t k = 0; k < kBusLineNames.size(); ++k) {
            const std::string_view name = kBusLineNames[k];
            // Accepts the index as text or the name in either case. Only the typed text is raised
            // to upper case, so the names in kBusLineNames have to be upper case: "sda" becomes
            // SDA and gives index 1. The lengths are compared first because std::equal reads as
            // many characters of name as the input has.
            if (*line == std::to_string(k) ||
                (line->size() == name.size() &&
                 std::equal(line->begin(), line->end(), name.begin(), [](char a, char b) {
                     // The cast to unsigned char matters: passing a negative char to toupper is
                     // undefined.
                     return std::toupper(static_cast<unsigned char>(a)) == b;
                 }))) {
                index = k;
            }
        }
        // The index is dereferenced below without another test, so refuseValue must not return
        // here.
        if (!index) {
            refuseValue("LINE", "SCL (0) or SDA (1)", *line);
        }
        auto a = c.analyzer();
        std::uint16_t ohms = 0;
        Analyzer::require(a->api().I2C_Bus_Meas_PullUP(a->handle(), *index, &ohms),
                          "I2C_Bus_Meas_PullUP");
        const std::string_view name = kBusLineNames[*index];
        c.emit(
            Json{{"family", a->family().option}, {"line", *index}, {"name", name}, {"ohms", ohms}},
            fmt::format("{} pull-up: {} ohm\n", name, ohms));
    });
}

// i2cdump's column of characters: printable ASCII as itself, 00 and ff as '.', the rest '?'.
char dumpChar(std::uint8_t b) {
    // Tested first, since both values lie outside the printable range and would otherwise come out
    // as '?'. A space (0x20) is printed as itself, while 0x7F, a control character, becomes '?'.
    if (b == 0x00 || b == 0xFF) {
        return '.';
    }
    return (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
}

void addDump(CLI::App* i2c, Context& c) {
    struct Args : PageArgs {
        std::string address;
    };
    auto d = std::make_shared<Args>();
    auto* dump = i2c->add_subcommand(
        "dump", "All 256 bytes of the device at ADDR as a grid, like i2cdump (the lower half "
                "and the selected upper page)");
    dump->add_option("ADDR", d->address, kAddressHelp)->required();
    addPageOptions(dump, *d);
    dump->callback([&c, d] {
        const std::uint8_t address = parseAddress(d->address, "ADDR");
        auto a = c.analyzer();
        const PageChoice choice = pageChoice(*d, a->family());
        PageSelection selection(*a, address, choice.page, choice.bank);
        // One read from offset 0 covers both halves, so the page must already be selected. The
        // upper half of the grid, rows 80 to f0, then shows that page.
        const auto bytes = a->readRegisters(address, 0, kAddressSpace);
        selection.restore();
        // The five leading spaces put each column digit above the second hex digit of its cell: a
        // row starts with three characters such as "80:", and each cell is a space and two digits.
        std::string text = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    "
                           "0123456789abcdef\n";
        // 256 is a multiple of 16, so every row is full and row + k stays within the bytes read.
        for (std::size_t row = 0; row < kAddressSpace; row += 16) {
            std::string hex, chars;
            for (std::size_t k = 0; k < 16; ++k) {
                hex += fmt::format(" {:02x}", bytes[row + k]);
                chars += dumpChar(bytes[row + k]);
            }
            text += fmt::format("{:02x}:{}    {}\n", row, hex, chars);
        }
        Json j = accessJson(*a, address, choice);
        j["bytes"] = bytes;
        c.emit(j, text);
    });
}

void addScan(CLI::App* i2c, Context& c) {
    auto all = std::make_shared<bool>(false);
    auto* scan = i2c->add_subcommand(
        "scan", "Which addresses answer on the module's bus, as a grid like i2cdetect (each "
                "probed with a one-byte read; 7-bit addresses)");
    scan->add_flag("--all", *all, "probe 0x00 to 0x7f, not only 0x08 to 0x77");
    scan->callback([&c, all] {
        // Both bounds are inclusive 7-bit addresses. The shorter default range leaves out the
        // addresses at either end that the I2C standard reserves.
        const unsigned first = *all ? 0x00 : 0x08, last = *all ? 0x7F : 0x77;
        auto a = c.analyzer();
        std::vector<unsigned> answered;
        std::string text = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f";
        for (unsigned address = 0; address <= 0x7F; ++address) {
            if (address % 16 == 0) {
                text += fmt::format("\n{:02x}:", address);
            }
            // The loop still runs over all 128 addresses and leaves blanks outside the range, so
            // the columns keep their places: by default row 00 starts with eight empty cells.
            if (address < first || address > last) {
                text += "   ";
                continue;
            }
            std::uint8_t byte = 0;
            const std::int32_t status = a->api().I2C_Master_Read(
                a->handle(), static_cast<std::uint8_t>(address << 1), &byte, 1, 1, 1);
            // This status is passed to require and not drawn as "--", so a request that was not
            // carried out is not mistaken for an address without a device. Other failures count as
            // no answer.
            if (status == KORVEL_STATUS_NOT_DONE) {
                Analyzer::require(status, "I2C_Master_Read");
            }
            if (status == KORVEL_STATUS_COMPLETE) {
                answered.push_back(address);
                text += fmt::format(" {:02x}", address);
            } else {
                text += " --";
            }
        }
        text += "\n";
        Json rows = Json::array();
        std::string list;
        for (const unsigned address : answered) {
            rows.push_back({{"address_7bit", address}, {"address", address << 1}});
            list += fmt::format("{}{}", list.empty() ? "" : ", ",
                                addressText(static_cast<std::uint8_t>(address << 1)));
        }
        // Three wordings, by count: none, "1 device answered: ..." and, say, "3 devices answered:
        // ...". The list gives addresses through addressText, while the grid shows the 7-bit form
        // alone.
        text += answered.empty()
                    ? "no device answered\n"
                    : fmt::format("{} answered: {}\n",
                                  answered.size() == 1 ? "1 device"
                                                       : fmt::format("{} devices", answered.size()),
                                  list);
        c.emit(Json{{"family", a->family().option},
                    {"first", first},
                    {"last", last},
                    {"answered", rows}},
               text);
    });
}

} // namespace

void addI2cCommands(CLI::App& app, Context& context) {
    auto* i2c = app.add_subcommand("i2c", "Register access on the module's management bus");
    // Makes the parser insist on one subcommand, so a bare "korvel i2c" is an error and does not
    // end silently without doing anything.
    i2c->require_subcommand(1);
    addRead(i2c, context);
    addWrite(i2c, context);
    addPacket(i2c, context);
    addPullUp(i2c, context);
    addDump(i2c, context);
    addScan(i2c, context);
}

} // namespace Korvel::Cli
