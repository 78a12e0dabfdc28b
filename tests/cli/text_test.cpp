// The tool's small text helpers: xxd dumps, number and time parsing, family names.
#include "cli_context.h"
#include "cli_error.h"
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
    for (const char* bad : {"256", "0x100", "-1", "", "0x", "12a", "0b2"}) {
        SCOPED_TRACE(bad);
        try {
            parseByte(bad, "ADDR");
            ADD_FAILURE() << "accepted";
        } catch (const CliError& e) {
            EXPECT_EQ(e.exitStatus(), EXIT_BAD_INPUT);
            EXPECT_NE(std::string(e.what()).find("ADDR must be a number from 0 to 255"),
                      std::string::npos);
        }
    }
}

TEST(ParseSeconds, UnitsAndRejections) {
    EXPECT_DOUBLE_EQ(parseSeconds("10us", "P"), 10e-6);
    EXPECT_DOUBLE_EQ(parseSeconds("2.5 ms", "P"), 2.5e-3);
    EXPECT_DOUBLE_EQ(parseSeconds("1e-5", "P"), 1e-5);
    EXPECT_DOUBLE_EQ(parseSeconds("100ns", "P"), 100e-9);
    EXPECT_DOUBLE_EQ(parseSeconds("3s", "P"), 3);
    for (const char* bad : {"", "fast", "10 parsecs", "-1us", "0", "nan"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseSeconds(bad, "P"), CliError);
    }
}

TEST(Families, NamesAndOptionSpellings) {
    EXPECT_EQ(parseFamily("qsfp-dd"), KORVEL_FAMILY_QSFP_DD);
    EXPECT_EQ(parseFamily("SFP-DD"), KORVEL_FAMILY_SFP_DD);
    EXPECT_EQ(parseFamily("osfp"), KORVEL_FAMILY_OSFP);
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
    EXPECT_EQ(parseSignal("tx_disable", sfp.pinSignals, sfp), 1);
    EXPECT_EQ(parseSignal("4", sfp.pinSignals, sfp), 4);
    try {
        parseSignal("LPMode", sfp.pinSignals, sfp);
        ADD_FAILURE() << "accepted";
    } catch (const CliError& e) {
        EXPECT_NE(std::string(e.what()).find("SFP has no signal 'LPMode'"), std::string::npos);
    }
}

} // namespace
} // namespace Korvel::Cli
