// The bus captures the module renders, decoded by the library's own waveform chain.
#include "module_helpers.h"

#include "analyzer/analyzers.h"
#include "sim/bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace Korvel::Sim::Testing {
namespace {

// Times in microseconds: sample times and bit periods are then exact in binary, and so are the
// gaps the stretch measurement compares with one clock period.
constexpr double kSampleUs = Module::kSampleIntervalNs / 1000.0;
constexpr double kBitUs = 10.0; // 100 kHz

struct Decoded {
    std::string text;
    std::vector<double> stretches; // microseconds
};

class ModuleTrace : public ::testing::Test {
protected:
    Decoded capture(ModuleSlot& m, std::size_t count) {
        scl.assign(count, 0);
        sda.assign(count, 0);
        m.renderBusTraces(scl.data(), sda.data(), count);
        return decode();
    }

    Decoded decode() {
        const auto n = static_cast<std::int32_t>(scl.size());
        std::vector<double> t(scl.size()), vScl(scl.size()), vSda(scl.size());
        for (std::size_t i = 0; i < scl.size(); ++i) {
            t[i] = static_cast<double>(i) * kSampleUs;
            vScl[i] = scl[i] / 1000.0;
            vSda[i] = sda[i] / 1000.0;
        }
        std::vector<double> edges(scl.size()), starts(scl.size(), 0.0), stops(scl.size(), 0.0);
        std::vector<char> text(scl.size() * 3 + 16, '\0');
        std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
        auto analyzer = makeAnalyzer(FamilyType::QSFP, layer);
        EXPECT_EQ(analyzer->I2C_GetPacket_Direct(
                      t.data(), vScl.data(), vSda.data(), n, edges.data(), &edgeCount,
                      starts.data(), &startCount, stops.data(), &stopCount, text.data()),
                  1);
        std::vector<double> stretches(static_cast<std::size_t>(edgeCount) + 1, 0.0);
        EXPECT_EQ(analyzer->I2C_ClockStretching(kBitUs, starts.data(), startCount, stops.data(),
                                                stopCount, edges.data(), edgeCount,
                                                stretches.data()),
                  1);
        Decoded d{text.data(), {}};
        for (double s : stretches) {
            if (s <= 0) {
                break;
            }
            d.stretches.push_back(s);
        }
        return d;
    }

    Bench layer; // the analyzer needs one; the waveform chain never touches it
    std::vector<std::uint16_t> scl, sda;
};

void expectStretches(const std::vector<double>& got, const std::vector<double>& expected) {
    std::string all;
    for (double g : got) {
        all += std::to_string(g) + " us ";
    }
    ASSERT_EQ(got.size(), expected.size()) << all;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Both edges of a gap cross the threshold at the same point of their rise.
        EXPECT_DOUBLE_EQ(got[i], expected[i]) << "stretch " << i;
    }
}

// The repeated START of a register read leaves 5T/2 between the offset's acknowledge clock
// and the first address bit, which the measurement counts as 3T/2 beyond one period.
constexpr double kRepeatedStartGap = 1.5 * kBitUs;

TEST_F(ModuleTrace, EepromWriteAndReadBackDecodeToTheirBytesAndStretches) {
    auto m = makeVirtualModule(FamilyType::SFP);
    writeAt(*m, 0xA2, 0x80, {0x11, 0x22});
    readAt(*m, 0xA2, 0x80, 2);
    const Decoded d = capture(*m, 4000);
    EXPECT_EQ(d.text, "a2 0 80 0 11 0 22 0,a2 0 80 0 a3 0 11 0 22 1");
    // An EEPROM write cycle after each data byte; only the first lies between two bytes of
    // the packet (the last one precedes the STOP, whose extra clock the next START drops).
    expectStretches(d.stretches, {30.0, kRepeatedStartGap});
}

TEST_F(ModuleTrace, MonitorReadsAndPageSwitchesAreSlow) {
    struct Case {
        FamilyType family;
        std::uint8_t address;
        std::uint8_t offset;
        bool switchPage; // to page 03h first
        double stretch;
    };
    const Case cases[] = {
        {FamilyType::SFP, 0xA2, 96, false, 20.0},  {FamilyType::QSFP, 0xA0, 22, false, 20.0},
        {FamilyType::QSFP, 0xA0, 128, true, 40.0}, {FamilyType::QSFP_DD, 0xA0, 14, false, 20.0},
        {FamilyType::SFP_DD, 0xA0, 0, false, 0.0}, {FamilyType::OSFP, 0xA0, 130, true, 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(profileOf(c.family).name) + " offset " + std::to_string(c.offset));
        auto m = makeVirtualModule(c.family);
        if (c.switchPage) {
            selectPage(*m, 3);
        }
        const auto bytes = readAt(*m, c.address, c.offset, 2);
        // Only the read itself: a capture just long enough for the newest transaction.
        const Decoded d = capture(*m, 1200);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%02x 0 %02x 0 %02x 0 %02x 0 %02x 1", c.address,
                      c.offset, c.address | 1, bytes[0], bytes[1]);
        EXPECT_EQ(d.text, expected);
        std::vector<double> stretches = {kRepeatedStartGap};
        if (c.stretch > 0) {
            stretches.push_back(c.stretch);
        }
        expectStretches(d.stretches, stretches);
        // The page switch costs only the first read from the new page.
        if (c.switchPage) {
            readAt(*m, c.address, c.offset, 2);
            expectStretches(capture(*m, 1200).stretches, {kRepeatedStartGap});
        }
    }
}

TEST_F(ModuleTrace, NackedAddressIsFollowedByTheMastersStop) {
    auto m = makeVirtualModule(FamilyType::QSFP);
    const std::uint8_t offset = 0;
    m->masterWrite(0xA2, &offset, 1, true, true);
    std::uint8_t b;
    m->masterRead(0xA4, &b, 1, true, true);
    EXPECT_EQ(capture(*m, 2000).text, "a2 1,a5 1");
}

TEST_F(ModuleTrace, CaptureKeepsTheNewestTrafficThatFitsThenIdles) {
    auto m = makeVirtualModule(FamilyType::QSFP_DD);
    for (std::uint8_t offset : {1, 2, 3, 4, 5}) {
        writeAt(*m, 0xA0, 31, {offset}); // a writable mask byte
    }
    // One write of three bytes takes 27T + 1.5T (START, STOP) = 285 us: 570 samples, plus
    // 40 samples of lead-in and 20 of gap. 1300 samples hold two of them, not three.
    const Decoded d = capture(*m, 1300);
    EXPECT_EQ(d.text, "a0 0 1f 0 04 0,a0 0 1f 0 05 0");
    // After the traffic both lines rest high.
    EXPECT_TRUE(std::all_of(scl.end() - 20, scl.end(), [](std::uint16_t v) { return v > 3200; }));
    EXPECT_TRUE(std::all_of(sda.end() - 20, sda.end(), [](std::uint16_t v) { return v > 3200; }));
    // A capture too short for even the newest transaction shows an idle bus.
    EXPECT_EQ(capture(*m, 300).text, "");
}

TEST_F(ModuleTrace, HeldBusKeepsSclLowAfterTheOpenTransaction) {
    auto m = makeVirtualModule(FamilyType::QSFP);
    const std::uint8_t offset = 20;
    m->masterWrite(0xA0, &offset, 1, true, false); // the offset of a read still to come
    capture(*m, 1000);
    EXPECT_TRUE(std::all_of(scl.end() - 100, scl.end(), [](std::uint16_t v) { return v < 100; }));
    std::uint8_t b = 0;
    m->masterRead(0xA0, &b, 1, true, true);
    EXPECT_EQ(
        capture(*m, 1000).text, "a0 0 14 0 a1 0 " + [&] {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            return std::string(hex);
        }() + " 1");
}

TEST_F(ModuleTrace, LinesRiseThroughThePullUpsWithALittleNoise) {
    auto m = makeVirtualModule(FamilyType::SFP);
    readAt(*m, 0xA0, 0, 1);
    capture(*m, 1000);
    // Every SCL rise passes one sample on its way up: released at a sample, it reaches
    // 2.0 to 2.3 V one sample (500 ns) later and crosses 2.4 V only at the next.
    std::size_t slopes = 0;
    for (std::size_t i = 1; i + 1 < scl.size(); ++i) {
        if (scl[i] > 1000 && scl[i] < 2400 && scl[i - 1] < 200 && scl[i + 1] > 2700) {
            ++slopes;
        }
    }
    EXPECT_EQ(slopes, 9u * 4 + 2) << "four bytes, the repeated START's and the STOP's clock";
    // Idle high: around 3.3 V, not a flat line.
    const auto [lo, hi] = std::minmax_element(scl.begin(), scl.begin() + 30);
    EXPECT_GE(*lo, 3290);
    EXPECT_LE(*hi, 3310);
    EXPECT_LT(*lo, *hi);
    // Low levels: the master's and the module's drivers differ.
    EXPECT_TRUE(std::any_of(sda.begin(), sda.end(), [](std::uint16_t v) { return v < 70; }));
    EXPECT_TRUE(
        std::any_of(sda.begin(), sda.end(), [](std::uint16_t v) { return v > 105 && v < 135; }));
}

TEST_F(ModuleTrace, ClockSettingChangesTheBitTime) {
    auto m = makeVirtualModule(FamilyType::SFP);
    m->setBusClockHz(400'000);
    readAt(*m, 0xA0, 0, 1);
    m->setBusClockHz(100'000);
    const Decoded d = capture(*m, 1000);
    EXPECT_EQ(d.text.substr(0, 14), "a0 0 00 0 a1 0");
    // At 2.5 us a bit the read takes less than a quarter of the samples of a 100 kHz one.
    std::size_t lastLow = 0;
    for (std::size_t i = 0; i < scl.size(); ++i) {
        if (scl[i] < 1000) {
            lastLow = i;
        }
    }
    EXPECT_LT(lastLow, 300u);
}

TEST(ModuleAnalogue, VccTracesRippleAroundTheSupplyOfEachChannel) {
    for (const FamilyProfile& profile : kFamilies) {
        auto m = makeVirtualModule(profile.type);
        for (std::size_t ch = 0; ch < profile.vccChannelCount; ++ch) {
            std::vector<std::uint16_t> v(1000);
            m->renderVccTrace(profile.VccChannelMap[ch], v.data(), v.size());
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            double mean = 0;
            for (std::uint16_t w : v) {
                mean += w;
            }
            mean /= static_cast<double>(v.size());
            EXPECT_NEAR(mean, 3291 - 5.0 * static_cast<double>(ch), 2) << profile.name;
            EXPECT_GE(*hi - *lo, 12) << profile.name << ": ripple";
            EXPECT_LE(*hi - *lo, 24) << profile.name;
        }
        std::vector<std::uint16_t> none(50, 0xFFFF);
        m->renderVccTrace(9, none.data(), none.size());
        EXPECT_EQ(none, std::vector<std::uint16_t>(50, 0)) << "no supply behind code 9";
    }
}

TEST(ModuleAnalogue, SignalTracesShowTheLineLevel) {
    auto m = makeVirtualModule(FamilyType::QSFP);
    std::vector<std::uint16_t> v(50);
    m->renderSignalTrace(9, v.data(), v.size()); // ResetL, driven high
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](std::uint16_t w) { return w > 3290; }));
    m->renderSignalTrace(11, v.data(), v.size()); // ModPrsL, grounded in the module
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](std::uint16_t w) { return w < 130; }));
}

} // namespace
} // namespace Korvel::Sim::Testing
