// Ping on the simulated bench: the frame bytes it writes, and its statuses.
#include "analyzer/analyzers.h"
#include "sim/bench.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Korvel {
namespace {

using Sim::Bench;
using Sim::FaultKind;
using Sim::FaultTiming;

// Checks which bytes of the analyzer's command frame Ping writes, and what it returns when the
// port is open, not open or given a cut reply. The fixture attaches one instrument and builds its
// analyzer but leaves the port closed, so a test that expects an answer must open it first. The
// frame lives on in the analyzer between requests, and bytes that Ping does not set go out as the
// previous request left them.
class PingTest : public ::testing::Test {
protected:
    PingTest() {
        bench.clock().setVirtual(true);
        id = bench.attach(FamilyType::SFP_DD);
        analyzer = makeAnalyzer(FamilyType::SFP_DD, bench);
    }
    Sim::Instrument& instrument() { return bench.instrument(id); }

    Bench bench;
    std::size_t id = 0;
    std::unique_ptr<AnalyzerBase> analyzer;
    std::uint8_t reply[PING_REPLY_LENGTH];
};

TEST_F(PingTest, ChangesOnlyBytesZeroOneAndThree) {
    ASSERT_EQ(analyzer->OpenUSBPort(), 1);
    CommandFrame pattern;
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        // A known value in each position exposes a stray write: byte 5, for one, must go out as
        // 0x45.
        pattern[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    analyzer->frame = pattern;
    ASSERT_EQ(analyzer->Ping(reply), STATUS_COMPLETE);

    CommandFrame expected = pattern;
    expected[0] = MARKER_PING;
    expected[1] = ACCESS_GET;
    expected[3] = GROUP_PING;
    const auto frames = instrument().frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, expected.bytes);
    // The analyzer's own frame is compared as well, because it is the starting point of the next
    // request.
    EXPECT_EQ(analyzer->frame.bytes, expected.bytes);
}

TEST_F(PingTest, CarriesTheLengthOfAnEarlierMasterRead) {
    ASSERT_EQ(analyzer->OpenUSBPort(), 1);
    std::uint8_t buffer[8];
    // Run only for what it leaves behind: its length of 8 stays in byte 2 of the shared frame.
    analyzer->I2C_Master_Read(0xA0, buffer, 8, 1, 1);
    ASSERT_EQ(analyzer->Ping(reply), STATUS_COMPLETE);
    const auto frames = instrument().frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].bytes[0], MARKER_PING);
    EXPECT_EQ(frames[1].bytes[2], 8) << "Ping does not write byte 2";
}

TEST_F(PingTest, PortNotOpenWritesNothingAndLeavesTheReply) {
    std::memset(reply, 0x5A, sizeof reply);
    EXPECT_EQ(analyzer->Ping(reply), STATUS_NOT_DONE);
    EXPECT_EQ(instrument().frameCount(), 0u);
    for (std::uint8_t b : reply) {
        EXPECT_EQ(b, 0x5A);
    }
}

TEST_F(PingTest, ShortReplyFillsOnlyWhatCame) {
    ASSERT_EQ(analyzer->OpenUSBPort(), 1);
    // Cuts the next reply to 12 bytes. Those must match the instrument's identity, and the rest of
    // the buffer must keep its 0x5A fill. The fault is spent after one reply.
    instrument().injectFault({FaultKind::ShortReply, FaultTiming::AtOnce, 12});
    std::memset(reply, 0x5A, sizeof reply);
    EXPECT_EQ(analyzer->Ping(reply), STATUS_SHORT_REPLY);
    const auto identity = instrument().identity();
    EXPECT_EQ(0, std::memcmp(reply, identity.data(), 12));
    for (std::size_t i = 12; i < PING_REPLY_LENGTH; ++i) {
        EXPECT_EQ(reply[i], 0x5A) << i;
    }
    EXPECT_EQ(analyzer->Ping(reply), STATUS_COMPLETE) << "the next Ping is whole again";
}

} // namespace
} // namespace Korvel
