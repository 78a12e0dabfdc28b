// The sideband pins of each form factor and how the module reacts to them.
#include "module_helpers.h"

#include <gtest/gtest.h>

namespace Korvel::Sim::Testing {
namespace {

using Module::kModeInput;
using Module::kModeOutput;

// A whole transaction, STOP included, that writes only the offset 0: it stores no data, but the
// module's read pointer moves to 0. Only the address acknowledge counts.
bool answers(ModuleSlot& m) {
    const std::uint8_t offset = 0;
    return m.masterWrite(0xA0, &offset, 1, true, true).addressAcked;
}

// Takes bits 3 to 1 of lower byte 3, which can be read whatever page is selected: 0x07 gives 3,
// ModuleReady, and 0x02 gives 1, ModuleLowPwr. The result has this meaning for the CMIS families
// only.
std::uint8_t moduleState(ModuleSlot& m) {
    return (readByte(m, 0xA0, 3) >> 1) & 7;
}

TEST(ModuleSignals, NamesFollowTheHostIndicesOfEachPinMap) {
    // Rows are indexed by the numeric value of FamilyType and the names within a row by host
    // index, so reordering either one breaks the match.
    const std::vector<std::vector<std::string_view>> names = {
        {"ModSelL", "ResetL", "LPMode", "ModPrsL", "IntL"},
        {"ModSelL", "ResetL", "LPMode", "ModPrsL", "IntL"},
        {"TX_Fault", "TX_Disable", "MOD_ABS", "RS0", "RX_LOS", "RS1"},
        {"INT", "RSTn", "PRSn", "LPWn"},
        {"TxFault0", "TxDisable0", "ModPrsL", "RS0", "RxLOS0", "RS1", "IntL", "TxFault1",
         "TxDisable1", "RxLOS1", "LPMode", "ResetL", "ePPS", "Reserved"},
    };
    for (const FamilyProfile& profile : kFamilies) {
        const auto& expected = names[static_cast<std::size_t>(profile.type)];
        const auto pins = Module::signalPins(profile.type);
        // ASSERT and not EXPECT: the loop below indexes expected up to the number of pins and
        // would run past the end of a shorter row.
        ASSERT_EQ(pins.size(), expected.size()) << profile.name;
        for (std::uint8_t i = 0; i < pins.size(); ++i) {
            EXPECT_EQ(pins[i].code, profile.PinSignalMap(i)) << profile.name << " index " << +i;
            EXPECT_EQ(pins[i].name, expected[i]) << profile.name << " index " << +i;
        }
        EXPECT_EQ(Module::signalName(profile.type, profile.BusLineMap[0]), "SCL");
        EXPECT_EQ(Module::signalName(profile.type, profile.BusLineMap[1]), "SDA");
    }
}

TEST(ModuleSignals, PresenceIsDrivenByTheModuleAndPullUpsArePlausible) {
    struct Case {
        FamilyType family;
        std::uint8_t presence; // reads 0: the module is there
    };
    for (const Case c :
         {Case{FamilyType::QSFP, 11}, Case{FamilyType::QSFP_DD, 11}, Case{FamilyType::SFP, 9},
          Case{FamilyType::SFP_DD, 9}, Case{FamilyType::OSFP, 12}}) {
        auto m = makeVirtualModule(c.family);
        const FamilyProfile& profile = profileOf(c.family);
        EXPECT_EQ(m->readSignal(c.presence), 0) << profile.name;
        m->driveSignal(c.presence, 1);
        m->setSignalMode(c.presence, kModeOutput);
        EXPECT_EQ(m->readSignal(c.presence), 0) << profile.name << ": grounded in the module";
        for (std::uint8_t line : profile.BusLineMap) {
            EXPECT_GT(m->pullUpReading(line), 4000) << profile.name;
            EXPECT_LT(m->pullUpReading(line), 5500) << profile.name;
        }
        if (profile.offersPullUpMeasurement) {
            // Every pin the pull-up map names has its resistor, in the usual range.
            for (std::uint8_t i = 0; i < 4; ++i) {
                const std::uint8_t code = profile.PullUpSignalMap[i];
                // Unused entries of the map hold this sentinel, for which the check after the loop
                // expects a reading of 0.
                if (code == NO_SIGNAL_CODE) {
                    continue;
                }
                const std::uint16_t ohms = m->pullUpReading(code);
                EXPECT_TRUE(ohms == 0 || (ohms >= 4000 && ohms <= 12000))
                    << profile.name << " code " << +code << ": " << ohms;
            }
        }
        EXPECT_EQ(m->pullUpReading(NO_SIGNAL_CODE), 0);
    }
}

struct ResetCase {
    FamilyType family;
    std::uint8_t resetCode;
};

TEST(ModuleSignals, HeldInResetTheModuleDoesNotAnswerAndComesBackFresh) {
    for (const ResetCase c : {ResetCase{FamilyType::QSFP, 9}, ResetCase{FamilyType::QSFP_DD, 9},
                              ResetCase{FamilyType::SFP_DD, 18}, ResetCase{FamilyType::OSFP, 11}}) {
        SCOPED_TRACE(std::string(profileOf(c.family).name));
        auto m = makeVirtualModule(c.family);
        // Page 03h is selected so that the reset has something to undo; a module still on page 00h
        // would pass the last check without having been reset.
        selectPage(*m, 3);
        ASSERT_EQ(readByte(*m, 0xA0, 127), 3);
        m->driveSignal(c.resetCode, 0);
        EXPECT_FALSE(answers(*m));
        std::uint8_t b = 0xEE;
        EXPECT_EQ(m->masterRead(0xA0, &b, 1, true, true).bytesTransferred, 0u);
        m->driveSignal(c.resetCode, 1);
        EXPECT_TRUE(answers(*m));
        EXPECT_EQ(readByte(*m, 0xA0, 127), 0) << "page select back to 00h";
    }
}

TEST(ModuleSignals, DeselectedQsfpIgnoresTheBus) {
    for (FamilyType family : {FamilyType::QSFP, FamilyType::QSFP_DD}) {
        auto m = makeVirtualModule(family);
        m->driveSignal(8, 1); // ModSelL high
        EXPECT_FALSE(answers(*m));
        m->setSignalMode(8, kModeInput); // left to the module's pull-up: still deselected
        EXPECT_FALSE(answers(*m));
        // As an input the pin rests high on the pull-up, so selecting the module again takes
        // output mode as well as a low level.
        m->setSignalMode(8, kModeOutput);
        m->driveSignal(8, 0);
        EXPECT_TRUE(answers(*m));
    }
}

TEST(ModuleSignals, LowPowerShowsInTheCmisStateByteAndRaisesAnInterrupt) {
    struct Case {
        FamilyType family;
        std::uint8_t lowPowerCode;
        // LPMode is active high and takes 1, while the OSFP's LPWn is active low and takes 0. The
        // test releases the request by flipping this value with ^ 1.
        std::uint8_t lowPowerLevel; // drive that requests low power
        std::uint8_t interruptCode;
        // IntL is active low and reads 0 while asserted; the OSFP's INT is active high and reads
        // 1.
        std::uint8_t interruptAsserted; // what readSignal gives while it is asserted
    };
    const Case cases[] = {
        {FamilyType::QSFP_DD, 10, 1, 12, 0},
        {FamilyType::SFP_DD, 17, 1, 13, 0},
        {FamilyType::OSFP, 13, 0, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(profileOf(c.family).name));
        auto m = makeVirtualModule(c.family);
        EXPECT_EQ(moduleState(*m), 3);
        EXPECT_NE(m->readSignal(c.interruptCode), c.interruptAsserted);
        m->driveSignal(c.lowPowerCode, c.lowPowerLevel);
        EXPECT_EQ(moduleState(*m), 1) << "ModuleLowPwr";
        EXPECT_EQ(m->readSignal(c.interruptCode), c.interruptAsserted) << "state changed";
        // Byte 3 has to be read before byte 8, because reading byte 8 clears the flag and releases
        // the interrupt. Bit 0 of byte 3 is active low, so 0 means asserted.
        EXPECT_EQ(readByte(*m, 0xA0, 3) & 1, 0) << "byte 3 shows the interrupt";
        EXPECT_EQ(readByte(*m, 0xA0, 8) & 1, 1) << "latched state-changed flag";
        EXPECT_EQ(readByte(*m, 0xA0, 8) & 1, 0) << "cleared by the read";
        EXPECT_NE(m->readSignal(c.interruptCode), c.interruptAsserted);
        // The data path goes down with the module.
        selectPage(*m, 0x11);
        // The low nibble of byte 128 is the state of the first lane.
        EXPECT_EQ(readByte(*m, 0xA0, 128) & 0x0F, 1) << "DPDeactivated";
        EXPECT_EQ(be16(readAt(*m, 0xA0, 154, 2), 0), 0) << "no light out";
        m->driveSignal(c.lowPowerCode, c.lowPowerLevel ^ 1);
        EXPECT_EQ(moduleState(*m), 3);
        // The host may also ask by software, and stop the pin from counting.
        writeAt(*m, 0xA0, 26, {0x10});
        // Bit 4 of byte 26 is the software request. The pin has been released by now, so only this
        // bit can have brought the module down.
        EXPECT_EQ(moduleState(*m), 1);
        writeAt(*m, 0xA0, 26, {0x00});
        // Byte 26 is now 0, including bit 6, which lets the pin count, so the same drive that
        // lowered the power above has no effect.
        m->driveSignal(c.lowPowerCode, c.lowPowerLevel);
        EXPECT_EQ(moduleState(*m), 3) << "LowPwrAllowRequestHW cleared";
    }
}

TEST(ModuleSignals, SfpTxDisableAndRateSelectShowInTheStatusByte) {
    auto m = makeVirtualModule(FamilyType::SFP);
    EXPECT_EQ(m->readSignal(7), 0) << "TX_Fault low: no fault";
    EXPECT_EQ(m->readSignal(11), 0) << "RX_LOS low: light arrives";
    EXPECT_EQ(readByte(*m, 0xA2, 110), 0x00);
    m->driveSignal(8, 1);  // TX_Disable
    m->driveSignal(10, 1); // RS0
    m->driveSignal(12, 1); // RS1
    // TX_Disable shows as 0x80, RS1 as 0x20 and RS0 as 0x10, together 0xB0. The soft control bits
    // 6 and 3 stay 0, since nothing was written to them.
    EXPECT_EQ(readByte(*m, 0xA2, 110), 0x80 | 0x20 | 0x10);
    // The four bytes from 100 hold two words: bias at index 0 and TX power at index 2.
    EXPECT_EQ(be16(readAt(*m, 0xA2, 100, 4), 0), 0) << "no bias";
    EXPECT_EQ(be16(readAt(*m, 0xA2, 100, 4), 2), 0) << "no TX power";
    // Left undriven, TX_Disable is pulled up in the module and RS0 down.
    m->setSignalMode(8, kModeInput);
    // RS0 was last driven to 1, so the 0 read below shows that the drive level does not count
    // while the pin is an input.
    m->setSignalMode(10, kModeInput);
    EXPECT_EQ(m->readSignal(8), 1);
    EXPECT_EQ(m->readSignal(10), 0);
}

TEST(ModuleSignals, QsfpLowPowerDarkensTheLasersUnlessOverridden) {
    auto m = makeVirtualModule(FamilyType::QSFP);
    EXPECT_NE(be16(readAt(*m, 0xA0, 50, 2), 0), 0);
    m->driveSignal(10, 1); // LPMode
    EXPECT_EQ(be16(readAt(*m, 0xA0, 50, 2), 0), 0);
    // LPMode stays high, so the light that returns is due to this byte alone: bit 0 lets software
    // decide, and bit 1, left at 0, asks for high power.
    writeAt(*m, 0xA0, 93, {0x01}); // Power_override, Power_set 0: high power
    EXPECT_NE(be16(readAt(*m, 0xA0, 50, 2), 0), 0);
}

TEST(ModuleSignals, OsfpAnalogueLinesShowTheirVoltageZones) {
    auto m = makeVirtualModule(FamilyType::OSFP);
    // Gives the mean of 50 samples in millivolts, which evens out ripple and noise. The codes 6 to
    // 9 passed to it name analogue lines, while the codes 10 to 13 used with driveSignal and
    // readSignal name the logical signals carried on them.
    auto level = [&](std::uint8_t code) {
        std::uint16_t words[50];
        m->renderAnalogueTrace(code, words, 50);
        unsigned total = 0;
        for (std::uint16_t w : words) {
            total += w;
        }
        return total / 50.0;
    };
    // Normal: INT/RSTn near 2.7 V (no interrupt, out of reset), LPWn/PRSn about 2.3 V
    // (present, high power); the host's drives sit at 3.3 V behind their resistors.
    EXPECT_NEAR(level(6), 2721, 15);
    EXPECT_NEAR(level(7), 3300, 15);
    EXPECT_NEAR(level(8), 2269, 15);
    EXPECT_NEAR(level(9), 3300, 15);
    EXPECT_EQ(m->readSignal(11), 1);
    EXPECT_EQ(m->readSignal(12), 0) << "PRSn: present";
    m->driveSignal(13, 0); // LPWn: low power
    EXPECT_LT(level(8), 50);
    // The state change asserts INT: the module's extra load pulls INT/RSTn into its mid zone.
    EXPECT_NEAR(level(6), 1490, 30);
    EXPECT_EQ(m->readSignal(10), 1);
    m->driveSignal(11, 0); // RSTn
    // A low RSTn takes the shared line to nearly 0 V even though the interrupt was asserted just
    // before.
    EXPECT_LT(level(6), 50);
    EXPECT_EQ(m->readSignal(11), 0);
    EXPECT_FALSE(answers(*m));
    // A line the host stops driving is pulled low by the module: held in reset.
    m->driveSignal(11, 1);
    EXPECT_TRUE(answers(*m));
    // Code 10 is the interrupt, yet changing its mode puts the module in reset, because INT and
    // RSTn share one line.
    m->setSignalMode(10, kModeInput);
    EXPECT_FALSE(answers(*m));
}

} // namespace
} // namespace Korvel::Sim::Testing
