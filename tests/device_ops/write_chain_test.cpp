// I2C master writes: the chain of requests that carries a payload longer than one frame, the
// pieces, flags and pauses of I2C_Master_Write, and I2C_Master_Read's host buffer.
#include "device_ops/recording_layer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace Korvel::Testing {
namespace {

// The tests drive I2C_WritePacket, I2C_Master_Write and I2C_Master_Read on a Rig and then examine
// what its recording layer saw: the frames written, the reads asked for and the pauses. Payload
// bytes count upwards and the two flags have different non-zero values, so a byte from the wrong
// offset or a flag on the wrong request shows. The write tests list the expected requests by hand
// and leave the comparison to expectRequests. Failures are scripted by request number before the
// call, so the number of recorded writes tells where a transfer stopped.
constexpr std::uint8_t kFirst = 0xF1;
constexpr std::uint8_t kLast = 0x1F;

// Byte i holds i + 1, so the longest payload used here, 255 bytes, runs from 1 to 255 without a
// repeat or a zero. A length of 0 gives an empty vector.
std::vector<std::uint8_t> payload(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    return data;
}

// One request of a chain as it must appear on the wire.
struct Request {
    // The offset counts from the start of the whole payload, also where I2C_Master_Write has cut
    // it into pieces.
    std::size_t offset, length;
    std::uint8_t first, last;
};

void expectRequests(const RecordingLayer& layer, const std::vector<std::uint8_t>& data,
                    const std::vector<Request>& expected, std::uint8_t address) {
    const auto writes = layer.writes();
    // An ASSERT leaves only this helper, not the calling test. It has to come before the loop,
    // which indexes the recorded writes by the expected count.
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const auto& f = writes[i].frame;
        const Request& r = expected[i];
        // Seven header bytes precede the payload. Byte 1 is 0 for a write, where MasterRead
        // expects 1, and byte 2 counts the payload bytes of this request alone, not of the
        // transfer.
        EXPECT_EQ(f[0], 0xF2);
        EXPECT_EQ(f[1], 0);
        EXPECT_EQ(f[2], r.length);
        EXPECT_EQ(f[3], 1);
        EXPECT_EQ(f[4], address);
        EXPECT_EQ(f[5], r.first);
        EXPECT_EQ(f[6], r.last);
        // A request goes out as a full 64-byte frame even when it carries one payload byte or
        // none.
        EXPECT_EQ(writes[i].size, 64U);
        EXPECT_EQ(writes[i].timeoutMs, 100U);
        for (std::size_t k = 0; k < r.length; ++k) {
            ASSERT_EQ(f[7 + k], data[r.offset + k]) << "payload byte " << k;
        }
    }
}

TEST(WritePacket, LongPayloadGoesOutAsAChainOfFrames) {
    struct Row {
        std::size_t length;
        std::vector<Request> requests;
    };
    // A frame of 64 bytes less 7 of header leaves room for 57. So 58 splits into 57 + 1, 114 is
    // exactly two full requests with no empty third, and 255 is 4 * 57 + 27. An empty payload
    // still sends one request, which carries both flags. In a longer chain the first flag goes
    // with the first request and the last flag with the final one; the others hold 0.
    const Row rows[] = {
        {0, {{0, 0, kFirst, kLast}}},
        {1, {{0, 1, kFirst, kLast}}},
        {57, {{0, 57, kFirst, kLast}}},
        {58, {{0, 57, kFirst, 0}, {57, 1, 0, kLast}}},
        {64, {{0, 57, kFirst, 0}, {57, 7, 0, kLast}}},
        {114, {{0, 57, kFirst, 0}, {57, 57, 0, kLast}}},
        {255,
         {{0, 57, kFirst, 0},
          {57, 57, 0, 0},
          {114, 57, 0, 0},
          {171, 57, 0, 0},
          {228, 27, 0, kLast}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("length " + std::to_string(r.length));
        Rig rig(FamilyType::QSFP);
        const auto data = payload(r.length);
        EXPECT_EQ(rig->I2C_WritePacket(0xA0, data.data(), static_cast<std::uint8_t>(r.length),
                                       kFirst, kLast),
                  1);
        expectRequests(rig.layer, data, r.requests, 0xA0);
        EXPECT_TRUE(rig.layer.pauses().empty());
        EXPECT_TRUE(rig.layer.reads().empty());
        // A short last request leaves the rest of the frame as the one before left it.
        const auto last = rig.layer.writes().back().frame;
        // For 64 bytes the last request carries 7, so the check starts at frame byte 14. The
        // request before it had offset 0, and byte 14 must still hold data[0 + 14 - 7], which is
        // 8. A request followed by another carries 57 bytes, so i - 7, at most 56, stays inside
        // it. With a single request nothing was there before, and the sentinel remains.
        const std::size_t end = 7 + r.requests.back().length;
        for (std::size_t i = end; i < 64; ++i) {
            const std::uint8_t expected =
                r.requests.size() > 1 ? data[r.requests[r.requests.size() - 2].offset + i - 7]
                                      : Rig::kSentinel;
            EXPECT_EQ(last[i], expected) << "frame byte " << i;
        }
    }
}

// Later bytes would land at the wrong place: the chain stops at its first failed request.
TEST(WritePacket, ChainStopsAtTheFirstFailure) {
    // 150 bytes make three requests (57 + 57 + 36), so the loop fails each of them in turn.
    for (std::size_t failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        Rig rig(FamilyType::SFP);
        rig.layer.writeFailures[failing] = TransferErrorKind::TimedOut;
        const auto data = payload(150);
        EXPECT_EQ(rig->I2C_WritePacket(0xA2, data.data(), 150, 1, 1), 0);
        // The failed write is recorded too, hence the + 1.
        EXPECT_EQ(rig.layer.writes().size(), failing + 1);
    }
    // With the port not open the call fails before anything reaches the layer.
    Rig closed(FamilyType::SFP, false);
    const auto data = payload(150);
    EXPECT_EQ(closed->I2C_WritePacket(0xA2, data.data(), 150, 1, 1), 0);
    EXPECT_TRUE(closed.layer.events.empty());
}

TEST(MasterWrite, PiecesFlagsAndPauses) {
    struct Row {
        std::size_t length;
        std::vector<Request> requests;
        std::vector<std::uint32_t> pauses;
    };
    // I2C_Master_Write first cuts the payload into pieces of 64 bytes, and each piece becomes its
    // own chain of 57 + 7. So 150 is 64 + 64 + 22, five requests, where I2C_WritePacket needs
    // three. A pause of 10 follows each full piece, even when it is the last: 64 gives one pause,
    // 128 two, 40 none. The flags belong to the whole transfer, so the chains in the middle carry
    // 0 in both. Unlike I2C_WritePacket, a length of 0 sends nothing.
    const Row rows[] = {
        {0, {}, {}},
        {40, {{0, 40, kFirst, kLast}}, {}},
        {64, {{0, 57, kFirst, 0}, {57, 7, 0, kLast}}, {10}},
        {128, {{0, 57, kFirst, 0}, {57, 7, 0, 0}, {64, 57, 0, 0}, {121, 7, 0, kLast}}, {10, 10}},
        {150,
         {{0, 57, kFirst, 0}, {57, 7, 0, 0}, {64, 57, 0, 0}, {121, 7, 0, 0}, {128, 22, 0, kLast}},
         {10, 10}},
        {255,
         {{0, 57, kFirst, 0},
          {57, 7, 0, 0},
          {64, 57, 0, 0},
          {121, 7, 0, 0},
          {128, 57, 0, 0},
          {185, 7, 0, 0},
          {192, 57, 0, 0},
          {249, 6, 0, kLast}},
         {10, 10, 10}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("length " + std::to_string(r.length));
        Rig rig(FamilyType::QSFP_DD);
        const auto data = payload(r.length);
        EXPECT_EQ(rig->I2C_Master_Write(0x50, data.data(), static_cast<std::uint8_t>(r.length),
                                        kFirst, kLast),
                  1);
        expectRequests(rig.layer, data, r.requests, 0x50);
        // This compares the number and length of the pauses, not their place between the writes.
        EXPECT_EQ(rig.layer.pauses(), r.pauses);
    }
}

TEST(MasterWrite, FailedPieceDoesNotStopTheTransfer) {
    Rig rig(FamilyType::OSFP);
    // The first request of the second piece fails; the second piece's chain stops there, and
    // the third piece still goes out.
    rig.layer.writeFailures[2] = TransferErrorKind::Other;
    const auto data = payload(150);
    EXPECT_EQ(rig->I2C_Master_Write(0x50, data.data(), 150, 1, 1), 0);
    // Requests 0 and 1 are the first piece, 2 is the one that fails and 3 is the 22-byte third
    // piece. The remaining 7 bytes of the second piece are not sent, yet its pause is still made
    // and the call returns 0.
    EXPECT_EQ(rig.layer.writes().size(), 4U);
    EXPECT_EQ(rig.layer.writes().back().frame[2], 22);
    EXPECT_EQ(rig.layer.pauses(), (std::vector<std::uint32_t>{10, 10}));

    Rig closed(FamilyType::OSFP, false);
    // Without an open port an empty write still succeeds, since there is nothing to send.
    EXPECT_EQ(closed->I2C_Master_Write(0x50, data.data(), 0, 1, 1), 1);
    EXPECT_EQ(closed->I2C_Master_Write(0x50, data.data(), 10, 1, 1), 0);
}

TEST(MasterRead, FrameAndHostBuffer) {
    struct Row {
        const char* name;
        ReadScript script;
        std::int32_t status;
        std::size_t arrived;
    };
    const Row rows[] = {
        {"complete", {{1, 2, 3, 4, 5, 6, 7, 8}}, 1, 8},
        {"short", {{1, 2, 3}}, 2, 3},
        {"fails", {{}, TransferErrorKind::TimedOut}, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig(FamilyType::SFP_DD);
        rig.layer.readScripts[0] = r.script;
        // 0xCC occurs in none of the scripted replies, so a byte that was not overwritten can be
        // told apart.
        std::vector<std::uint8_t> buffer(8, 0xCC);
        EXPECT_EQ(rig->I2C_Master_Read(0xA0, buffer.data(), 8, 1, 1), r.status);
        const auto w = rig.layer.writes();
        ASSERT_EQ(w.size(), 1U);
        // A read request is the same seven-byte header with 1 in byte 1 and the number of bytes
        // wanted in byte 2. It has no payload, so byte 7 keeps the sentinel.
        for (auto [i, v] :
             std::initializer_list<std::pair<int, std::uint8_t>>{{0, 0xF2},
                                                                 {1, 1},
                                                                 {2, 8},
                                                                 {3, 1},
                                                                 {4, 0xA0},
                                                                 {5, 1},
                                                                 {6, 1},
                                                                 {7, Rig::kSentinel}}) {
            EXPECT_EQ(w[0].frame[i], v) << i;
        }
        // The read asks for just the bytes the host wants, not for a whole frame.
        EXPECT_EQ(rig.layer.reads()[0].size, 8U);
        // The host's buffer keeps what did not arrive: the status tells the host.
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(buffer[i], i < r.arrived ? r.script.bytes[i] : 0xCC) << i;
        }
    }
    Rig closed(FamilyType::SFP_DD, false);
    std::vector<std::uint8_t> buffer(8, 0xCC);
    EXPECT_EQ(closed->I2C_Master_Read(0xA0, buffer.data(), 8, 1, 1), 0);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, 0xCC));
}

} // namespace
} // namespace Korvel::Testing
