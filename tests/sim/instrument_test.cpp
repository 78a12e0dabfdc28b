// The simulated instrument as a protocol engine: raw request frames in, replies out, with
// state that persists across requests.
#include "sim/bench.h"
#include "transport/usb_port.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Korvel::Sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A bench with one instrument behind an open port, speaking raw frames.
class Wire {
public:
    // The port is built before any instrument exists and is opened only after attach, when there
    // is a device for it to find. GoogleTest's ASSERT macros cannot be used in a constructor, so a
    // failed open is recorded and the test carries on.
    explicit Wire(FamilyType family) : port_(bench_, profileOf(family).vidPid) {
        bench_.clock().setVirtual(true);
        bench_.setSlotFactory([](FamilyType f) { return makeSimpleMemorySlot(f); });
        id_ = bench_.attach(family);
        EXPECT_EQ(port_.OpenPipes(), 1);
    }
    // Sends the frame (the given bytes, the rest zero) and reads up to `want` bytes.
    Bytes request(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes,
                  std::uint32_t want = 0) {
        CommandFrame frame;
        frame.set(bytes);
        return request(frame, want);
    }
    // With want at 0 the frame is only sent, and a reply it queues stays pending for read().
    // Otherwise the buffer has room for 8 bytes more than wanted, so an overlong reply shows as a
    // wrong size instead of being cut off. The result is trimmed to what arrived: a timeout gives
    // an empty vector, since the call's status is not looked at.
    Bytes request(const CommandFrame& frame, std::uint32_t want) {
        if (want == 0) {
            EXPECT_EQ(Send(port_, frame, 100), 1);
            return {};
        }
        Bytes reply(want + 8, 0xEE);
        std::uint32_t received = 0;
        SendAndReceive(port_, frame, reply.data(), want + 8, kDefaultTimeouts, &received);
        reply.resize(received);
        return reply;
    }
    // Reads up to `want` bytes of whatever reply is pending; nothing when the read times out.
    std::optional<Bytes> read(std::uint32_t want) {
        Bytes reply(want, 0xEE);
        std::uint32_t received = 0;
        // A timeout returns nullopt and a reply of no bytes returns an empty vector, so a caller
        // can tell the two apart, which request() does not allow.
        if (port_.ReadReply(port_.readPipe, reply.data(), want, &received, 100) == 0) {
            return std::nullopt;
        }
        reply.resize(received);
        return reply;
    }
    Instrument& instrument() { return bench_.instrument(id_); }
    Bench& bench() { return bench_; }

private:
    // Declared before port_, whose initialiser takes it: members are constructed in this order and
    // destroyed in reverse.
    Bench bench_;
    std::size_t id_ = 0;
    USBPort port_;
};

TEST(Instrument, SetRequestsLeaveNoReplyPending) {
    Wire wire(FamilyType::QSFP);
    wire.request({{0, 0xFC}, {1, 0}, {3, 0}, {4, 3}});
    EXPECT_FALSE(wire.instrument().replyPending());
    // A get request queues its reply; any following write replaces it.
    CommandFrame get;
    get.set({{0, 0xFC}, {1, 1}, {3, 0}});
    wire.request({{0, 0xFC}, {1, 0}, {3, 0}, {4, 2}});
    // The get is built earlier but sent only here, so it reports 2 from the second set and not 3
    // from the first. Reading the reply also clears it, as the next check shows.
    EXPECT_EQ(wire.request(get, 1), Bytes{2});
    EXPECT_FALSE(wire.instrument().replyPending());
}

// A reply is pending only until the next write, whatever that write is: a request that goes
// unanswered never hands its reader the reply of the one before it.
TEST(Instrument, EveryWriteReplacesThePendingReply) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint8_t>> second; // written after a get
        std::optional<Bytes> read; // what a read then brings; nothing: it times out
    };
    const Case cases[] = {
        {"a set request", {{0, 0xFC}, {1, 0}, {3, 3}, {4, 1}, {5, 7}}, std::nullopt},
        {"an unknown request", {{0, 0x00}}, std::nullopt},
        {"a get of another value", {{0, 0xFC}, {1, 1}, {3, 4}, {4, 1}}, Bytes{10}},
    };
    for (const Case& c : cases) {
        Wire wire(FamilyType::QSFP);
        wire.request({{0, 0xFC}, {1, 0}, {3, 0}, {4, 2}}); // bus direction 2
        CommandFrame get;
        get.set({{0, 0xFC}, {1, 1}, {3, 0}}); // bus direction: its reply is {2}
        // Sent without reading, so that {2} is pending when the second write arrives. A stale
        // reply would then read as {2}, which matches none of the expected results.
        wire.request(get, 0);
        CommandFrame second;
        for (const auto& [at, value] : c.second) {
            second[at] = value;
        }
        wire.request(second, 0);
        EXPECT_EQ(wire.read(1), c.read) << c.name;
    }
}

// One request and the exact reply it must bring, after an optional set request. Each pair is a
// frame offset and its value; offsets not listed stay zero. The length of the reply is also the
// number of bytes the test asks for.
struct ReplyCase {
    const char* name;
    FamilyType family;
    std::vector<std::pair<std::size_t, std::uint8_t>> set; // a set request first (may be empty)
    std::vector<std::pair<std::size_t, std::uint8_t>> get;
    Bytes reply;
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Every case gets a fresh bench, so a case with an empty set list reads the value an instrument
// starts with, untouched by the cases before it.
TEST_P(ReplyTest, GetReturnsWhatTheSetStored) {
    const ReplyCase& c = GetParam();
    Wire wire(c.family);
    if (!c.set.empty()) {
        CommandFrame frame;
        for (const auto& [at, value] : c.set) {
            frame[at] = value;
        }
        wire.request(frame, 0);
    }
    CommandFrame frame;
    for (const auto& [at, value] : c.get) {
        frame[at] = value;
    }
    // Comparing whole vectors checks the length too, because request() leaves room for more bytes
    // than the case expects.
    EXPECT_EQ(wire.request(frame, static_cast<std::uint32_t>(c.reply.size())), c.reply);
}

// Byte orders differ between requests. The master clock is sent and returned high byte first: 00
// 06 1A 80 is 400,000, and the default 00 01 86 A0 is 100,000. The slave configuration takes 0x34,
// 0x12 and returns 0x12, 0x34. On SFP the EEPROM request has a bank in byte 4, which moves the
// address and value one byte along; the other families here put the address in byte 4. The last
// case is a set request that does answer.
const ReplyCase kReplyCases[] = {
    {"busDirection",
     FamilyType::QSFP,
     {{0, 0xFC}, {1, 0}, {3, 0}, {4, 1}},
     {{0, 0xFC}, {1, 1}, {3, 0}},
     {1}},
    {"vccLevel",
     FamilyType::SFP,
     {{0, 0xFC}, {1, 0}, {3, 3}, {4, 1}, {5, 17}},
     {{0, 0xFC}, {1, 1}, {3, 4}, {4, 1}},
     {17}},
    {"busLevelIsItsOwn",
     FamilyType::SFP,
     {{0, 0xFC}, {1, 0}, {3, 3}, {4, 1}, {5, 17}},
     {{0, 0xFC}, {1, 1}, {3, 4}, {4, 0}},
     {10}},
    {"masterConfig",
     FamilyType::OSFP,
     {{0, 0xFC},
      {1, 0},
      {3, 7},
      {4, 0x00},
      {5, 0x06},
      {6, 0x1A},
      {7, 0x80},
      {8, 1},
      {9, 0x12},
      {10, 0x34}},
     {{0, 0xFC}, {1, 1}, {3, 7}},
     {0x00, 0x06, 0x1A, 0x80, 1, 0x12, 0x34}},
    {"masterConfigDefault",
     FamilyType::OSFP,
     {},
     {{0, 0xFC}, {1, 1}, {3, 7}},
     {0x00, 0x01, 0x86, 0xA0, 0, 0, 0}},
    {"slaveConfigLowByteFirstIn",
     FamilyType::QSFP_DD,
     {{0, 0xFC}, {1, 0}, {3, 8}, {4, 0x50}, {5, 0x34}, {6, 0x12}},
     {{0, 0xFC}, {1, 1}, {3, 8}},
     {0x50, 0x12, 0x34}},
    {"slaveConfigQsfpRepeat",
     FamilyType::QSFP,
     {{0, 0xFC}, {1, 0}, {3, 8}, {4, 0x50}, {5, 0x34}, {6, 0x12}, {7, 0x34}},
     {{0, 0xFC}, {1, 1}, {3, 8}},
     {0x50, 0x12, 0x34}},
    {"eeprom",
     FamilyType::SFP_DD,
     {{0, 0xFC}, {1, 0}, {3, 6}, {4, 0x10}, {5, 0xAB}},
     {{0, 0xFC}, {1, 1}, {3, 6}, {4, 0x10}},
     {0xAB}},
    {"eepromErased", FamilyType::QSFP, {}, {{0, 0xFC}, {1, 1}, {3, 6}, {4, 0x33}}, {0xFF}},
    {"eepromSfpBank",
     FamilyType::SFP,
     {{0, 0xFC}, {1, 0}, {3, 6}, {4, 2}, {5, 0x10}, {6, 0xAB}},
     {{0, 0xFC}, {1, 1}, {3, 6}, {4, 2}, {5, 0x10}},
     {0xAB}},
    {"eepromSfpOtherBank",
     FamilyType::SFP,
     {{0, 0xFC}, {1, 0}, {3, 6}, {4, 2}, {5, 0x10}, {6, 0xAB}},
     {{0, 0xFC}, {1, 1}, {3, 6}, {4, 1}, {5, 0x10}},
     {0xFF}},
    {"signalMode",
     FamilyType::OSFP,
     {{0, 0xFC}, {1, 0}, {3, 5}, {4, 12}, {5, 1}, {6, 3}},
     {{0, 0xFC}, {1, 1}, {3, 5}, {4, 12}, {5, 1}},
     {3}},
    {"signalState",
     FamilyType::SFP,
     {{0, 0xFC}, {1, 0}, {3, 5}, {4, 9}, {5, 0}, {6, 1}},
     {{0, 0xFC}, {1, 1}, {3, 5}, {4, 9}, {5, 0}},
     {1}},
    {"modeAndStateApart",
     FamilyType::SFP,
     {{0, 0xFC}, {1, 0}, {3, 5}, {4, 9}, {5, 0}, {6, 1}},
     {{0, 0xFC}, {1, 1}, {3, 5}, {4, 9}, {5, 1}},
     {0}},
    {"busLinePullUp",
     FamilyType::SFP_DD,
     {},
     {{0, 0xFC}, {1, 1}, {3, 5}, {4, 22}, {5, 2}},
     {0x5C, 0x12}},
    {"sidebandPullUp",
     FamilyType::QSFP,
     {},
     {{0, 0xFC}, {1, 1}, {3, 5}, {4, 8}, {5, 2}},
     {0x10, 0x27}},
    {"noSignalPullUp", FamilyType::QSFP, {}, {{0, 0xFC}, {1, 1}, {3, 5}, {4, 255}, {5, 2}}, {0, 0}},
    {"busMonitorStartAccepted",
     FamilyType::QSFP,
     {},
     {{0, 0xFC}, {1, 0}, {3, 1}, {4, 0}, {8, 200}},
     {1}},
};

// The case name becomes the test name, so names in the table must be unique and free of spaces and
// hyphens.
INSTANTIATE_TEST_SUITE_P(Requests, ReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Byte 5 tells the two requests apart: 1 sets the mode and 0 the state of the signal in byte 4.
// Signal 19 is read as well, to show that its neighbour's mode did not spill over.
TEST(Instrument, SignalStateIsVisibleToTests) {
    Wire wire(FamilyType::SFP_DD);
    wire.request({{0, 0xFC}, {1, 0}, {3, 5}, {4, 20}, {5, 1}, {6, 2}});
    wire.request({{0, 0xFC}, {1, 0}, {3, 5}, {4, 20}, {5, 0}, {6, 1}});
    EXPECT_EQ(wire.instrument().signalMode(20), 2);
    EXPECT_EQ(wire.instrument().signalState(20), 1);
    EXPECT_EQ(wire.instrument().signalMode(19), 0);
}

// Byte 2 counts the data from byte 7 on, with the offset included, so one offset and three values
// make 4. Byte 5 asks for a START and byte 6 for a STOP.
TEST(Instrument, MasterWriteThenRandomRead) {
    Wire wire(FamilyType::QSFP);
    // Write offset 0x20 and three bytes with a STOP.
    wire.request({{0, 0xF2},
                  {1, 0},
                  {2, 4},
                  {3, 1},
                  {4, 0xA0},
                  {5, 1},
                  {6, 1},
                  {7, 0x20},
                  {8, 0x11},
                  {9, 0x22},
                  {10, 0x33}});
    // Offset without STOP, then a read with a repeated START.
    wire.request({{0, 0xF2}, {1, 0}, {2, 1}, {3, 1}, {4, 0xA0}, {5, 1}, {6, 0}, {7, 0x21}});
    const Bytes got =
        wire.request({{0, 0xF2}, {1, 1}, {2, 2}, {3, 1}, {4, 0xA0}, {5, 1}, {6, 1}}, 2);
    // The first write put 0x11, 0x22 and 0x33 at offsets 0x20 to 0x22; reading two bytes from 0x21
    // skips the first of them.
    EXPECT_EQ(got, (Bytes{0x22, 0x33}));
}

TEST(Instrument, ChainedWritesContinueOneTransaction) {
    Wire wire(FamilyType::SFP);
    CommandFrame first;
    // 57 data bytes from byte 7 on fill a 64-byte frame. Byte 6 is 0, so no STOP ends the
    // transaction and the next frame can continue it.
    first.set({{0, 0xF2}, {1, 0}, {2, 57}, {3, 1}, {4, 0xA2}, {5, 1}, {6, 0}});
    for (std::size_t i = 0; i < 57; ++i) {
        first[7 + i] = static_cast<std::uint8_t>(i); // offset 0, then 1..56 at 0..55
    }
    wire.request(first, 0);
    CommandFrame second = first;
    // Byte 5 is 0, so no new START is sent and the three bytes land at offsets 56 to 58; with a
    // START, 0x90 would be taken as an offset. The rest of the copied data stays in the frame but
    // lies beyond the count of 3.
    second.set({{2, 3}, {5, 0}, {6, 1}, {7, 0x90}, {8, 0x91}, {9, 0x92}});
    wire.request(second, 0);
    wire.request({{0, 0xF2}, {1, 0}, {2, 1}, {3, 1}, {4, 0xA2}, {5, 1}, {6, 0}, {7, 54}});
    const Bytes got =
        wire.request({{0, 0xF2}, {1, 1}, {2, 4}, {3, 1}, {4, 0xA2}, {5, 1}, {6, 1}}, 4);
    // Reading from offset 54 crosses the seam between the two frames: 55 and 56 end the first,
    // 0x90 and 0x91 begin the second.
    EXPECT_EQ(got, (Bytes{55, 56, 0x90, 0x91}));
}

TEST(Instrument, UnansweredReadIsShort) {
    Wire wire(FamilyType::QSFP);
    // Nothing answers at address 0x50 here, so none of the four bytes arrives. The check is on the
    // byte count alone.
    EXPECT_TRUE(
        wire.request({{0, 0xF2}, {1, 1}, {2, 4}, {3, 1}, {4, 0x50}, {5, 1}, {6, 1}}, 4).empty());
}

TEST(Instrument, CaptureBlocksComeFromTheAnnouncedTrace) {
    Wire wire(FamilyType::QSFP);
    // VCC start of 120 samples (240 bytes) on channel 6, then fetch blocks 0 to 2.
    wire.request({{0, 0xFC}, {1, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 0}, {7, 0}, {8, 0}, {9, 240}});
    const auto capture = wire.instrument().lastCapture();
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->byteCount, 240u);
    EXPECT_EQ(capture->source, SOURCE_VCC);
    std::vector<Bytes> blocks;
    // Byte 7 picks the block. A block is 100 bytes, or 50 samples, so 240 bytes fill blocks 0 and
    // 1 and the first 40 bytes of block 2; the reply is still padded to full length.
    for (std::uint8_t b = 0; b < 3; ++b) {
        blocks.push_back(
            wire.request({{0, 0xFC}, {1, 1}, {3, 2}, {4, 1}, {5, 6}, {6, 0}, {7, b}}, 100));
        ASSERT_EQ(blocks.back().size(), 100u);
    }
    EXPECT_NE(blocks[0], Bytes(100, 0));
    // The third block holds samples 100..119 and nothing after them.
    EXPECT_NE(Bytes(blocks[2].begin(), blocks[2].begin() + 40), Bytes(40, 0));
    EXPECT_EQ(Bytes(blocks[2].begin() + 40, blocks[2].end()), Bytes(60, 0));
    // The same request renders the same trace.
    EXPECT_EQ(wire.request({{0, 0xFC}, {1, 1}, {3, 2}, {4, 1}, {5, 6}, {6, 0}, {7, 0}}, 100),
              blocks[0]);
}

TEST(Instrument, BusMonitorTracesDiffer) {
    Wire wire(FamilyType::OSFP);
    // Starting the bus monitor is a set request that answers with one byte, so that byte is read
    // here before any block is fetched.
    EXPECT_EQ(
        wire.request({{0, 0xFC}, {1, 0}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 200}}, 1),
        Bytes{1});
    const Bytes scl =
        wire.request({{0, 0xFC}, {1, 1}, {3, 2}, {4, 0}, {5, 3}, {6, 0}, {7, 1}}, 100);
    const Bytes sda =
        wire.request({{0, 0xFC}, {1, 1}, {3, 2}, {4, 0}, {5, 4}, {6, 0}, {7, 1}}, 100);
    // The sizes are asserted first, because a missing or short reply would also make the two
    // traces differ.
    ASSERT_EQ(scl.size(), 100u);
    ASSERT_EQ(sda.size(), 100u);
    EXPECT_NE(scl, sda);
}

TEST(Instrument, UnknownRequestsAreLoggedAndIgnored) {
    Wire wire(FamilyType::SFP_DD);
    wire.request({{0, 0x17}, {1, 1}, {3, 9}});
    EXPECT_EQ(wire.instrument().frameCount(), 1u);
    EXPECT_FALSE(wire.instrument().replyPending());
}

// With room for two frames, writes 1, 2 and 3 leave 2 and 3, listed oldest first.
TEST(Instrument, FrameLogKeepsTheNewest) {
    Wire wire(FamilyType::QSFP);
    wire.instrument().setFrameLogCapacity(2);
    for (std::uint8_t d : {1, 2, 3}) {
        wire.request({{0, 0xFC}, {1, 0}, {3, 0}, {4, d}});
    }
    const auto frames = wire.instrument().frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes[4], 2);
    EXPECT_EQ(frames[1].bytes[4], 3);
}

} // namespace
} // namespace Korvel::Sim

namespace Korvel::Sim {
namespace {

TEST(Instrument, BusMonitorStartCanBeRefused) {
    Wire wire(FamilyType::SFP);
    wire.instrument().setBusMonitorStartReply(0);
    // A refusal is still a reply: one byte of value 0, not the empty vector a timeout would give.
    EXPECT_EQ(wire.request({{0, 0xFC}, {1, 0}, {3, 1}, {4, 0}, {8, 200}}, 1), Bytes{0});
}

TEST(Instrument, ReferencesOutliveRemoval) {
    Wire wire(FamilyType::QSFP);
    // Taken before the removal, because wire.instrument() looks the id up on the bench, which is
    // empty afterwards. Listing an empty bench still succeeds, with no entries.
    Instrument& old = wire.instrument();
    wire.bench().removeAll();
    EXPECT_EQ(old.family(), FamilyType::QSFP);
    EXPECT_EQ(wire.bench().instrumentCount(), 0u);
    std::vector<InterfaceInfo> interfaces;
    EXPECT_TRUE(wire.bench().listInterfaces(interfaces));
    EXPECT_TRUE(interfaces.empty());
}

} // namespace
} // namespace Korvel::Sim

namespace Korvel::Sim {
namespace {

// A capture start frame and the source, code and byte count the instrument must read from it.
struct StartCase {
    const char* name;
    FamilyType family;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;
    CaptureRequest expected;
};

class CaptureStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(CaptureStartTest, ReadsTheCountWhereTheFamilyPutsIt) {
    const StartCase& c = GetParam();
    Wire wire(c.family);
    CommandFrame frame;
    for (const auto& [at, value] : c.bytes) {
        frame[at] = value;
    }
    // Only the bus monitor start has a reply to collect; asking for one after the other starts
    // would just run into the timeout.
    wire.request(frame, c.expected.source == SOURCE_I2C_BUS ? 1 : 0);
    const auto got = wire.instrument().lastCapture();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->source, c.expected.source);
    EXPECT_EQ(got->code, c.expected.code);
    EXPECT_EQ(got->byteCount, c.expected.byteCount);
}

// The count's place depends on source and family. VCC and OSFP's analogue code 8 use bytes 8 and
// 9, so 0x01, 0x90 is 400. The QSFP signal monitor uses bytes 6 and 7, and the bus monitor four
// bytes from byte 5, high byte first. The 0x77 pair and the 7 in byte 9 are decoys: reading the
// wrong place would give a different count.
const StartCase kStartCases[] = {
    {"vcc",
     FamilyType::QSFP,
     {{0, 0xFC}, {1, 0}, {3, 1}, {4, 1}, {5, 2}, {8, 0x38}, {9, 0x80}},
     {SOURCE_VCC, 2, 0x3880}},
    {"vccOsfp",
     FamilyType::OSFP,
     {{0, 0xFC}, {1, 0}, {3, 1}, {4, 1}, {5, 5}, {8, 0x00}, {9, 0xC8}},
     {SOURCE_VCC, 5, 200}},
    {"busMonitor32Bit",
     FamilyType::SFP,
     {{0, 0xFC}, {1, 0}, {3, 1}, {4, 0}, {5, 0x01}, {6, 0x02}, {7, 0x03}, {8, 0x04}, {9, 7}},
     {SOURCE_I2C_BUS, 0, 0x01020304}},
    {"sigMonitorCountAfterCode",
     FamilyType::QSFP,
     {{0, 0xFC}, {1, 0}, {3, 1}, {4, 2}, {5, 9}, {6, 0x00}, {7, 0xC8}, {8, 0x77}, {9, 0x77}},
     {SOURCE_SIGNAL, 9, 200}},
    {"analogueCountLikeVcc",
     FamilyType::OSFP,
     {{0, 0xFC}, {1, 0}, {3, 1}, {4, 2}, {5, 8}, {6, 0}, {7, 0}, {8, 0x01}, {9, 0x90}},
     {SOURCE_SIGNAL, 8, 400}},
};

INSTANTIATE_TEST_SUITE_P(Starts, CaptureStartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each request uses up one fault, in the order they were queued, and the third finds none left.
// The first two both give an empty vector, so the clock is what shows that the first one waited
// out its 100 ms.
TEST(Instrument, QueuedFaultsHitInTurn) {
    Wire wire(FamilyType::QSFP);
    wire.instrument().injectFault({FaultKind::ReadTimeout});
    wire.instrument().injectFault({FaultKind::ShortReply, FaultTiming::AtOnce, 0});
    const std::vector<std::pair<std::size_t, std::uint8_t>> get{{0, 0xFC}, {1, 1}, {3, 0}};
    CommandFrame frame;
    for (const auto& [at, value] : get) {
        frame[at] = value;
    }
    const auto before = wire.bench().clock().nowMs();
    EXPECT_TRUE(wire.request(frame, 1).empty()); // timed out
    EXPECT_EQ(wire.bench().clock().nowMs() - before, 100u);
    EXPECT_TRUE(wire.request(frame, 1).empty()); // short: nothing came
    // One byte of value 0, the direction nobody has set yet, as opposed to the empty results
    // above.
    EXPECT_EQ(wire.request(frame, 1), Bytes{0});
    EXPECT_EQ(wire.instrument().pendingFaultCount(), 0u);
}

// Two ports share one instrument. The first leaves its reply unread while another thread completes
// a Ping, a write that would replace the pending reply if both came from the same thread.
TEST(Instrument, RepliesBelongToTheThreadThatAsked) {
    Bench bench;
    bench.clock().setVirtual(true);
    bench.attach(FamilyType::SFP);
    USBPort mine(bench, profileOf(FamilyType::SFP).vidPid);
    USBPort other(bench, profileOf(FamilyType::SFP).vidPid);
    ASSERT_EQ(mine.OpenPipes(), 1);
    ASSERT_EQ(other.OpenPipes(), 1);

    CommandFrame direction;
    direction.setHeader(MARKER_COMMAND, ACCESS_GET, GROUP_BUS_DIRECTION);
    ASSERT_EQ(mine.WriteFrame(mine.writePipe, direction.data(), nullptr, 100), 1);
    // Joined at once, so the Ping has finished before the first port reads and the order does not
    // depend on scheduling.
    std::thread([&] {
        std::uint8_t ping[FRAME_SIZE]{MARKER_PING, ACCESS_GET};
        std::uint8_t reply[PING_REPLY_LENGTH];
        std::uint32_t length = PING_REPLY_LENGTH;
        EXPECT_EQ(other.Exchange(ping, reply, &length, 100), 1);
    }).join();
    std::uint8_t reply[PING_REPLY_LENGTH];
    std::uint32_t count = 0;
    // Asks for a full Ping's length although one byte is due, so a reply that belongs to the other
    // thread would show in the count.
    ASSERT_EQ(mine.ReadReply(mine.readPipe, reply, PING_REPLY_LENGTH, &count, 100), 1);
    EXPECT_EQ(count, 1u) << "the bus direction's one byte, not the other thread's Ping";
}

} // namespace
} // namespace Korvel::Sim

namespace Korvel::Sim {
namespace {

// Records what the instrument tells its module about the bus clock.
class ClockRecorder final : public ModuleSlot {
public:
    // Keeps a reference to the caller's vector, because the instrument takes ownership of the
    // recorder and the test still has to read the values afterwards.
    explicit ClockRecorder(std::vector<std::uint32_t>& seen) : seen_(seen) {}
    MasterResult masterWrite(std::uint8_t, const std::uint8_t*, std::size_t, bool, bool) override {
        return {};
    }
    MasterResult masterRead(std::uint8_t, std::uint8_t*, std::size_t, bool, bool) override {
        return {};
    }
    void renderBusTraces(std::uint16_t*, std::uint16_t*, std::size_t) override {}
    void renderVccTrace(std::uint8_t, std::uint16_t*, std::size_t) override {}
    void renderSignalTrace(std::uint8_t, std::uint16_t*, std::size_t) override {}
    void renderAnalogueTrace(std::uint8_t, std::uint16_t*, std::size_t) override {}
    void setSignalMode(std::uint8_t, std::uint8_t) override {}
    std::uint8_t signalMode(std::uint8_t) const override { return 0; }
    void driveSignal(std::uint8_t, std::uint8_t) override {}
    std::uint8_t readSignal(std::uint8_t) const override { return 0; }
    std::uint16_t pullUpReading(std::uint8_t) const override { return 0; }
    // The only call that leaves a trace; the other overrides do nothing or return a default value.
    void setBusClockHz(std::uint32_t hz) override { seen_.push_back(hz); }

private:
    std::vector<std::uint32_t>& seen_;
};

TEST(Instrument, TellsTheModuleTheMasterClock) {
    Wire wire(FamilyType::QSFP_DD);
    std::vector<std::uint32_t> seen;
    wire.instrument().setModuleSlot(std::make_unique<ClockRecorder>(seen));
    // 400 kHz: 400,000 on the wire.
    wire.request({{0, 0xFC}, {1, 0}, {3, 7}, {4, 0x00}, {5, 0x06}, {6, 0x1A}, {7, 0x80}});
    // The first value comes from installing the slot, when the module is told the default clock;
    // the second comes from the request, where 0x00061A80 is 400,000.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{100000, 400000}));
}

} // namespace
} // namespace Korvel::Sim
