// The round trip: a host that knows only the C exports writes and reads the module of each
// family over the instrument's I2C master, captures the bus with I2C_Monitor, turns the words
// into times and volts and decodes them with I2C_GetPacket_Direct. The packet text must show
// exactly the bytes and acknowledges of the transfers made, and I2C_ClockStretching must find
// the stretches the module inserted.
#include "korvel/korvel.h"
#include "korvel/sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The bench's bus monitor: 2 Msample/s, SCL in the first trace and SDA in the second, each
// word in millivolts; the bus runs at 100 kHz.
constexpr double kSampleUs = 0.5;
constexpr double kBitUs = 10.0;
constexpr uint32_t kSamples = 20000; // 10 ms: all of the round trip's traffic
// Stretches the module inserts (microseconds): a byte written to its EEPROM, a read that
// begins at a live monitor, the first read of a newly selected page.
constexpr double kEepromUs = 30.0;
constexpr double kMonitorUs = 20.0;
constexpr double kPageSwitchUs = 40.0;
// Not a stretch of the module: a repeated START puts 5T/2 between the offset's acknowledge
// clock and the first address bit, 3T/2 more than one clock period.
constexpr double kRepeatedStartUs = 15.0;

struct Family {
    int32_t type;
    const char* name;
    uint8_t identifier;
    uint8_t eepromAddress; // where a user EEPROM lives
    int userPage;          // selected first; -1: the memory is not paged
    uint8_t monitorAddress;
    uint8_t temperatureOffset; // first byte of the temperature monitor
};

constexpr Family kFamiliesUnderTest[] = {
    {KORVEL_FAMILY_QSFP, "QSFP", 0x11, 0xA0, 0x02, 0xA0, 22},
    {KORVEL_FAMILY_QSFP_DD, "QSFP-DD", 0x18, 0xA0, 0x03, 0xA0, 14},
    {KORVEL_FAMILY_SFP, "SFP", 0x03, 0xA2, -1, 0xA2, 96},
    {KORVEL_FAMILY_OSFP, "OSFP", 0x19, 0xA0, 0x03, 0xA0, 14},
    {KORVEL_FAMILY_SFP_DD, "SFP-DD", 0x1A, 0xA0, 0x03, 0xA0, 14},
};

// The packet text the transfers should give, built as they are made.
class Expected {
public:
    void byte(uint8_t value, bool nack = false) {
        char b[8];
        std::snprintf(b, sizeof b, "%s%02x %d", packet_.empty() ? "" : " ", value, nack ? 1 : 0);
        packet_ += b;
    }
    void stop() {
        text_ += (text_.empty() ? "" : ",") + packet_;
        packet_.clear();
    }
    const std::string& text() const { return text_; }

private:
    std::string text_, packet_;
};

class RoundTrip : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        ASSERT_EQ(korvel_sim_reset(), 1);
        ASSERT_EQ(korvel_sim_set_virtual_clock(1), 1);
        handle = CreateAnalyzerWrapper(GetParam().type);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(OpenUSBPort(handle), 1);
    }
    void TearDown() override {
        DestroyAnalyzerWrapper(handle);
        korvel_sim_reset();
    }

    void write(uint8_t address, std::vector<uint8_t> bytes) {
        ASSERT_EQ(I2C_Master_Write(handle, address, bytes.data(),
                                   static_cast<uint8_t>(bytes.size()), 1, 1),
                  1);
        expected.byte(address);
        for (uint8_t b : bytes) {
            expected.byte(b);
        }
        expected.stop();
    }

    // The register read of hardware host code: offset without STOP, repeated START, read.
    std::vector<uint8_t> read(uint8_t address, uint8_t offset, uint8_t n) {
        std::vector<uint8_t> out(n, 0);
        EXPECT_EQ(I2C_Master_Write(handle, address, &offset, 1, 1, 0), 1);
        EXPECT_EQ(I2C_Master_Read(handle, address, out.data(), n, 1, 1), KORVEL_STATUS_COMPLETE);
        expected.byte(address);
        expected.byte(offset);
        expected.byte(static_cast<uint8_t>(address | 1));
        for (uint8_t i = 0; i < n; ++i) {
            expected.byte(out[i], i + 1 == n); // the master NACKs the last byte
        }
        expected.stop();
        return out;
    }

    struct Decoded {
        std::string text;
        std::vector<double> stretches; // microseconds, as I2C_ClockStretching lists them
    };

    // I2C_Monitor, the words turned into microseconds and volts, I2C_GetPacket_Direct and
    // I2C_ClockStretching.
    Decoded captureAndDecode(double bitUs) {
        std::vector<uint16_t> scl(kSamples), sda(kSamples);
        EXPECT_EQ(I2C_Monitor(handle, 0, kSamples, scl.data(), sda.data()), KORVEL_STATUS_COMPLETE);
        const auto n = static_cast<int32_t>(kSamples);
        std::vector<double> t(kSamples), vScl(kSamples), vSda(kSamples);
        for (uint32_t i = 0; i < kSamples; ++i) {
            t[i] = i * kSampleUs;
            vScl[i] = scl[i] / 1000.0;
            vSda[i] = sda[i] / 1000.0;
        }
        std::vector<double> edges(kSamples), starts(kSamples, 0.0), stops(kSamples, 0.0);
        std::vector<char> text(KORVEL_PACKET_TEXT_CAPACITY(kSamples / 2, kSamples / 2));
        int32_t edgeCount = 0, startCount = 0, stopCount = 0;
        EXPECT_EQ(I2C_GetPacket_Direct(handle, t.data(), vScl.data(), vSda.data(), n, edges.data(),
                                       &edgeCount, starts.data(), &startCount, stops.data(),
                                       &stopCount, text.data()),
                  1);
        std::vector<double> measured(static_cast<std::size_t>(edgeCount) + 1, 0.0);
        EXPECT_EQ(I2C_ClockStretching(handle, bitUs, starts.data(), startCount, stops.data(),
                                      stopCount, edges.data(), edgeCount, measured.data()),
                  1);
        Decoded d{text.data(), {}};
        for (double s : measured) {
            if (s <= 0) {
                break;
            }
            d.stretches.push_back(s);
        }
        return d;
    }

    AnalyzerHandle handle = nullptr;
    Expected expected;
};

TEST_P(RoundTrip, CapturedBusDecodesToTheTransfersMade) {
    const Family& f = GetParam();

    // Identify the module as a host does on hardware.
    EXPECT_EQ(read(0xA0, 0, 1)[0], f.identifier);

    // Write three bytes to the user EEPROM and read them back; then the temperature.
    std::vector<double> stretches;
    if (f.userPage >= 0) {
        write(0xA0, {127, static_cast<uint8_t>(f.userPage)});
    }
    const std::vector<uint8_t> data = {0xC0, 0xFF, 0xEE};
    write(f.eepromAddress, {0x80, data[0], data[1], data[2]});
    stretches.insert(stretches.end(), {kEepromUs, kEepromUs});
    EXPECT_EQ(read(f.eepromAddress, 0x80, 3), data);
    stretches.push_back(kRepeatedStartUs);
    if (f.userPage >= 0) {
        stretches.push_back(kPageSwitchUs);
    }
    const std::vector<uint8_t> raw = read(f.monitorAddress, f.temperatureOffset, 2);
    const double celsius = static_cast<int16_t>(raw[0] << 8 | raw[1]) / 256.0;
    EXPECT_GT(celsius, 20.0);
    EXPECT_LT(celsius, 60.0);
    stretches.insert(stretches.end(), {kRepeatedStartUs, kMonitorUs});
    // The identifying read's offset/address boundary comes first.
    stretches.insert(stretches.begin(), kRepeatedStartUs);

    const Decoded d = captureAndDecode(kBitUs);
    EXPECT_EQ(d.text, expected.text());
    EXPECT_EQ(d.stretches, stretches);
}

TEST_P(RoundTrip, MasterClockSetsTheBitTimeOfTheCapture) {
    ASSERT_EQ(I2C_Master_Config(handle, 400, 0, 0), 1); // kHz
    read(0xA0, 0, 2);
    const double bitUs = 2.5;
    const Decoded d = captureAndDecode(bitUs);
    EXPECT_EQ(d.text, expected.text());
    // Four samples a bit no longer put every edge on the sample grid: within one sample.
    ASSERT_EQ(d.stretches.size(), 1u);
    EXPECT_NEAR(d.stretches[0], 1.5 * bitUs, kSampleUs);
}

// The sideband side of the bench, as a host sees it through the exports.
struct Sideband {
    int32_t type;
    int resetIndex; // Sig_Drive index of the reset pin; -1: none
    uint8_t presenceIndex;
    uint8_t sclLine;
};

TEST(BenchThroughExports, ModulesReactToTheirSignalsAndMeasurePlausibly) {
    const Sideband cases[] = {
        {KORVEL_FAMILY_QSFP, 1, 3, 0},    {KORVEL_FAMILY_QSFP_DD, 1, 3, 0},
        {KORVEL_FAMILY_SFP, -1, 2, 0},    {KORVEL_FAMILY_OSFP, 1, 2, 0},
        {KORVEL_FAMILY_SFP_DD, 11, 2, 0},
    };
    ASSERT_EQ(korvel_sim_reset(), 1);
    ASSERT_EQ(korvel_sim_set_virtual_clock(1), 1);
    for (const Sideband& c : cases) {
        SCOPED_TRACE(c.type);
        AnalyzerHandle h = CreateAnalyzerWrapper(c.type);
        ASSERT_EQ(OpenUSBPort(h), 1);
        uint8_t state = 0xEE;
        EXPECT_EQ(Sig_Read(h, c.presenceIndex, &state), KORVEL_STATUS_COMPLETE);
        EXPECT_EQ(state, 0) << "the module is present";
        uint8_t id = 0;
        const uint8_t offset = 0;
        if (c.resetIndex >= 0) {
            ASSERT_EQ(Sig_Drive(h, static_cast<uint8_t>(c.resetIndex), 0), 1);
            I2C_Master_Write(h, 0xA0, &offset, 1, 1, 0);
            EXPECT_EQ(I2C_Master_Read(h, 0xA0, &id, 1, 1, 1), KORVEL_STATUS_SHORT_REPLY)
                << "held in reset, the module does not answer";
            ASSERT_EQ(Sig_Drive(h, static_cast<uint8_t>(c.resetIndex), 1), 1);
        }
        I2C_Master_Write(h, 0xA0, &offset, 1, 1, 0);
        EXPECT_EQ(I2C_Master_Read(h, 0xA0, &id, 1, 1, 1), KORVEL_STATUS_COMPLETE);
        EXPECT_NE(id, 0);

        uint16_t ohms = 0;
        EXPECT_EQ(I2C_Bus_Meas_PullUP(h, c.sclLine, &ohms), KORVEL_STATUS_COMPLETE);
        EXPECT_NEAR(ohms, 4700, 100);
        std::vector<uint16_t> vcc(100, 0);
        EXPECT_EQ(VCC_Monitor(h, 0, 100, vcc.data()), KORVEL_STATUS_COMPLETE);
        double mean = 0;
        for (uint16_t w : vcc) {
            mean += w / 100.0;
        }
        EXPECT_NEAR(mean, 3291, 5) << "millivolts";
        if (c.type == KORVEL_FAMILY_OSFP) {
            // The reset left the state-changed interrupt pending: INT pulls INT/RSTn into its
            // middle zone until the host reads the latched flags (byte 8).
            std::vector<uint16_t> line(100, 0);
            EXPECT_EQ(Sig_Analogue_Monitor(h, 0, 100, line.data()), KORVEL_STATUS_COMPLETE);
            EXPECT_NEAR(line[50], 1491, 10);
            const uint8_t flags = 8;
            uint8_t latched = 0;
            I2C_Master_Write(h, 0xA0, &flags, 1, 1, 0);
            EXPECT_EQ(I2C_Master_Read(h, 0xA0, &latched, 1, 1, 1), KORVEL_STATUS_COMPLETE);
            EXPECT_EQ(latched & 1, 1);
            EXPECT_EQ(Sig_Analogue_Monitor(h, 0, 100, line.data()), KORVEL_STATUS_COMPLETE);
            EXPECT_NEAR(line[50], 2721, 10);
        }
        DestroyAnalyzerWrapper(h);
    }
    korvel_sim_reset();
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, RoundTrip, ::testing::ValuesIn(kFamiliesUnderTest),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
