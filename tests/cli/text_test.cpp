// The tool's small text helpers: xxd dumps, number and time parsing, family names.
#include "cli_context.h"
#include "cli_error.h"
#include "command_line.h"
#include "family.h"

#include <gtest/gtest.h>

#include <string>

namespace Korvel::Cli {
namespace {

TEST(HexDump, MatchesXxd) {
    struct Case {
        std::string bytes;
        std::size_t origin;
        const char* xxd; // what `xxd -o origin` prints for the bytes
    };
    // The origin shifts only the offset column: 19 bytes from 0x80 give a full line of 16 at
    // 00000080 and the last three at 00000090. A short line pads its hex part, so the text column
    // stays aligned. The last case needs its explicit length of 7 because the bytes begin with a
    // NUL, and its literal is split because "\x80ABC" would read A, B and C as further hex digits.
    const Case cases[] = {
        {"hello\n", 0, "00000000: 6865 6c6c 6f0a                           hello.\n"},
        {"0123456789abcdefXYZ", 0x80,
         "00000080: 3031 3233 3435 3637 3839 6162 6364 6566  0123456789abcdef\n"
         "00000090: 5859 5a                                  XYZ\n"},
        {std::string("\x00\x01\x7f\x80"
                     "ABC",
                     7),
         0xf0, "000000f0: 0001 7f80 4142 43                        ....ABC\n"},
    };
    for (const Case& c : cases) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(hexDump(data, c.bytes.size(), c.origin), c.xxd);
    }
}

TEST(ParseNumber, AcceptsDecimalHexBinaryWithinRange) {
    EXPECT_EQ(parseByte("0xA0", "ADDR"), 0xA0);
    EXPECT_EQ(parseByte("160", "ADDR"), 160);
    EXPECT_EQ(parseByte("0b101", "ADDR"), 5);
    EXPECT_EQ(parseNumber("65535", "F", 65535), 65535u);
    // 256 and 0x100 are the first values past a byte. "0x" has a prefix without digits, "12a" has
    // a trailing letter, and "0b2" has a digit outside its base.
    for (const char* bad : {"256", "0x100", "-1", "", "0x", "12a", "0b2"}) {
        SCOPED_TRACE(bad);
        try {
            parseByte(bad, "ADDR");
            // Reached only if the parse returns. The failure is not fatal, so the remaining inputs
            // are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const CliError& e) {
            EXPECT_EQ(e.exitStatus(), EXIT_BAD_INPUT);
            EXPECT_NE(std::string(e.what()).find("ADDR must be a number from 0 to 255"),
                      std::string::npos);
        }
    }
}

TEST(ParseAddress, SevenBitBelow0x80AndEvenEightBitAbove) {
    struct Case {
        const char* text;
        // No result can be mistaken for -1, since accepted addresses run from 0x00 to 0xFE.
        int writeAddress; // -1: refused
    };
    // Values below 0x80 are doubled into a write address: 80 is 0x50 and gives 0xA0, and 0x7f
    // gives 0xFE. From 0x80 up the value is kept as typed but must be even, so 0xA1 is refused.
    const Case cases[] = {
        {"0x50", 0xA0}, {"0xA0", 0xA0}, {"80", 0xA0},   {"0x51", 0xA2}, {"0xa2", 0xA2},
        {"0", 0x00},    {"0x7f", 0xFE}, {"0x80", 0x80}, {"0xfe", 0xFE}, {"0xA1", -1},
        {"0xff", -1},   {"0x100", -1},  {"-1", -1},     {"", -1},       {"0x50h", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.writeAddress < 0) {
            try {
                parseAddress(c.text, "ADDR");
                ADD_FAILURE() << "accepted";
            } catch (const CliError& e) {
                EXPECT_NE(std::string(e.what()).find("ADDR must be a 7-bit address"),
                          std::string::npos);
            }
        } else {
            EXPECT_EQ(parseAddress(c.text, "ADDR"), c.writeAddress);
        }
    }
    // Takes the 8-bit write address, not the 7-bit one: 0xA2 halved is 0x51.
    EXPECT_EQ(addressText(0xA2), "0x51 (8-bit 0xa2)");
}

TEST(NearestWord, SuggestsLikelyTyposOnly) {
    const std::vector<std::string> commands = {"list",  "ping", "signal", "level",  "master",
                                               "slave", "i2c",  "module", "monitor"};
    struct Case {
        const char* typed;
        const char* suggestion; // "" for none
    };
    // Edit distance alone does not explain these: "mon" is four edits from "monitor" but three
    // from "ping", so the start of a word counts too. "mo" begins both "module" and "monitor" and
    // gets no suggestion.
    const Case cases[] = {
        {"pnig", "ping"},   {"lsit", "list"},  {"moniter", "monitor"}, {"mo", ""},
        {"mon", "monitor"}, {"sig", "signal"}, {"PING", "ping"},       {"frobnicate", ""},
        {"x", ""},          {"slav", "slave"}, {"modul", "module"},    {"i2d", "i2c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearestWord(c.typed, commands), c.suggestion) << c.typed;
    }
    // Two swapped neighbours count as one edit; plain insertions, deletions and substitutions
    // would need two.
    EXPECT_EQ(editDistance("pnig", "ping"), 1u);
}

TEST(ParseSeconds, UnitsAndRejections) {
    EXPECT_DOUBLE_EQ(parseSeconds("10us", "P"), 10e-6);
    EXPECT_DOUBLE_EQ(parseSeconds("2.5 ms", "P"), 2.5e-3);
    EXPECT_DOUBLE_EQ(parseSeconds("1e-5", "P"), 1e-5);
    EXPECT_DOUBLE_EQ(parseSeconds("100ns", "P"), 100e-9);
    EXPECT_DOUBLE_EQ(parseSeconds("3s", "P"), 3);
    // Zero is refused along with negative values. "nan" compares false with everything, so a check
    // for value <= 0 alone would let it through.
    for (const char* bad : {"", "fast", "10 parsecs", "-1us", "0", "nan"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseSeconds(bad, "P"), CliError);
    }
}

TEST(Families, NamesAndOptionSpellings) {
    EXPECT_EQ(parseFamily("qsfp-dd"), KORVEL_FAMILY_QSFP_DD);
    EXPECT_EQ(parseFamily("SFP-DD"), KORVEL_FAMILY_SFP_DD);
    EXPECT_EQ(parseFamily("osfp"), KORVEL_FAMILY_OSFP);
    // Tests whether a family was found, not which one.
    EXPECT_FALSE(parseFamily("xfp"));
    EXPECT_FALSE(parseFamily(""));
    EXPECT_EQ(familyChoices(), "qsfp, qsfp-dd, sfp, osfp, sfp-dd");
    // The tables the signal commands offer match the driver library's maps in size.
    EXPECT_EQ(familyInfo(KORVEL_FAMILY_QSFP).pinSignals.size(), 5u);
    EXPECT_EQ(familyInfo(KORVEL_FAMILY_SFP).pinSignals.size(), 6u);
    EXPECT_EQ(familyInfo(KORVEL_FAMILY_SFP_DD).pinSignals.size(), 14u);
    EXPECT_EQ(familyInfo(KORVEL_FAMILY_OSFP).pinSignals.size(), 4u);
    EXPECT_EQ(familyInfo(KORVEL_FAMILY_OSFP).modeSignals.size(), 2u);
}

TEST(ParseSignal, ByNameOrIndex) {
    const FamilyInfo& sfp = familyInfo(KORVEL_FAMILY_SFP);
    // A name and an index both yield the position in the family's signal table.
    EXPECT_EQ(parseSignal("tx_disable", sfp.pinSignals, sfp), 1);
    EXPECT_EQ(parseSignal("4", sfp.pinSignals, sfp), 4);
    try {
        parseSignal("LPMode", sfp.pinSignals, sfp);
        ADD_FAILURE() << "accepted";
    } catch (const CliError& e) {
        EXPECT_NE(std::string(e.what()).find("SIGNAL must be a signal of SFP"), std::string::npos);
    }
}

} // namespace
} // namespace Korvel::Cli
