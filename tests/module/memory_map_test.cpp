// The memory maps of the virtual modules, read the way host code reads a real module.
#include "module_helpers.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace Korvel::Sim::Testing {
namespace {

// Fixed-width text fields are padded with spaces on the right, so a 16-byte field holding
// KORVEL-SIM and six spaces comes back as ten characters. The caller keeps at + n within the view.
std::string text(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    std::string s(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + n));
    // For a field of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // result is an empty string.
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Both ends are inclusive, hence last + 1 for the end iterator. The 0u start value makes the
// addition run in unsigned int, and only the final total is cut to its low byte.
std::uint8_t sum(const std::vector<std::uint8_t>& b, std::size_t first, std::size_t last) {
    return static_cast<std::uint8_t>(
        std::accumulate(b.begin() + static_cast<std::ptrdiff_t>(first),
                        b.begin() + static_cast<std::ptrdiff_t>(last + 1), 0u) &
        0xFF);
}

// A whole 256-byte view: lower half and the selected upper page, read in one go.
std::vector<std::uint8_t> image(ModuleSlot& m, std::uint8_t address) {
    // Starting at offset 0, the 256 bytes end exactly at 255, so the families' different wrap
    // rules cannot affect the view. The page selected before the call stays selected.
    return readAt(m, address, 0, 256);
}

struct Identity {
    FamilyType family;
    std::uint8_t identifier;
    std::size_t vendorAt; // in the 256-byte view with page 00h selected
    std::size_t partAt;
    const char* part;
    // Checksums: the byte at `at` is the low byte of the sum first..last.
    struct Sum {
        // The range is inclusive and leaves out the checksum byte itself: {63, 0, 62} compares
        // byte 63 with the sum of the 63 bytes before it.
        std::size_t at, first, last;
    };
    std::vector<Sum> sums;
};

// The QSFP row is the SFP layout moved up by 128, into the upper page: 20 to 148, 40 to 168, 63 to
// 191, 95 to 223. The last three families share one layout and differ in identifier and part
// number.
const Identity kIdentities[] = {
    {FamilyType::SFP, 0x03, 20, 40, "KSIM-SFP-10G-SR", {{63, 0, 62}, {95, 64, 94}}},
    {FamilyType::QSFP, 0x11, 148, 168, "KSIM-QSFP28-SR4", {{191, 128, 190}, {223, 192, 222}}},
    {FamilyType::QSFP_DD, 0x18, 129, 148, "KSIM-QDD400-DR4", {{222, 128, 221}}},
    {FamilyType::OSFP, 0x19, 129, 148, "KSIM-OSFP400-DR4", {{222, 128, 221}}},
    {FamilyType::SFP_DD, 0x1A, 129, 148, "KSIM-SFPDD100SR2", {{222, 128, 221}}},
};

TEST(ModuleMemory, EveryFamilyIdentifiesItselfWithCorrectChecksums) {
    for (const Identity& c : kIdentities) {
        SCOPED_TRACE(std::string(profileOf(c.family).name));
        auto m = makeVirtualModule(c.family);
        // No page is selected first, so the offsets from 128 up rely on a new module starting on
        // page 00h.
        const auto b = image(*m, 0xA0);
        EXPECT_EQ(b[0], c.identifier);
        EXPECT_EQ(text(b, c.vendorAt, 16), "KORVEL-SIM");
        EXPECT_EQ(text(b, c.partAt, 16), c.part);
        for (const auto& s : c.sums) {
            EXPECT_EQ(b[s.at], sum(b, s.first, s.last)) << "checksum at " << s.at;
            // An all-zero memory would pass the comparison above, since 0 equals a sum of zeros; a
            // non-zero checksum rules that out.
            EXPECT_NE(b[s.at], 0) << "a checksum over real data";
        }
        if (c.family != FamilyType::SFP) {
            EXPECT_EQ(b[128], c.identifier) << "upper page 00h repeats the identifier";
        }
    }
}

TEST(ModuleMemory, SfpDiagnosticsPageHasThresholdsMonitorsAndItsChecksum) {
    auto m = makeVirtualModule(FamilyType::SFP);
    m->advanceTime(12'345);
    // One read supplies the checksum, the monitors and their limits, so the checks on them look at
    // the same moment.
    const auto a2 = image(*m, 0xA2);
    EXPECT_EQ(a2[95], sum(a2, 0, 94)) << "CC_DMI";
    // Temperature is signed, in 1/256 degree C; without the cast, 0xFF00 would come out as 255 and
    // not as -1.
    const double temperature = static_cast<std::int16_t>(be16(a2, 96)) / 256.0;
    // The raw units are 100 uV, 2 uA and 0.1 uW, scaled here to V, mA and mW: 32900 gives 3.29 V,
    // 3250 gives 6.5 mA and 8000 gives 0.8 mW.
    const double volts = be16(a2, 98) * 100e-6;
    const double bias = be16(a2, 100) * 2e-3;
    const double tx = be16(a2, 102) * 1e-4;
    const double rx = be16(a2, 104) * 1e-4;
    EXPECT_GT(temperature, 30);
    EXPECT_LT(temperature, 50);
    EXPECT_NEAR(volts, 3.29, 0.02);
    EXPECT_NEAR(bias, 6.5, 0.2);
    EXPECT_NEAR(tx, 0.8, 0.05);
    EXPECT_NEAR(rx, 0.62, 0.05);
    // Every monitor lies between its low and high warning, so no flag is raised.
    const std::size_t limits[] = {0, 8, 16, 24, 32};
    // values[i] belongs to limits[i], the start of an 8-byte threshold block with the high warning
    // at +4 and the low warning at +6. For the supply voltage, whose block starts at 8, those are
    // the words at 12 and 14.
    const std::uint16_t values[] = {be16(a2, 96), be16(a2, 98), be16(a2, 100), be16(a2, 102),
                                    be16(a2, 104)};
    // Temperature, index 0, stays out because be16 is unsigned: a limit of -5 degrees C, 0xFB00,
    // would compare as 64256.
    for (int i = 1; i < 5; ++i) {
        EXPECT_LT(values[i], be16(a2, limits[i] + 4));
        EXPECT_GT(values[i], be16(a2, limits[i] + 6));
    }
    EXPECT_EQ(a2[112] | a2[113] | a2[116] | a2[117], 0);
    // A0h byte 92 promises what A2h delivers.
    EXPECT_EQ(readByte(*m, 0xA0, 92) & 0x60, 0x60);
}

TEST(ModuleMemory, LiveMonitorsFollowTheClock) {
    for (FamilyType family : {FamilyType::SFP, FamilyType::QSFP, FamilyType::OSFP}) {
        auto m = makeVirtualModule(family);
        const std::uint8_t address = family == FamilyType::SFP ? 0xA2 : 0xA0;
        const std::uint8_t at = family == FamilyType::SFP    ? 96
                                : family == FamilyType::QSFP ? 22
                                                             : 14;
        m->advanceTime(0);
        const auto before = readAt(*m, address, at, 2);
        m->advanceTime(20'000);
        const auto after = readAt(*m, address, at, 2);
        EXPECT_NE(before, after) << profileOf(family).name;
    }
}

TEST(ModuleMemory, PointerWrapsByEachStandardsRule) {
    struct Case {
        FamilyType family;
        std::uint8_t address;
        std::uint8_t from;
        std::vector<std::uint8_t> offsets; // where each byte read comes from
    };
    // A flat SFF-8472 memory wraps to 0; paged memories stay on their upper page.
    const Case cases[] = {
        {FamilyType::SFP, 0xA0, 254, {254, 255, 0, 1}},
        {FamilyType::QSFP, 0xA0, 254, {254, 255, 128, 129}},
        {FamilyType::QSFP_DD, 0xA0, 254, {254, 255, 128, 129}},
        {FamilyType::SFP_DD, 0xA0, 125, {125, 126, 127, 128, 129}},
    };
    // The expected bytes are looked up in a full view of the same module, and the clock is not
    // advanced between the two reads. The SFP-DD case does not wrap: it runs from the lower half
    // through 127 into the upper page.
    for (const Case& c : cases) {
        auto m = makeVirtualModule(c.family);
        const auto whole = image(*m, c.address);
        const auto got = readAt(*m, c.address, c.from, c.offsets.size());
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(got[i], whole[c.offsets[i]])
                << profileOf(c.family).name << " byte " << i << " of a read from " << +c.from;
        }
    }
}

TEST(ModuleMemory, ReadOnlyBytesIgnoreWritesAndWritableOnesKeepThem) {
    struct Case {
        FamilyType family;
        std::uint8_t address;
        std::uint8_t page; // selected first (paged memories)
        std::uint8_t offset;
        bool writable;
    };
    const Case cases[] = {
        {FamilyType::SFP, 0xA0, 0, 20, false},        // vendor name
        {FamilyType::SFP, 0xA0, 0, 0, false},         // identifier
        {FamilyType::SFP, 0xA2, 0, 96, false},        // temperature monitor
        {FamilyType::SFP, 0xA2, 0, 130, true},        // user EEPROM
        {FamilyType::QSFP, 0xA0, 0, 148, false},      // upper page 00h vendor name
        {FamilyType::QSFP, 0xA0, 3, 128, false},      // thresholds
        {FamilyType::QSFP, 0xA0, 2, 200, true},       // user EEPROM page
        {FamilyType::QSFP, 0xA0, 0, 98, true},        // CDR control
        {FamilyType::QSFP_DD, 0xA0, 0, 1, false},     // revision
        {FamilyType::OSFP, 0xA0, 0, 130, false},      // vendor name
        {FamilyType::OSFP, 0xA0, 3, 140, true},       // user EEPROM page
        {FamilyType::SFP_DD, 0xA0, 0x11, 128, false}, // lane status
        {FamilyType::SFP_DD, 0xA0, 0x10, 140, true},  // lane controls
    };
    for (const Case& c : cases) {
        // A new module for each case keeps an earlier write or page select from affecting the next
        // one.
        auto m = makeVirtualModule(c.family);
        if (c.family != FamilyType::SFP) {
            selectPage(*m, c.page);
        }
        const std::uint8_t before = readByte(*m, c.address, c.offset);
        // XOR with 0x5A flips four bits whatever the byte holds, so value always differs from
        // before and a kept write can be told from an ignored one: 0x00 gives 0x5A, and 0x5A gives
        // 0x00.
        const std::uint8_t value = static_cast<std::uint8_t>(before ^ 0x5A);
        const MasterResult r = writeAt(*m, c.address, c.offset, {value});
        EXPECT_TRUE(r.addressAcked) << "real modules acknowledge writes they ignore";
        EXPECT_EQ(readByte(*m, c.address, c.offset), c.writable ? value : before)
            << profileOf(c.family).name << " page " << +c.page << " byte " << +c.offset;
    }
}

TEST(ModuleMemory, PartlyWritableByteKeepsItsStatusBits) {
    auto m = makeVirtualModule(FamilyType::SFP);
    writeAt(*m, 0xA2, 110, {0xFF});
    // Soft TX disable and soft RS0 take the write; the state bits report the pins; and with
    // the transmitter now disabled, the state bit 7 stays the pin's (low).
    EXPECT_EQ(readByte(*m, 0xA2, 110) & 0x48, 0x48);
    EXPECT_EQ(readByte(*m, 0xA2, 110) & 0x80, 0x00);
    EXPECT_EQ(be16(readAt(*m, 0xA2, 102, 2), 0), 0) << "soft TX disable darkens the laser";
}

TEST(ModuleMemory, PageSelectTakesEffectAndRefusesPagesTheModuleLacks) {
    auto m = makeVirtualModule(FamilyType::QSFP);
    selectPage(*m, 3);
    EXPECT_EQ(readByte(*m, 0xA0, 127), 3);
    // The threshold is in 1/256 degree steps: 75 * 256 = 19200, the bytes 0x4B 0x00.
    EXPECT_EQ(be16(readAt(*m, 0xA0, 128, 2), 0), 75 * 256) << "temperature high alarm";
    writeAt(*m, 0xA0, 127, {0x42});
    EXPECT_EQ(readByte(*m, 0xA0, 127), 3) << "an unsupported page is not selected";
    selectPage(*m, 0);
    EXPECT_EQ(readByte(*m, 0xA0, 128), 0x11);
}

TEST(ModuleMemory, CmisBankSelectsTheBankedPagesOnly) {
    auto m = makeVirtualModule(FamilyType::QSFP_DD);
    selectPage(*m, 0x11, 0);
    const auto bank0 = readAt(*m, 0xA0, 128, 4);
    // Each nibble is one lane's state, so four bytes hold eight lanes; 4 is an activated data path
    // and 1, which bank 1 gives below, a deactivated one.
    EXPECT_EQ(bank0, (std::vector<std::uint8_t>{0x44, 0x44, 0x44, 0x44}))
        << "eight lanes, data path activated";
    selectPage(*m, 0x11, 1);
    EXPECT_EQ(readByte(*m, 0xA0, 126), 1);
    EXPECT_EQ(readAt(*m, 0xA0, 128, 4), (std::vector<std::uint8_t>{0x11, 0x11, 0x11, 0x11}));
    // Pages below 10h are the same in every bank.
    selectPage(*m, 0x00, 1);
    EXPECT_EQ(readByte(*m, 0xA0, 128), 0x18);
    // Only byte 126 is written. Banks 0 and 1 exist, so 2 is refused and bank 1 stays selected.
    writeAt(*m, 0xA0, 126, {2});
    EXPECT_EQ(readByte(*m, 0xA0, 126), 1) << "the module has two banks";
}

TEST(ModuleMemory, CmisLaneMonitorsAndModuleStateOfEveryFormFactor) {
    struct Case {
        FamilyType family;
        unsigned lanes;
    };
    for (const Case c :
         {Case{FamilyType::QSFP_DD, 8}, Case{FamilyType::OSFP, 8}, Case{FamilyType::SFP_DD, 2}}) {
        auto m = makeVirtualModule(c.family);
        EXPECT_EQ(readByte(*m, 0xA0, 1), 0x50) << "CMIS 5.0";
        // The state sits in bits 3 to 1; the shift drops bit 0, which belongs to the interrupt.
        EXPECT_EQ((readByte(*m, 0xA0, 3) >> 1) & 7, 3) << "ModuleReady";
        selectPage(*m, 0x11);
        const auto p = readAt(*m, 0xA0, 128, 128);
        // All eight lane slots are checked on each form factor, so SFP-DD must give zero for lanes
        // 2 to 7.
        for (unsigned lane = 0; lane < 8; ++lane) {
            const bool present = lane < c.lanes;
            // p starts at byte 128 and each lane takes two bytes: lane 3 has its TX power at 26 +
            // 6 = 32, which is byte 160, its bias at byte 176 and its RX power at byte 192.
            const std::size_t at = 154 - 128 + 2 * lane;
            EXPECT_EQ(be16(p, at) != 0, present) << "TX power of lane " << lane;
            EXPECT_EQ(be16(p, at + 16) != 0, present) << "bias of lane " << lane;
            EXPECT_EQ(be16(p, at + 32) != 0, present) << "RX power of lane " << lane;
        }
        // One bit per lane: 8 lanes give 0xFF and 2 lanes give 0x03, so the bits of absent lanes
        // must be 0.
        EXPECT_EQ(p[133 - 128], (1u << c.lanes) - 1) << "TX outputs valid";
    }
}

TEST(ModuleMemory, OnlyTheStandardsAddressesAnswer) {
    struct Case {
        FamilyType family;
        std::uint8_t address;
        bool acked;
    };
    const Case cases[] = {
        {FamilyType::SFP, 0xA0, true},   {FamilyType::SFP, 0xA2, true},
        {FamilyType::SFP, 0xA4, false},  {FamilyType::QSFP, 0xA0, true},
        {FamilyType::QSFP, 0xA2, false}, {FamilyType::OSFP, 0xA0, true},
        {FamilyType::OSFP, 0x50, false}, {FamilyType::SFP_DD, 0xB0, false},
    };
    for (const Case& c : cases) {
        auto m = makeVirtualModule(c.family);
        std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        const std::uint8_t offset = 0;
        const MasterResult w = m->masterWrite(c.address, &offset, 1, true, false);
        const MasterResult r = m->masterRead(c.address, buffer, 4, true, true);
        EXPECT_EQ(w.addressAcked, c.acked);
        EXPECT_EQ(r.addressAcked, c.acked);
        EXPECT_EQ(r.bytesTransferred, c.acked ? 4u : 0u);
        if (!c.acked) {
            EXPECT_EQ(buffer[0], 0xEE) << "nothing read from an absent device";
        }
    }
}

TEST(ModuleMemory, ChainedWritesContinueOneTransaction) {
    // A long write reaches the module in pieces; only the first has a START.
    auto m = makeVirtualModule(FamilyType::SFP);
    std::vector<std::uint8_t> first = {128, 1, 2, 3};
    // This piece carries no offset: its bytes go on at 131, where the first piece stopped. Were
    // the 4 taken as an offset, bytes 131 to 133 would not read 4, 5, 6.
    std::vector<std::uint8_t> second = {4, 5, 6};
    m->masterWrite(0xA2, first.data(), first.size(), true, false);
    m->masterWrite(0xA2, second.data(), second.size(), false, true);
    EXPECT_EQ(readAt(*m, 0xA2, 128, 6), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

} // namespace
} // namespace Korvel::Sim::Testing
