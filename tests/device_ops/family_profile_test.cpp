// Every map of every family against the tables written out in expected_maps.h, for all 256
// host indices.
#include "device_ops/expected_maps.h"
#include "device_ops/recording_layer.h"
#include "protocol/family_profile.h"

#include <gtest/gtest.h>

namespace Korvel::Testing {
namespace {

// Compares each family's profile with independent expectations in three ways: an exhaustive sweep
// over the index range, a table of capabilities and identifiers, and a few boundary values written
// as literals. The sweep and the table use non-fatal checks, so one run reports all mismatches,
// and the scoped traces say which family and index they belong to. The literals do not go through
// the expected maps, so they still hold the profile in place if a map and its expectation are
// changed together.
TEST(FamilyProfile, EveryMapMatchesForEveryIndex) {
    for (FamilyType f : kAllFamilies) {
        const FamilyProfile& p = profileOf(f);
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(p.type, f);
        // The counter is wider than the index type on purpose: a std::uint8_t would wrap from 255
        // to 0 and the loop would not end.
        for (unsigned i = 0; i < 256; ++i) {
            SCOPED_TRACE(i);
            const auto index = static_cast<std::uint8_t>(i);
            EXPECT_EQ(p.ModeSignalMap(index), orNoSignal(expectedMode(f, i)));
            EXPECT_EQ(p.PinSignalMap(index), orNoSignal(expectedPin(f, i)));
            // find exposes a missing entry as nullopt, so this compares optionals directly,
            // without the fallback to 255.
            EXPECT_EQ(p.AnalogueSignalMap.find(index), expectedAnalogue(f, i));
            EXPECT_EQ(busLineCode(p, index), expectedBusLine(f, i));
            // OSFP is skipped here; its expectation is nullopt throughout.
            if (p.offersPullUpMeasurement) {
                EXPECT_EQ(pullUpCode(p, index), orNoSignal(expectedPullUp(f, i)));
            }
            const auto vcc = expectedVccFetchCode(f, i);
            EXPECT_EQ(i < p.vccChannelCount, vcc.has_value());
            // The channel map is indexed only where a code is expected, which keeps the sweep to
            // 255 from reading beyond the channels.
            if (vcc) {
                EXPECT_EQ(p.VccChannelMap[i], *vcc);
            }
        }
    }
}

TEST(FamilyProfile, WhatEachFamilyOffers) {
    struct Row {
        FamilyType family;
        // The five flags are filled by position in the rows below, so their order here must match.
        bool sigMonitor, pullUp, analogue, repeatsParameter, bank;
        std::optional<std::uint8_t> vccStartByte;
        std::uint16_t productId;
    };
    const Row rows[] = {
        {FamilyType::QSFP, true, true, false, true, false, std::nullopt, 0x00B2},
        {FamilyType::QSFP_DD, true, true, false, false, false, std::nullopt, 0x466D},
        {FamilyType::SFP, true, true, false, false, true, std::nullopt, 0x466F},
        {FamilyType::OSFP, false, false, true, false, false, std::uint8_t{5}, 0x466E},
        {FamilyType::SFP_DD, true, true, false, false, false, std::nullopt, 0x4670},
    };
    for (const Row& r : rows) {
        const FamilyProfile& p = profileOf(r.family);
        SCOPED_TRACE(familyName(r.family));
        EXPECT_EQ(p.offersSigMonitor, r.sigMonitor);
        EXPECT_EQ(p.offersPullUpMeasurement, r.pullUp);
        EXPECT_EQ(p.offersAnalogueMonitor, r.analogue);
        EXPECT_EQ(p.slaveConfigRepeatsParameter, r.repeatsParameter);
        EXPECT_EQ(p.eepromBanks > 0, r.bank);
        EXPECT_EQ(p.vccStartChannelByte, r.vccStartByte);
        EXPECT_EQ(p.productId, r.productId);
        char filter[32];
        // The id is padded to four lowercase hex digits, so 0x00B2 becomes vid_04d8&pid_00b2; a
        // 16-bit id cannot need more, and the text fits the buffer.
        std::snprintf(filter, sizeof filter, "vid_04d8&pid_%04x", r.productId);
        EXPECT_STREQ(p.vidPid, filter);
    }
}

// The edge cases worth pinning by name.
TEST(FamilyProfile, NamedEdgeCases) {
    const auto& osfp = profileOf(FamilyType::OSFP);
    EXPECT_EQ(osfp.ModeSignalMap(0), 12);
    EXPECT_EQ(osfp.ModeSignalMap(1), 10);
    EXPECT_EQ(osfp.ModeSignalMap(2), NO_SIGNAL_CODE);
    // Index 13 is the last SFP_DD entry, 13 + 7 = 20, and 14 is the first to fall back.
    EXPECT_EQ(profileOf(FamilyType::SFP_DD).PinSignalMap(13), 20);
    EXPECT_EQ(profileOf(FamilyType::SFP_DD).PinSignalMap(14), NO_SIGNAL_CODE);
    EXPECT_EQ(pullUpCode(profileOf(FamilyType::SFP), 1), 10);
    EXPECT_FALSE(osfp.AnalogueSignalMap.find(4).has_value());
    EXPECT_EQ(osfp.AnalogueSignalMap.find(3), std::optional<SignalCode>(9));
}

} // namespace
} // namespace Korvel::Testing
