// Captures: the start and fetch frames, the order of fetches, the pauses, how samples are
// unpacked, the combined status, and the counts the wire cannot carry.
#include "device_ops/recording_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Korvel::Testing {
namespace {

constexpr std::uint16_t kUntouched = 0x5A5A;
using Kind = LayerEvent::Kind;

// Sample k of the default reply to read number `read`.
std::uint16_t defaultSample(const RecordingLayer& layer, std::size_t read, std::size_t k) {
    return static_cast<std::uint16_t>(layer.defaultByte(read, 2 * k) |
                                      layer.defaultByte(read, 2 * k + 1) << 8);
}

std::vector<Kind> kinds(const RecordingLayer& layer) {
    std::vector<Kind> out;
    for (const auto& e : layer.events) {
        out.push_back(e.kind);
    }
    return out;
}

// ---- VCC_Monitor -------------------------------------------------------------------------

TEST(VccMonitor, StartAndFetchFramesPerFamily) {
    struct Row {
        FamilyType family;
        std::uint8_t channel;
        std::uint8_t startByte5, fetchByte5;
    };
    const Row rows[] = {
        {FamilyType::QSFP, 0, 0, 5},    {FamilyType::QSFP, 2, 2, 7},
        {FamilyType::QSFP_DD, 1, 1, 6}, {FamilyType::QSFP, 3, 3, 3},
        {FamilyType::SFP, 1, 1, 6},     {FamilyType::SFP, 2, 2, 2},
        {FamilyType::SFP_DD, 0, 0, 5},  {FamilyType::SFP_DD, 9, 9, 9},
        {FamilyType::OSFP, 0, 5, 5},    {FamilyType::OSFP, 1, 5, 5},
        {FamilyType::OSFP, 200, 5, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(familyName(r.family) + " channel " + std::to_string(r.channel));
        Rig rig(r.family);
        std::vector<std::uint16_t> samples(100, kUntouched);
        EXPECT_EQ(rig->VCC_Monitor(r.channel, 100, samples.data()), 1);
        const auto writes = rig.layer.writes();
        ASSERT_EQ(writes.size(), 3U);
        std::array<std::uint8_t, 64> start;
        start.fill(Rig::kSentinel);
        for (auto [i, v] : std::initializer_list<std::pair<int, std::uint8_t>>{{0, 0xFC},
                                                                               {1, 0},
                                                                               {3, 1},
                                                                               {4, 1},
                                                                               {5, r.startByte5},
                                                                               {6, 0},
                                                                               {7, 0},
                                                                               {8, 0},
                                                                               {9, 200}}) {
            start[i] = v;
        }
        EXPECT_EQ(writes[0].frame, start);
        EXPECT_EQ(writes[0].timeoutMs, 100U);
        for (std::size_t b = 0; b < 2; ++b) {
            auto fetch = start;
            fetch[1] = 1;
            fetch[3] = 2;
            fetch[5] = r.fetchByte5;
            fetch[6] = 0;
            fetch[7] = static_cast<std::uint8_t>(b);
            EXPECT_EQ(writes[1 + b].frame, fetch) << "fetch " << b;
            EXPECT_EQ(writes[1 + b].timeoutMs, 100U);
        }
        for (const auto& read : rig.layer.reads()) {
            EXPECT_EQ(read.size, 100U);
            EXPECT_EQ(read.timeoutMs, 100U);
        }
    }
}

TEST(VccMonitor, SequenceAndPausesOfEveryBlock) {
    Rig rig(FamilyType::QSFP);
    std::vector<std::uint16_t> samples(120, kUntouched);
    EXPECT_EQ(rig->VCC_Monitor(0, 120, samples.data()), 1);
    const std::vector<Kind> expected = {Kind::Write, Kind::Sleep, Kind::Write,
                                        Kind::Read,  Kind::Sleep, Kind::Write,
                                        Kind::Read,  Kind::Sleep, Kind::Sleep};
    EXPECT_EQ(kinds(rig.layer), expected);
    EXPECT_EQ(rig.layer.pauses(), (std::vector<std::uint32_t>{100, 1, 1, 100}));
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(samples[i], defaultSample(rig.layer, i / 50, i % 50)) << i;
    }
    // The partial last block is not fetched.
    for (std::size_t i = 100; i < 120; ++i) {
        EXPECT_EQ(samples[i], kUntouched) << i;
    }
}

TEST(VccMonitor, NoBlockDueGivesTheStartStatus) {
    for (bool startFails : {false, true}) {
        SCOPED_TRACE(startFails);
        Rig rig(FamilyType::SFP);
        if (startFails) {
            rig.layer.writeFailures[0] = TransferErrorKind::TimedOut;
        }
        std::vector<std::uint16_t> samples(49, kUntouched);
        EXPECT_EQ(rig->VCC_Monitor(1, 49, samples.data()), startFails ? 0 : 1);
        ASSERT_EQ(rig.layer.writes().size(), 1U);
        EXPECT_EQ(rig.layer.writes()[0].frame[9], 98);
        EXPECT_EQ(rig.layer.pauses(), (std::vector<std::uint32_t>{100, 100}));
        EXPECT_EQ(samples, std::vector<std::uint16_t>(49, kUntouched));
    }
}

// Every fetch of the capture counts: an earlier failure is not hidden by later successes.
TEST(VccMonitor, StatusCombinesEveryRequest) {
    struct Row {
        const char* name;
        std::function<void(RecordingLayer&)> setup;
        std::int32_t status;
    };
    const Row rows[] = {
        {"all complete", [](RecordingLayer&) {}, 1},
        {"start write fails",
         [](RecordingLayer& l) { l.writeFailures[0] = TransferErrorKind::Other; }, 0},
        {"first fetch read times out",
         [](RecordingLayer& l) {
             l.readScripts[0] = {{}, TransferErrorKind::TimedOut};
         },
         0},
        {"middle fetch write fails",
         [](RecordingLayer& l) { l.writeFailures[2] = TransferErrorKind::TimedOut; }, 0},
        {"first fetch short",
         [](RecordingLayer& l) { l.readScripts[0] = {std::vector<std::uint8_t>(60, 1)}; }, 2},
        {"short then failed",
         [](RecordingLayer& l) {
             l.readScripts[0] = {std::vector<std::uint8_t>(60, 1)};
             l.readScripts[2] = {{}, TransferErrorKind::EndOfFile};
         },
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig(FamilyType::QSFP_DD);
        r.setup(rig.layer);
        std::vector<std::uint16_t> samples(150, kUntouched);
        EXPECT_EQ(rig->VCC_Monitor(0, 150, samples.data()), r.status);
        // A failed or short fetch does not end the capture, and every fetch asks for a
        // whole block again.
        EXPECT_EQ(rig.layer.writes().size(), 4U);
        for (const auto& read : rig.layer.reads()) {
            EXPECT_EQ(read.size, 100U);
        }
        EXPECT_EQ(rig.layer.pauses(), (std::vector<std::uint32_t>{100, 1, 1, 1, 100}));
    }
}

// Samples that did not arrive are zero, never the previous block's.
TEST(VccMonitor, MissingSamplesAreZero) {
    Rig rig(FamilyType::QSFP);
    rig.layer.readScripts[1] = {{}, TransferErrorKind::TimedOut};
    rig.layer.readScripts[2] = {std::vector<std::uint8_t>(61, 0x11)}; // 30.5 samples
    std::vector<std::uint16_t> samples(200, kUntouched);
    EXPECT_EQ(rig->VCC_Monitor(0, 200, samples.data()), 0);
    for (std::size_t k = 0; k < 50; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(samples[k], defaultSample(rig.layer, 0, k));
        EXPECT_EQ(samples[50 + k], 0);
        EXPECT_EQ(samples[100 + k], k < 30 ? 0x1111 : k == 30 ? 0x0011 : 0);
        EXPECT_EQ(samples[150 + k], defaultSample(rig.layer, 3, k));
    }
}

TEST(VccMonitor, PortClosedRunsEveryStepAndReturnsZero) {
    Rig rig(FamilyType::OSFP, false);
    std::vector<std::uint16_t> samples(100, kUntouched);
    EXPECT_EQ(rig->VCC_Monitor(0, 100, samples.data()), 0);
    EXPECT_TRUE(rig.layer.writes().empty());
    EXPECT_EQ(rig.layer.pauses(), (std::vector<std::uint32_t>{100, 1, 1, 100}));
    EXPECT_EQ(samples, std::vector<std::uint16_t>(100, 0));
}

// Counts whose byte count does not fit the 16-bit field are refused before anything is sent.
TEST(OneTraceCaptures, CountsTheWireCannotCarryAreRefused) {
    struct Row {
        const char* name;
        FamilyType family;
        std::function<std::int32_t(AnalyzerBase&, std::uint16_t, std::uint16_t*)> call;
    };
    const Row rows[] = {
        {"VCC_Monitor", FamilyType::QSFP,
         [](AnalyzerBase& a, std::uint16_t n, std::uint16_t* s) { return a.VCC_Monitor(0, n, s); }},
        {"Sig_Monitor", FamilyType::SFP,
         [](AnalyzerBase& a, std::uint16_t n, std::uint16_t* s) { return a.Sig_Monitor(9, n, s); }},
        {"Sig_Analogue_Monitor", FamilyType::OSFP,
         [](AnalyzerBase& a, std::uint16_t n, std::uint16_t* s) {
             return a.Sig_Analogue_Monitor(0, n, s);
         }},
    };
    for (const Row& r : rows) {
        for (std::uint16_t count : {32768, 40000, 65535}) {
            SCOPED_TRACE(std::string(r.name) + " " + std::to_string(count));
            Rig rig(r.family);
            std::vector<std::uint16_t> samples(65535, kUntouched);
            EXPECT_EQ(r.call(*rig, count, samples.data()), 0);
            EXPECT_TRUE(rig.layer.events.empty());
            EXPECT_EQ(samples[0], kUntouched);
        }
        // The largest count that fits still goes out: 65,534 bytes, 655 blocks.
        SCOPED_TRACE(std::string(r.name) + " 32767");
        Rig rig(r.family);
        std::vector<std::uint16_t> samples(32767, kUntouched);
        EXPECT_EQ(r.call(*rig, 32767, samples.data()), 1);
        EXPECT_EQ(rig.layer.reads().size(), 655U);
        EXPECT_EQ(rig.layer.writes().back().frame[6], 654 >> 8);
        EXPECT_EQ(rig.layer.writes().back().frame[7], 654 & 0xFF);
        EXPECT_EQ(samples[32749], defaultSample(rig.layer, 654, 49));
        EXPECT_EQ(samples[32750], kUntouched);
    }
}

// ---- Sig_Monitor and Sig_Analogue_Monitor --------------------------------------------------

TEST(SigMonitor, FramesAndNoClosingPause) {
    for (FamilyType f :
         {FamilyType::QSFP, FamilyType::QSFP_DD, FamilyType::SFP, FamilyType::SFP_DD}) {
        SCOPED_TRACE(familyName(f));
        Rig rig(f);
        std::vector<std::uint16_t> samples(100, kUntouched);
        EXPECT_EQ(rig->Sig_Monitor(9, 100, samples.data()), 1);
        const auto writes = rig.layer.writes();
        ASSERT_EQ(writes.size(), 3U);
        std::array<std::uint8_t, 64> start;
        start.fill(Rig::kSentinel);
        for (auto [i, v] : std::initializer_list<std::pair<int, std::uint8_t>>{
                 {0, 0xFC}, {1, 0}, {3, 1}, {4, 2}, {5, 9}, {6, 0x00}, {7, 0xC8}}) {
            start[i] = v;
        }
        EXPECT_EQ(writes[0].frame, start); // bytes 8 and 9 as the frame held them
        for (std::size_t b = 0; b < 2; ++b) {
            auto fetch = start;
            fetch[1] = 1;
            fetch[3] = 2;
            fetch[6] = 0;
            fetch[7] = static_cast<std::uint8_t>(b);
            EXPECT_EQ(writes[1 + b].frame, fetch);
        }
        EXPECT_EQ(rig.layer.pauses(), (std::vector<std::uint32_t>{100, 1, 1}));
        EXPECT_EQ(samples[99], defaultSample(rig.layer, 1, 49));
    }
}

TEST(SigAnalogueMonitor, FramesCarryTheMappedCode) {
    for (std::uint8_t signal = 0; signal < 4; ++signal) {
        SCOPED_TRACE(int(signal));
        Rig rig(FamilyType::OSFP);
        std::vector<std::uint16_t> samples(50, kUntouched);
        EXPECT_EQ(rig->Sig_Analogue_Monitor(signal, 50, samples.data()), 1);
        const auto writes = rig.layer.writes();
        ASSERT_EQ(writes.size(), 2U);
        std::array<std::uint8_t, 64> start;
        start.fill(Rig::kSentinel);
        for (auto [i, v] :
             std::initializer_list<std::pair<int, std::uint8_t>>{{0, 0xFC},
                                                                 {1, 0},
                                                                 {3, 1},
                                                                 {4, 2},
                                                                 {5, std::uint8_t(signal + 6)},
                                                                 {6, 0},
                                                                 {7, 0},
                                                                 {8, 0},
                                                                 {9, 100}}) {
            start[i] = v;
        }
        EXPECT_EQ(writes[0].frame, start);
        auto fetch = start;
        fetch[1] = 1;
        fetch[3] = 2;
        EXPECT_EQ(writes[1].frame, fetch);
        EXPECT_EQ(rig.layer.pauses(), (std::vector<std::uint32_t>{100, 1, 100}));
    }
}

// An index without a code must not capture whatever signal the frame still names.
TEST(SigAnalogueMonitor, IndexWithoutCodeIsRefusedUnsent) {
    for (std::uint8_t signal : {4, 5, 255}) {
        SCOPED_TRACE(int(signal));
        Rig rig(FamilyType::OSFP);
        std::vector<std::uint16_t> samples(100, kUntouched);
        ASSERT_EQ(rig->Sig_Analogue_Monitor(1, 100, samples.data()), 1);
        rig.layer.events.clear();
        EXPECT_EQ(rig->Sig_Analogue_Monitor(signal, 100, samples.data()), 0);
        EXPECT_TRUE(rig.layer.events.empty());
    }
}

// ---- I2C_Monitor ---------------------------------------------------------------------------

TEST(I2cMonitor, StartFrameAndFetchOrder) {
    for (FamilyType f : kAllFamilies) {
        SCOPED_TRACE(familyName(f));
        Rig rig(f);
        rig.layer.readScripts[0] = {{1}};
        std::vector<std::uint16_t> first(100, kUntouched), second(100, kUntouched);
        EXPECT_EQ(rig->I2C_Monitor(0x3C, 100, first.data(), second.data()), 1);
        const auto writes = rig.layer.writes();
        ASSERT_EQ(writes.size(), 5U);
        std::array<std::uint8_t, 64> start;
        start.fill(Rig::kSentinel);
        for (auto [i, v] : std::initializer_list<std::pair<int, std::uint8_t>>{
                 {0, 0xFC}, {1, 0}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 200}, {9, 0x3C}}) {
            start[i] = v;
        }
        EXPECT_EQ(writes[0].frame, start);
        const std::pair<std::uint8_t, std::uint8_t> order[] = {{3, 0}, {4, 0}, {3, 1}, {4, 1}};
        for (std::size_t i = 0; i < 4; ++i) {
            auto fetch = start;
            fetch[1] = 1;
            fetch[3] = 2;
            fetch[5] = order[i].first;
            fetch[6] = 0;
            fetch[7] = order[i].second;
            EXPECT_EQ(writes[1 + i].frame, fetch) << "fetch " << i;
        }
        const auto reads = rig.layer.reads();
        EXPECT_EQ(reads[0].size, 1U);
        EXPECT_EQ(reads[0].timeoutMs, 11000U);
        EXPECT_EQ(writes[0].timeoutMs, 100U);
        // A pause after every fetch, none after the start or at the end.
        const std::vector<Kind> expected = {Kind::Write, Kind::Read,  Kind::Write, Kind::Read,
                                            Kind::Sleep, Kind::Write, Kind::Read,  Kind::Sleep,
                                            Kind::Write, Kind::Read,  Kind::Sleep, Kind::Write,
                                            Kind::Read,  Kind::Sleep};
        EXPECT_EQ(kinds(rig.layer), expected);
        EXPECT_EQ(rig.layer.pauses(), (std::vector<std::uint32_t>{1, 1, 1, 1}));
        for (std::size_t k = 0; k < 50; ++k) {
            EXPECT_EQ(first[k], defaultSample(rig.layer, 1, k));
            EXPECT_EQ(second[k], defaultSample(rig.layer, 2, k));
            EXPECT_EQ(first[50 + k], defaultSample(rig.layer, 3, k));
            EXPECT_EQ(second[50 + k], defaultSample(rig.layer, 4, k));
        }
    }
}

TEST(I2cMonitor, RefusedOrFailedStartLeavesArraysUntouched) {
    struct Row {
        const char* name;
        std::function<void(RecordingLayer&)> setup;
    };
    const Row rows[] = {
        {"start reply 0", [](RecordingLayer& l) { l.readScripts[0] = {{0}}; }},
        {"start reply 2", [](RecordingLayer& l) { l.readScripts[0] = {{2}}; }},
        {"no start byte", [](RecordingLayer& l) { l.readScripts[0] = {{}}; }},
        {"start read times out",
         [](RecordingLayer& l) {
             l.readScripts[0] = {{}, TransferErrorKind::TimedOut};
         }},
        {"start write fails",
         [](RecordingLayer& l) { l.writeFailures[0] = TransferErrorKind::InvalidHandle; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig(FamilyType::QSFP);
        r.setup(rig.layer);
        std::vector<std::uint16_t> first(100, kUntouched), second(100, kUntouched);
        EXPECT_EQ(rig->I2C_Monitor(0, 100, first.data(), second.data()), 0);
        EXPECT_EQ(rig.layer.writes().size(), 1U);
        EXPECT_TRUE(rig.layer.pauses().empty());
        EXPECT_EQ(first, std::vector<std::uint16_t>(100, kUntouched));
        EXPECT_EQ(second, std::vector<std::uint16_t>(100, kUntouched));
    }
    Rig closed(FamilyType::QSFP, false);
    std::vector<std::uint16_t> first(100, kUntouched), second(100, kUntouched);
    EXPECT_EQ(closed->I2C_Monitor(0, 100, first.data(), second.data()), 0);
    EXPECT_TRUE(closed.layer.events.empty());
    EXPECT_EQ(first[0], kUntouched);
}

TEST(I2cMonitor, NoBlockDueGivesOne) {
    Rig rig(FamilyType::SFP_DD);
    rig.layer.readScripts[0] = {{1}};
    std::vector<std::uint16_t> first(30, kUntouched), second(30, kUntouched);
    EXPECT_EQ(rig->I2C_Monitor(0, 30, first.data(), second.data()), 1);
    EXPECT_EQ(rig.layer.writes().size(), 1U);
    EXPECT_TRUE(rig.layer.pauses().empty());
    EXPECT_EQ(first[0], kUntouched);
}

// Both traces' fetches count.
TEST(I2cMonitor, StatusCombinesBothTraces) {
    struct Row {
        const char* name;
        std::size_t read; // read number of the faulty fetch (0 is the start reply)
        ReadScript script;
        std::int32_t status;
    };
    const Row rows[] = {
        {"first trace fails in block 0", 1, {{}, TransferErrorKind::TimedOut}, 0},
        {"second trace fails in block 0", 2, {{}, TransferErrorKind::Other}, 0},
        {"first trace short in block 1", 3, {std::vector<std::uint8_t>(10, 1)}, 2},
        {"second trace of the last block fails", 6, {{}, TransferErrorKind::EndOfFile}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig(FamilyType::OSFP);
        rig.layer.readScripts[0] = {{1}};
        rig.layer.readScripts[r.read] = r.script;
        std::vector<std::uint16_t> first(150, kUntouched), second(150, kUntouched);
        EXPECT_EQ(rig->I2C_Monitor(0, 150, first.data(), second.data()), r.status);
        EXPECT_EQ(rig.layer.writes().size(), 7U);
        // The block of the faulty fetch reads as zero where nothing arrived.
        const std::size_t block = (r.read - 1) / 2;
        auto& trace = (r.read - 1) % 2 == 0 ? first : second;
        const std::size_t arrived = r.script.bytes.size() / 2;
        for (std::size_t k = arrived; k < 50; ++k) {
            EXPECT_EQ(trace[50 * block + k], 0) << k;
        }
    }
}

TEST(I2cMonitor, CountsTheWireCannotCarryAreRefused) {
    // 3,276,849 samples are 65,536 blocks, the most the 16-bit index can name: sent.
    {
        Rig rig(FamilyType::QSFP);
        rig.layer.readScripts[0] = {{0}}; // refuse at the instrument, so nothing is fetched
        EXPECT_EQ(rig->I2C_Monitor(0, 3276849, nullptr, nullptr), 0);
        ASSERT_EQ(rig.layer.writes().size(), 1U);
        const auto start = rig.layer.writes()[0].frame;
        EXPECT_EQ((start[5] << 24 | start[6] << 16 | start[7] << 8 | start[8]), 6553698);
    }
    for (std::uint32_t count : {3276850U, 10000000U, 0x80000000U, 0xFFFFFFFFU}) {
        SCOPED_TRACE(count);
        Rig rig(FamilyType::QSFP);
        std::uint16_t first = kUntouched, second = kUntouched;
        EXPECT_EQ(rig->I2C_Monitor(0, count, &first, &second), 0);
        EXPECT_TRUE(rig.layer.events.empty());
        EXPECT_EQ(first, kUntouched);
    }
}

} // namespace
} // namespace Korvel::Testing
