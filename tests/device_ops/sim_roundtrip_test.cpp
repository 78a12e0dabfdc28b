// Every operation against the simulated instrument of each family: set then get returns what
// was set, EEPROM and master writes read back, captures bring the module's traces, and the
// pauses land on the bench's virtual clock.
#include "analyzer/analyzers.h"
#include "device_ops/recording_layer.h"
#include "sim/bench.h"
#include "sim/module_slot.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace Korvel::Testing {
namespace {

using Sim::Bench;
using Sim::Fault;
using Sim::FaultKind;
using Sim::FaultTarget;

// One instrument of the family with the simple memory behind it, on virtual time, and an
// opened analyzer.
class SimRig {
public:
    // The log and the pauses are cleared last, after the port is opened, so that tests can compare
    // frame counts and pause lists from zero without knowing what opening costs.
    explicit SimRig(FamilyType family) {
        bench.clock().setVirtual(true);
        bench.setSlotFactory([](FamilyType f) { return Sim::makeSimpleMemorySlot(f); });
        id = bench.attach(family);
        analyzer = makeAnalyzer(family, bench);
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function
        // and cannot be used in a constructor.
        EXPECT_EQ(analyzer->OpenUSBPort(), 1);
        bench.clock().clearPauses();
        instrument().clearFrames();
    }
    Sim::Instrument& instrument() { return bench.instrument(id); }
    // The arrow reaches the operations under test, while the dot reaches the bench and the
    // instrument, so a test can compare both ends.
    AnalyzerBase* operator->() { return analyzer.get(); }

    // Declared before the analyzer, which is made on it. Members are destroyed in reverse order,
    // so the analyzer goes first while its device layer still exists.
    Bench bench;
    std::size_t id = 0;
    std::unique_ptr<AnalyzerBase> analyzer;
};

class SimFamilies : public ::testing::TestWithParam<FamilyType> {};

// GoogleTest accepts only letters, digits and underscores in parameter names, so hyphens are taken
// out of the family name.
INSTANTIATE_TEST_SUITE_P(All, SimFamilies, ::testing::ValuesIn(kAllFamilies), [](const auto& info) {
    std::string name = familyName(info.param);
    std::erase(name, '-');
    return name;
});

TEST_P(SimFamilies, SettingsReadBackWhatWasSet) {
    SimRig rig(GetParam());
    std::uint8_t direction = 0;
    ASSERT_EQ(rig->I2C_Bus_Direction(1), 1);
    ASSERT_EQ(rig->I2C_Bus_Direction_Status(&direction), 1);
    EXPECT_EQ(direction, 1);
    // Asks the instrument directly as well, since a set and a get that were wrong in the same way
    // would still agree with each other.
    EXPECT_EQ(rig.instrument().busDirection(), 1);

    // An ordinary setting whose two parameter bytes differ, then the largest values of each field,
    // then the smallest with a non-zero frequency.
    for (auto [freq, setting, param] :
         {std::tuple<std::uint16_t, std::uint8_t, std::uint16_t>{400, 1, 0x1234},
          {65535, 0xFF, 0xFFFF},
          {1, 0, 0}}) {
        std::uint16_t f = 0, p = 0;
        std::uint8_t s = 0;
        ASSERT_EQ(rig->I2C_Master_Config(freq, setting, param), 1);
        ASSERT_EQ(rig->I2C_Master_Config_status(&f, &s, &p), 1);
        EXPECT_EQ(f, freq);
        EXPECT_EQ(s, setting);
        EXPECT_EQ(p, param);
        // The instrument holds the frequency times 1000. For 65535 that is 65535000, far beyond 16
        // bits, so this catches a product cut short before it is sent.
        EXPECT_EQ(rig.instrument().masterConfig().frequencyTimes1000, freq * 1000U);
    }

    std::uint8_t slaveSetting = 0;
    std::uint16_t slaveParameter = 0;
    ASSERT_EQ(rig->I2C_Slave_Config(0x50, 0x1234), 1);
    ASSERT_EQ(rig->I2C_Slave_Config_Status(&slaveSetting, &slaveParameter), 1);
    EXPECT_EQ(slaveSetting, 0x50);
    EXPECT_EQ(slaveParameter, 0x1234);

    // The two monitors run in opposite directions, so they never hold the same level: VCC 1, 7 and
    // 20 go with bus 20, 14 and 1. Bus level 21 - level sits at index 20 - level, for example
    // level 14 at index 13.
    for (std::uint8_t level : {1, 7, 20}) {
        double set = 0, got = 0;
        ASSERT_EQ(rig->VCC_Monitor_Config(level, &set), 1);
        ASSERT_EQ(rig->VCC_Monitor_Config_Status(&got), 1);
        EXPECT_EQ(got, kVccLevels[level - 1]);
        EXPECT_EQ(set, got);
        ASSERT_EQ(rig->I2C_Monitor_Config(static_cast<std::uint8_t>(21 - level), &set), 1);
        ASSERT_EQ(rig->I2C_Monitor_Config_Status(&got), 1);
        EXPECT_EQ(got, kMonitorLevels[20 - level]);
    }
    // The two monitors keep their levels apart.
    double vcc = 0;
    // The last round set VCC to 20 and then the bus to 1. VCC must still give index 19, untouched
    // by the later request.
    ASSERT_EQ(rig->VCC_Monitor_Config_Status(&vcc), 1);
    EXPECT_EQ(vcc, kVccLevels[19]);
}

TEST_P(SimFamilies, EepromWritesReadBack) {
    SimRig rig(GetParam());
    const bool banked = profileOf(GetParam()).eepromBanks > 0;
    // Steps of 17 visit 16 offsets and hit both ends, 0 and 255.
    for (unsigned offset = 0; offset < 256; offset += 17) {
        for (std::uint8_t bank : {0, 1, 3}) {
            // The value depends on offset and bank; the multiplication binds before the exclusive
            // or. Offset 0x11 gets 0x11 in bank 0, 0x51 in bank 1 and 0xD1 in bank 3.
            ASSERT_EQ(rig->I2C_Slave_EEPROM_Write(static_cast<std::uint8_t>(offset),
                                                  static_cast<std::uint8_t>(offset ^ bank * 0x40),
                                                  bank),
                      1);
        }
    }
    // Reading starts only after all writes are done; read back at once, a bank that overwrites
    // another would go unnoticed.
    for (unsigned offset = 0; offset < 256; offset += 17) {
        for (std::uint8_t bank : {0, 1, 3}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + " bank " + std::to_string(bank));
            std::uint8_t value = 0;
            ASSERT_EQ(rig->I2C_Slave_EEPROM_Read(static_cast<std::uint8_t>(offset), &value, bank),
                      1);
            // Without a bank byte every write lands in the one memory: the last one wins.
            const std::uint8_t lastBank = banked ? bank : 3;
            // On a family without banks, offset 0x11 gives 0xD1 whichever bank is asked for,
            // because bank 3 was written last.
            EXPECT_EQ(value, static_cast<std::uint8_t>(offset ^ lastBank * 0x40));
        }
    }
}

TEST_P(SimFamilies, MasterWriteReadsBack) {
    SimRig rig(GetParam());
    // A frame carries at most 57 data bytes, as the split test at the end shows, so the lengths
    // lie around that limit. 254 is the largest possible: with the pointer byte the write is 255
    // bytes, the most its 8-bit size can express.
    for (std::size_t length : {1U, 57U, 58U, 150U, 254U}) {
        SCOPED_TRACE(length);
        // The first byte sets the memory's pointer.
        std::vector<std::uint8_t> data(length + 1);
        // Starting at the length makes the data differ from round to round, so bytes left in the
        // memory by an earlier round do not match.
        std::iota(data.begin(), data.end(), static_cast<std::uint8_t>(length));
        data[0] = 1;
        ASSERT_EQ(
            rig->I2C_Master_Write(0xA0, data.data(), static_cast<std::uint8_t>(data.size()), 1, 1),
            1);
        const std::uint8_t pointer = 1;
        // Sets the pointer back to 1, where the write began, so that the read covers the same
        // addresses. Even 254 bytes end at address 254.
        ASSERT_EQ(rig->I2C_WritePacket(0xA0, &pointer, 1, 1, 0), 1);
        std::vector<std::uint8_t> back(length, 0);
        ASSERT_EQ(rig->I2C_Master_Read(0xA0, back.data(), static_cast<std::uint8_t>(length), 1, 1),
                  1);
        EXPECT_EQ(back, std::vector<std::uint8_t>(data.begin() + 1, data.end()));
    }
    // Nobody answers at 0x30: the read comes back short.
    std::uint8_t byte = 0x77;
    // Unlike the get operations, which write zero for missing bytes, a short master read leaves
    // the caller's buffer as it was.
    EXPECT_EQ(rig->I2C_Master_Read(0x30, &byte, 1, 1, 1), 2);
    EXPECT_EQ(byte, 0x77);
}

TEST_P(SimFamilies, SignalsAndPullUps) {
    const FamilyType f = GetParam();
    SimRig rig(f);
    std::uint8_t mode = 0, state = 0;
    ASSERT_EQ(rig->Sig_Mode(1, 3), 1);
    ASSERT_EQ(rig->Sig_Mode_Status(1, &mode), 1);
    EXPECT_EQ(mode, 3);
    // Drives both states, because a single one might only match what the line showed beforehand.
    ASSERT_EQ(rig->Sig_Drive(0, 1), 1);
    ASSERT_EQ(rig->Sig_Read(0, &state), 1);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(rig->Sig_Drive(0, 0), 1);
    ASSERT_EQ(rig->Sig_Read(0, &state), 1);
    EXPECT_EQ(state, 0);
    std::uint16_t reading = 0;
    EXPECT_EQ(rig->I2C_Bus_Meas_PullUP(0, &reading), 1);
    // The size of the reading is the simulation's own affair; the test asks only that one arrived.
    EXPECT_GT(reading, 0);
    if (profileOf(f).offersPullUpMeasurement) {
        reading = 0;
        EXPECT_EQ(rig->Sig_Meas_PullUP(0, &reading), 1);
        EXPECT_GT(reading, 0);
    }
    // Frames in the instrument's log are the ones the operations wrote.
    const auto frames = rig.instrument().frames();
    ASSERT_FALSE(frames.empty());
    // The analyzer's frame still holds the last request, which is the pull-up measurement of the
    // signal or, where that is not offered, of the bus.
    EXPECT_EQ(frames.back().bytes, rig->frame.bytes);
}

TEST_P(SimFamilies, VccCaptureAndItsPauses) {
    SimRig rig(GetParam());
    std::vector<std::uint16_t> samples(120, 0xDEAD);
    const auto before = rig.bench.clock().nowMs();
    ASSERT_EQ(rig->VCC_Monitor(0, 120, samples.data()), 1);
    // A long pause at either end and one short pause for each of two fetches, 202 ms in total.
    // With the starting request that makes the three frames counted below.
    EXPECT_EQ(rig.bench.clock().pauses(), (std::vector<std::uint32_t>{100, 1, 1, 100}));
    EXPECT_GE(rig.bench.clock().nowMs() - before, 202U);
    EXPECT_EQ(rig.instrument().frameCount(), 3U);
    const auto capture = rig.instrument().lastCapture();
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->byteCount, 240U);
    // The capture is started for all 120 samples, 240 bytes, but two fetches of 50 bring only 100.
    // The last 20 must keep the caller's values.
    for (std::size_t i = 100; i < 120; ++i) {
        EXPECT_EQ(samples[i], 0xDEAD);
    }
    // The simple memory renders a trace that is not all zeros.
    EXPECT_NE(samples[0], 0);
}

TEST_P(SimFamilies, BusCaptureFillsBothTraces) {
    SimRig rig(GetParam());
    std::vector<std::uint16_t> scl(200, 0xDEAD), sda(200, 0xDEAD);
    ASSERT_EQ(rig->I2C_Monitor(0, 200, scl.data(), sda.data()), 1);
    // Eight pauses of 1 ms, one per fetch: two traces of 200 samples in blocks of 50. The starting
    // request makes it nine frames.
    EXPECT_EQ(rig.bench.clock().pauses(), std::vector<std::uint32_t>(8, 1));
    EXPECT_EQ(rig.instrument().frameCount(), 9U);
    EXPECT_EQ(std::count(scl.begin(), scl.end(), 0xDEAD), 0);
    // Guards against one trace being delivered into both buffers.
    EXPECT_NE(scl, sda);
}

TEST_P(SimFamilies, SignalCaptures) {
    const FamilyType f = GetParam();
    SimRig rig(f);
    std::vector<std::uint16_t> samples(100, 0xDEAD);
    if (profileOf(f).offersSigMonitor) {
        ASSERT_EQ(rig->Sig_Monitor(profileOf(f).PinSignalMap(0), 100, samples.data()), 1);
        EXPECT_EQ(rig.bench.clock().pauses(), (std::vector<std::uint32_t>{100, 1, 1}));
        EXPECT_EQ(std::count(samples.begin(), samples.end(), 0xDEAD), 0);
    } else {
        // A family without this capture refuses it before a frame is sent.
        EXPECT_EQ(rig->Sig_Monitor(10, 100, samples.data()), 0);
        EXPECT_EQ(rig.instrument().frameCount(), 0U);
    }
    // Pauses and samples are reset so that the second capture is judged alone and not by what the
    // first one left.
    rig.bench.clock().clearPauses();
    std::fill(samples.begin(), samples.end(), 0xDEAD);
    if (profileOf(f).offersAnalogueMonitor) {
        ASSERT_EQ(rig->Sig_Analogue_Monitor(2, 100, samples.data()), 1);
        EXPECT_EQ(rig.bench.clock().pauses(), (std::vector<std::uint32_t>{100, 1, 1, 100}));
        ASSERT_TRUE(rig.instrument().lastCapture().has_value());
        // The operation's argument 2 reaches the instrument as capture code 8.
        EXPECT_EQ(rig.instrument().lastCapture()->code, 8);
        EXPECT_EQ(rig.instrument().lastCapture()->byteCount, 200U);
        EXPECT_EQ(std::count(samples.begin(), samples.end(), 0xDEAD), 0);
    } else {
        // Compared with the count before the call, because the first capture may already have
        // logged frames.
        const auto framesBefore = rig.instrument().frameCount();
        EXPECT_EQ(rig->Sig_Analogue_Monitor(2, 100, samples.data()), 0);
        EXPECT_EQ(rig.instrument().frameCount(), framesBefore);
    }
}

// The instrument's faults reach the operations as the statuses they promise.
TEST_P(SimFamilies, FaultsOfTheInstrument) {
    SimRig rig(GetParam());
    ASSERT_EQ(rig->I2C_Master_Config(400, 5, 0x0102), 1);

    // Four bytes are just the frequency, so 400 arrives whole while setting and parameter do not.
    // All three variables start at 1, so a zero must have been written by the operation.
    rig.instrument().injectFault({FaultKind::ShortReply, Sim::FaultTiming::AtOnce, 4});
    std::uint16_t f = 1, p = 1;
    std::uint8_t s = 1;
    EXPECT_EQ(rig->I2C_Master_Config_status(&f, &s, &p), 2);
    EXPECT_EQ(f, 400);
    EXPECT_EQ(s, 0); // did not arrive
    EXPECT_EQ(p, 0);

    rig.instrument().injectFault({FaultKind::ReadTimeout});
    double level = -1;
    EXPECT_EQ(rig->VCC_Monitor_Config_Status(&level), 0);
    EXPECT_EQ(level, 0.0);
    EXPECT_TRUE(rig->port->isOpen());

    // A lost fetch fails the capture, wherever it falls.
    rig.instrument().injectFault({FaultKind::ReadTimeout, Sim::FaultTiming::AtOnce, 0, 0});
    std::vector<std::uint16_t> samples(150, 0xDEAD);
    EXPECT_EQ(rig->VCC_Monitor(0, 150, samples.data()), 0);
    // The lost first fetch leaves its block of 50 samples as zeros, not as the caller's 0xDEAD.
    EXPECT_EQ(std::count(samples.begin(), samples.begin() + 50, 0), 50);

    // An invalid handle on the write drops the pipes, so the drive request that follows must fail
    // without adding a frame to the instrument's log.
    Fault unplug{FaultKind::InvalidHandle};
    unplug.target = FaultTarget::Write;
    rig.instrument().injectFault(unplug);
    std::uint8_t direction = 9;
    EXPECT_EQ(rig->I2C_Bus_Direction_Status(&direction), 0);
    EXPECT_EQ(direction, 0);
    EXPECT_FALSE(rig->port->isOpen());
    const auto frames = rig.instrument().frameCount();
    EXPECT_EQ(rig->Sig_Drive(0, 1), 0);
    EXPECT_EQ(rig.instrument().frameCount(), frames);
}

TEST(SimSplitWrite, PausesOnTheVirtualClock) {
    SimRig rig(FamilyType::SFP);
    std::vector<std::uint8_t> data(255, 0x42);
    const auto before = rig.bench.clock().nowMs();
    ASSERT_EQ(rig->I2C_Master_Write(0xA0, data.data(), 255, 1, 1), 1);
    // The pauses lie between the pieces: four pieces need three, and none follows the last.
    EXPECT_EQ(rig.bench.clock().pauses(), (std::vector<std::uint32_t>{10, 10, 10}));
    EXPECT_GE(rig.bench.clock().nowMs() - before, 30U);
    // Four pieces of 64, 64, 64 and 63 bytes, each as two frames.
    const auto frames = rig.instrument().frames();
    // ASSERT, because the loop below indexes eight frames.
    ASSERT_EQ(frames.size(), 8U);
    // A 64-byte piece splits into 57 and 7, and the last piece of 63 into 57 and 6. Byte 5 is set
    // only in the very first frame and byte 6 only in the very last, so the eight frames form one
    // transfer.
    const std::uint8_t lengths[] = {57, 7, 57, 7, 57, 7, 57, 6};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(frames[i].bytes[2], lengths[i]) << i;
        EXPECT_EQ(frames[i].bytes[5], i == 0 ? 1 : 0) << i;
        EXPECT_EQ(frames[i].bytes[6], i == 7 ? 1 : 0) << i;
    }
}

} // namespace
} // namespace Korvel::Testing
