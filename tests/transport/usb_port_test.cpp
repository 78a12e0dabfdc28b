// The pipe transport and the two request sequences on the simulated bench: open and close,
// and every fault the instrument can show.
#include "analyzer/analyzers.h"
#include "sim/bench.h"
#include "transport/usb_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Korvel {
namespace {

using Sim::Bench;
using Sim::Fault;
using Sim::FaultKind;
using Sim::FaultTarget;
using Sim::FaultTiming;

// Runs the port's open, close and exchange, and the Send and SendAndReceive sequences built on it,
// against one simulated QSFP. A typical test opens the port, arms a fault on the instrument, makes
// a request, and then checks the status, the bytes received, the pipes still held and the virtual
// time that passed. Faults wait on the instrument until a transfer of their kind meets them, so
// the order of opening, arming and requesting matters. An invalid handle closes both pipes, while
// the other transfer faults leave the port open.
class PortTest : public ::testing::Test {
protected:
    PortTest() {
        bench.clock().setVirtual(true);
        id = bench.attach(FamilyType::QSFP);
    }
    Sim::Instrument& instrument() { return bench.instrument(id); }

    Bench bench;
    std::size_t id = 0;
    // Declared after the bench it works on, so it is built later and destroyed earlier.
    USBPort port{bench, profileOf(FamilyType::QSFP).vidPid};
};

TEST_F(PortTest, CloseWithoutOpenClosesNothing) {
    // Closing succeeds with nothing held, and does so repeatedly, so a caller need not ask first
    // whether the port is open.
    EXPECT_TRUE(port.ClosePipes());
    EXPECT_TRUE(port.ClosePipes());
    EXPECT_EQ(bench.openPipeCount(), 0u);
}

TEST_F(PortTest, OpenCloseAndReopen) {
    ASSERT_EQ(port.OpenPipes(), 1);
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.deviceIndex, 0);
    EXPECT_NE(port.writePipe, port.readPipe);
    EXPECT_EQ(bench.openPipeCount(), 2u);

    // Opening again closes the held pipes first: none leak.
    const PipeHandle oldWrite = port.writePipe;
    ASSERT_EQ(port.OpenPipes(), 1);
    EXPECT_EQ(bench.openPipeCount(), 2u);
    // The count of two would also hold if the second open had done nothing; a different handle
    // shows that the pipes really were replaced.
    EXPECT_NE(port.writePipe, oldWrite);

    EXPECT_TRUE(port.ClosePipes());
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(bench.openPipeCount(), 0u);
    EXPECT_TRUE(port.ClosePipes());

    ASSERT_EQ(port.OpenPipes(), 1);
    std::uint8_t request[FRAME_SIZE]{MARKER_PING, ACCESS_GET};
    std::uint8_t reply[PING_REPLY_LENGTH];
    // Goes in as the room in the reply buffer and comes back as the number of bytes received, so
    // it must be set before each call.
    std::uint32_t length = PING_REPLY_LENGTH;
    EXPECT_EQ(port.Exchange(request, reply, &length, 100), STATUS_COMPLETE);
    EXPECT_EQ(length, PING_REPLY_LENGTH);
}

TEST_F(PortTest, OpenWithoutInstrument) {
    // The port was built while the instrument was attached. That it now finds nothing shows that
    // the search happens when opening, not when constructing.
    bench.removeAll();
    EXPECT_EQ(port.OpenPipes(), 0);
    EXPECT_EQ(port.deviceIndex, -1);
    EXPECT_EQ(port.writePipe, kInvalidPipe);
    EXPECT_EQ(port.readPipe, kInvalidPipe);
}

TEST_F(PortTest, ReopenWithOneHeldPipeClosesIt) {
    // The last value skips one pipe open, so the request pipe succeeds and the fault hits the
    // reply pipe.
    instrument().injectFault({FaultKind::PipeOpenFails, FaultTiming::AtOnce, 0, 1}); // read pipe
    EXPECT_EQ(port.OpenPipes(), 0);
    // A failed open does not undo its first half: the request pipe stays held until the next
    // OpenPipes or ClosePipes.
    EXPECT_NE(port.writePipe, kInvalidPipe);
    EXPECT_EQ(port.readPipe, kInvalidPipe);
    EXPECT_EQ(bench.openPipeCount(), 1u);
    ASSERT_EQ(port.OpenPipes(), 1);
    // Two and not three: the pipe left over from the failed attempt was closed before the new pair
    // opened.
    EXPECT_EQ(bench.openPipeCount(), 2u);
}

struct OpenCase {
    const char* name;
    std::uint32_t skip; // 0: the request pipe fails, 1: the reply pipe
    bool writeOpen;
    bool readOpen;
};

class PipeOpenTest : public PortTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(PipeOpenTest, APipeThatWillNotOpen) {
    instrument().injectFault({FaultKind::PipeOpenFails, FaultTiming::AtOnce, 0, GetParam().skip});
    EXPECT_EQ(port.OpenPipes(), 0);
    EXPECT_EQ(port.writePipe != kInvalidPipe, GetParam().writeOpen);
    // The two opens are independent: when the request pipe fails, the reply pipe is still opened
    // and is held afterwards.
    EXPECT_EQ(port.readPipe != kInvalidPipe, GetParam().readOpen);
    std::uint8_t request[FRAME_SIZE]{};
    std::uint8_t reply[4];
    std::uint32_t length = 4;
    // One pipe is not enough. Exchange gives up before writing, so the instrument never gets a
    // request whose reply could not be read.
    EXPECT_EQ(port.Exchange(request, reply, &length, 100), STATUS_NOT_DONE);
    EXPECT_EQ(instrument().frameCount(), 0u) << "a half-open port writes nothing";
    EXPECT_TRUE(port.ClosePipes());
    EXPECT_EQ(bench.openPipeCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pipes, PipeOpenTest,
                         ::testing::Values(OpenCase{"requestPipe", 0, false, true},
                                           OpenCase{"replyPipe", 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One row per fault: what the sequence reports and what it leaves behind.
struct FaultCase {
    const char* name;
    Fault fault;
    std::int32_t status;    // of the send-and-receive sequences
    std::uint32_t received; // bytes the reply brought
    bool writeFails;        // the write itself failed (Send reports 0)
    bool dropped;           // both pipes closed afterwards
    const char* printed;    // what reached standard output
    std::size_t cancels;    // cancels the transport asked for
    bool waitsRead;         // a read time-out: the clock runs by the read timeout
    bool waitsWrite;        // a write time-out: by the write timeout
};

// Builds a fault so that rows state only what matters to them. With code 0 the number printed
// follows from the kind, as with 38, 6 and 31 in the table; a code that is given, such as 1167, is
// printed as it is.
Fault fault(FaultKind kind, FaultTiming timing = FaultTiming::AtOnce,
            FaultTarget target = FaultTarget::Write, std::int32_t code = 0,
            std::uint32_t shortLength = 0) {
    Fault f{kind, timing, shortLength};
    f.target = target;
    f.platformCode = code;
    return f;
}

constexpr auto kOnce = FaultTiming::AtOnce;
constexpr auto kLater = FaultTiming::AtCompletion;
constexpr auto kW = FaultTarget::Write;
constexpr auto kR = FaultTarget::Read;

// The rows follow a pattern. A failure at once prints nothing; one at completion prints its code.
// The transport cancels only after an invalid handle or other error at once, not after an end of
// file or a time-out. Only an invalid handle drops the pipes. The first row limits the reply to 20
// bytes, which still makes a complete Ping, so the case without a failure fits the same table.
const FaultCase kFaultCases[] = {
    {"none", fault(FaultKind::ShortReply, kOnce, kW, 0, 20), 1, 20, false, false, "", 0, false,
     false},
    {"writeTimeout", fault(FaultKind::WriteTimeout), 0, 0, true, false, "", 0, false, true},
    {"writeEofAtOnce", fault(FaultKind::EndOfFile, kOnce, kW), 0, 0, true, false, "", 0, false,
     false},
    {"writeEofAtCompletion", fault(FaultKind::EndOfFile, kLater, kW), 0, 0, true, false,
     "Error: 38", 0, false, false},
    {"writeInvalidHandleAtOnce", fault(FaultKind::InvalidHandle, kOnce, kW), 0, 0, true, true, "",
     1, false, false},
    {"writeInvalidHandleAtCompletion", fault(FaultKind::InvalidHandle, kLater, kW), 0, 0, true,
     true, "Error: 6", 0, false, false},
    {"writeOtherAtOnce", fault(FaultKind::OtherError, kOnce, kW), 0, 0, true, false, "", 1, false,
     false},
    {"writeOtherAtCompletion", fault(FaultKind::OtherError, kLater, kW, 1167), 0, 0, true, false,
     "Error: 1167", 0, false, false},
    {"readTimeout", fault(FaultKind::ReadTimeout), 0, 0, false, false, "", 0, true, false},
    // A time-out never completed, whatever timing it was asked for: nothing printed, and the
    // transport does not cancel what the layer cancelled.
    {"readTimeoutAskedAtCompletion", fault(FaultKind::ReadTimeout, kLater), 0, 0, false, false, "",
     0, true, false},
    {"writeTimeoutAskedAtCompletion", fault(FaultKind::WriteTimeout, kLater), 0, 0, true, false, "",
     0, false, true},
    {"shortReply5", fault(FaultKind::ShortReply, kOnce, kW, 0, 5), 2, 5, false, false, "", 0, false,
     false},
    {"shortReply0", fault(FaultKind::ShortReply, kOnce, kW, 0, 0), 2, 0, false, false, "", 0, false,
     false},
    {"readEofAtOnce", fault(FaultKind::EndOfFile, kOnce, kR), 0, 0, false, false, "", 0, false,
     false},
    {"readEofAtCompletion", fault(FaultKind::EndOfFile, kLater, kR), 0, 0, false, false,
     "Error: 38", 0, false, false},
    {"readInvalidHandleAtOnce", fault(FaultKind::InvalidHandle, kOnce, kR), 0, 0, false, true, "",
     1, false, false},
    {"readInvalidHandleAtCompletion", fault(FaultKind::InvalidHandle, kLater, kR), 0, 0, false,
     true, "Error: 6", 0, false, false},
    {"readOtherAtOnce", fault(FaultKind::OtherError, kOnce, kR), 0, 0, false, false, "", 1, false,
     false},
    {"readOtherAtCompletion", fault(FaultKind::OtherError, kLater, kR), 0, 0, false, false,
     "Error: 31", 0, false, false},
};

class FaultTest : public PortTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    // Opens first, then arms the fault and reads the clock, so that only the request itself is
    // measured. The output capture started last has to be ended once by each test, or the next
    // capture would abort the run.
    void SetUp() override {
        ASSERT_EQ(port.OpenPipes(), 1);
        instrument().injectFault(GetParam().fault);
        before = bench.clock().nowMs();
        ::testing::internal::CaptureStdout();
    }
    // What every sequence leaves behind: output, drop, cancels, clock, and whether the next
    // request goes out.
    void checkAftermath(std::uint32_t writeTimeout, std::uint32_t readTimeout) {
        const FaultCase& c = GetParam();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(!port.isOpen(), c.dropped);
        // Both handles are checked because a drop must clear the pair, even if just one pipe
        // reported the invalid handle.
        EXPECT_EQ(port.writePipe == kInvalidPipe, c.dropped);
        EXPECT_EQ(port.readPipe == kInvalidPipe, c.dropped);
        EXPECT_EQ(instrument().cancelCount(), c.cancels);
        // No row sets both flags, so the wait is one full timeout or zero: a read time-out costs
        // 250 ms through Exchange and 1000 ms through SendAndReceive. Failures other than
        // time-outs must use no virtual time.
        const std::uint64_t waited =
            (c.waitsWrite ? writeTimeout : 0) + (c.waitsRead ? readTimeout : 0);
        EXPECT_EQ(bench.clock().nowMs() - before, waited);
        // A reply left waiting would be read by the next request as its own.
        EXPECT_FALSE(instrument().replyPending());

        // The next request: out normally, unless the pipes were dropped (then no write).
        const std::size_t frames = instrument().frameCount();
        std::uint8_t ping[FRAME_SIZE]{MARKER_PING, ACCESS_GET};
        std::uint8_t reply[PING_REPLY_LENGTH];
        std::uint32_t length = PING_REPLY_LENGTH;
        // The fault is spent, so a port that is still open must complete this Ping. A dropped one
        // must refuse it, and the frame count below must not move.
        EXPECT_EQ(port.Exchange(ping, reply, &length, 100), c.dropped ? 0 : 1);
        EXPECT_EQ(instrument().frameCount(), frames + (c.dropped ? 0 : 1));
        EXPECT_EQ(length, c.dropped ? PING_REPLY_LENGTH : PING_REPLY_LENGTH);
    }
    std::uint64_t before = 0;
};

TEST_P(FaultTest, Exchange) {
    const FaultCase& c = GetParam();
    std::uint8_t request[FRAME_SIZE]{MARKER_PING, ACCESS_GET};
    // The extra byte is a guard: when a whole reply arrives, the check below reads the element
    // just past it.
    std::uint8_t reply[PING_REPLY_LENGTH + 1];
    std::memset(reply, 0xEE, sizeof reply);
    std::uint32_t length = PING_REPLY_LENGTH;
    const std::int32_t status = port.Exchange(request, reply, &length, 250);
    EXPECT_EQ(status, c.status);
    // A failed write leaves the length as it came in; a failed read sets it to 0.
    EXPECT_EQ(length, c.writeFails ? PING_REPLY_LENGTH : c.received);
    EXPECT_EQ(instrument().frameCount(), c.writeFails ? 0u : 1u);
    // With 5 bytes received this looks at reply[5], the first byte that must still hold the fill.
    EXPECT_EQ(reply[c.received], 0xEE) << "nothing past the bytes received";
    checkAftermath(EXCHANGE_WRITE_TIMEOUT_MS, 250);
}

TEST_P(FaultTest, SendAndReceive) {
    const FaultCase& c = GetParam();
    CommandFrame frame;
    frame.setHeader(MARKER_COMMAND, ACCESS_GET, GROUP_MASTER_CONFIG); // a 7-byte reply
    std::uint8_t reply[8];
    // A value that no row expects, so a result of 0 after a failed write shows that the sequence
    // set it. Exchange differs here and leaves its length alone.
    std::uint32_t received = 77;
    // Each request's own timeouts, unlike Exchange's fixed write timeout.
    const std::int32_t status = SendAndReceive(port, frame, reply, 7, {300, 1000}, &received);
    // The rows are written for a Ping reply, while this request brings at most 7 bytes: a limit of
    // 20 becomes 7, and one of 5 stays 5.
    const std::uint32_t expected = std::min<std::uint32_t>(c.received, 7);
    EXPECT_EQ(status, c.status == 2 && expected == 7 ? 1 : c.status);
    EXPECT_EQ(received, c.writeFails ? 0u : expected);
    EXPECT_EQ(instrument().frameCount(), c.writeFails ? 0u : 1u);
    checkAftermath(300, 1000);
}

TEST_P(FaultTest, Send) {
    const FaultCase& c = GetParam();
    CommandFrame frame;
    frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_BUS_DIRECTION);
    frame[4] = 1;
    const std::int32_t status = Send(port, frame, 1000);
    EXPECT_EQ(status, c.writeFails ? 0 : 1);
    EXPECT_EQ(instrument().frameCount(), c.writeFails ? 0u : 1u);
    // The direction changes only if the instrument received the frame, so this checks the effect
    // as well as the status.
    EXPECT_EQ(instrument().busDirection(), c.writeFails ? 0 : 1);
    // The aftermath check runs an Exchange of its own, which would meet a read fault that is still
    // armed. It therefore fits only rows whose fault the write has used up.
    if (c.writeFails) {
        checkAftermath(1000, 0);
    } else {
        // No read: a read fault still waits for the next read.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(port.isOpen());
        // Send succeeded without touching the reply pipe, so the armed fault must still be there.
        EXPECT_EQ(instrument().pendingFaultCount(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortTest, ARequestAfterADropFailsWithoutAWrite) {
    ASSERT_EQ(port.OpenPipes(), 1);
    bench.unplug(id);
    CommandFrame frame;
    frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_BUS_DIRECTION);
    // The pipes are still held after the unplug, so it is this write that meets the invalid handle
    // and drops them.
    EXPECT_EQ(Send(port, frame, 100), 0);
    EXPECT_FALSE(port.isOpen()) << "invalid handle drops both pipes";
    EXPECT_EQ(bench.openPipeCount(), 0u);
    EXPECT_EQ(Send(port, frame, 100), 0);
    std::uint8_t reply[1];
    EXPECT_EQ(SendAndReceive(port, frame, reply, 1, kDefaultTimeouts), 0);
    EXPECT_EQ(instrument().frameCount(), 0u);
    // The single cancel belongs to the first Send. The two later requests found no pipes and never
    // started a transfer.
    EXPECT_EQ(instrument().cancelCount(), 1u);

    // Plugged back in, the port opens anew and requests go out again.
    bench.replug(id);
    ASSERT_EQ(port.OpenPipes(), 1);
    EXPECT_EQ(Send(port, frame, 100), 1);
    EXPECT_EQ(instrument().frameCount(), 1u);
}

TEST_F(PortTest, AReadWithNoReplyDueTimesOut) {
    ASSERT_EQ(port.OpenPipes(), 1);
    std::uint8_t reply[4];
    std::uint32_t count = 9;
    const auto before = bench.clock().nowMs();
    // Reads without a request before it, so no reply can come. The call waits its full 100 ms,
    // sets the count to 0 and leaves the port open, since a time-out is no reason to drop the
    // pipes.
    EXPECT_EQ(port.ReadReply(port.readPipe, reply, 4, &count, 100), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bench.clock().nowMs() - before, 100u);
    EXPECT_TRUE(port.isOpen());
}

// A reply delay measured against the 100 ms read timeout. The limit is inclusive: a reply after
// exactly 100 ms still arrives, while one after 101 ms fails, with the wait ending at 100.
struct LatencyCase {
    std::uint32_t latencyMs;
    std::int32_t status;
    std::uint64_t elapsedMs; // on the virtual clock
};

class LatencyTest : public PortTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(LatencyTest, ASlowReplyArrivesOrTimesOut) {
    ASSERT_EQ(port.OpenPipes(), 1);
    instrument().setReplyLatencyMs(GetParam().latencyMs);
    std::uint8_t request[FRAME_SIZE]{MARKER_PING, ACCESS_GET};
    std::uint8_t reply[PING_REPLY_LENGTH];
    std::uint32_t length = PING_REPLY_LENGTH;
    const auto before = bench.clock().nowMs();
    EXPECT_EQ(port.Exchange(request, reply, &length, 100), GetParam().status);
    EXPECT_EQ(bench.clock().nowMs() - before, GetParam().elapsedMs);
    EXPECT_TRUE(port.isOpen());
    instrument().setReplyLatencyMs(0);
    // The length has to be set again because the call before overwrote it; after a failed read it
    // would offer no room at all.
    length = PING_REPLY_LENGTH;
    EXPECT_EQ(port.Exchange(request, reply, &length, 100), 1) << "a late reply is not left over";
}

INSTANTIATE_TEST_SUITE_P(Latencies, LatencyTest,
                         ::testing::Values(LatencyCase{0, 1, 0}, LatencyCase{30, 1, 30},
                                           LatencyCase{100, 1, 100}, LatencyCase{101, 0, 100}));

TEST_F(PortTest, SkippedFaultsHitLaterTransfers) {
    ASSERT_EQ(port.OpenPipes(), 1);
    // Cuts a reply to 3 bytes after letting two pass. The four exchanges therefore give 1, 1, 2
    // and 1: the third is short and the fourth is whole, the fault being spent.
    instrument().injectFault({FaultKind::ShortReply, FaultTiming::AtOnce, 3, 2});
    std::uint8_t request[FRAME_SIZE]{MARKER_PING, ACCESS_GET};
    std::uint8_t reply[PING_REPLY_LENGTH];
    for (std::int32_t expected : {1, 1, 2, 1}) {
        // Set anew in each round; otherwise the short third reply would leave 3 as the room for
        // the fourth.
        std::uint32_t length = PING_REPLY_LENGTH;
        EXPECT_EQ(port.Exchange(request, reply, &length, 100), expected);
    }
}

} // namespace
} // namespace Korvel
