// The Windows layer's transfers through the real Win32 calls: the port finds a fake
// instrument through SetupAPI and opens its pipes, which the test seam sends to a named pipe
// that a server thread serves.
#include "analyzer/analyzers.h"
#include "platform/win32/win32_layer.h"
#include "transport/usb_port.h"
#include "windows/fake_interfaces.h"
#include "windows/pipe_instrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Korvel::kInvalidPipe;
using Korvel::TransferErrorKind;
using Korvel::USBPort;
using Korvel::Win32::Win32DeviceLayer;
using KorvelWinTest::Answer;
using KorvelWinTest::FakeInterfaces;
using KorvelWinTest::PipeInstrument;

constexpr int kSfp = 2;
constexpr const char* kSfpFilter = "vid_04d8&pid_466f";
// Generous limits for replies that do come: these tests check outcomes, not speed.
constexpr std::uint32_t kPatientMs = 5000;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

class OverlappedPipes : public ::testing::Test {
protected:
    void SetUp() override {
        devicePath_ = fakes_.add(KorvelWinTest::InstanceIdOf(kSfp, "0001"));
        ASSERT_FALSE(devicePath_.empty()) << fakes_.lastError();
        ASSERT_TRUE(server_.listening()) << GetLastError();
        request_ = pattern(64, 0x10);
    }
    void TearDown() override {
        // Closing the port first ends any server wait at once.
        port_.ClosePipes();
        server_.finish();
    }

    static std::string toServer(const std::string& pipeName, void* context) {
        auto* self = static_cast<OverlappedPipes*>(context);
        self->openedNames_.push_back(pipeName);
        return pipeName == self->devicePath_ + "\\MCHP_EP1" ? self->server_.name()
                                                            : std::string("\\\\.\\pipe\\none");
    }

    std::int32_t exchange(std::uint8_t* reply, std::uint32_t& length, std::uint32_t timeoutMs) {
        return port_.Exchange(request_.data(), reply, &length, timeoutMs);
    }

    FakeInterfaces fakes_;
    std::string devicePath_;
    PipeInstrument server_{KorvelWinTest::UniquePipeName()};
    std::vector<std::string> openedNames_;
    Win32DeviceLayer layer_{&OverlappedPipes::toServer, this};
    USBPort port_{layer_, kSfpFilter};
    std::vector<std::uint8_t> request_;
};

TEST_F(OverlappedPipes, RequestGoesOutWholeAndTheReplyComesBack) {
    const std::vector<std::uint8_t> identity = pattern(20, 0x80);
    server_.serve({{Answer::Reply, identity, 0}});
    ASSERT_EQ(port_.OpenPipes(), 1);
    EXPECT_EQ(port_.deviceIndex, 0);
    EXPECT_EQ(openedNames_, std::vector<std::string>(2, devicePath_ + "\\MCHP_EP1"));
    EXPECT_NE(port_.writePipe, port_.readPipe);

    std::array<std::uint8_t, 20> reply{};
    std::uint32_t length = 20;
    EXPECT_EQ(exchange(reply.data(), length, kPatientMs), 1);
    EXPECT_EQ(length, 20u);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), identity.begin()));
    ASSERT_TRUE(server_.finish());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(std::equal(requests[0].begin(), requests[0].end(), request_.begin()));
}

// Replies shorter than asked for, and replies that come while the read waits.
struct ReplyCase {
    const char* name;
    std::size_t replyBytes;
    DWORD delayMs;
    std::int32_t status;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

class PipeReplies : public OverlappedPipes, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PipeReplies, StatusAndCountFollowTheBytesThatCame) {
    const ReplyCase& c = GetParam();
    server_.serve({{Answer::Reply, pattern(c.replyBytes, 0x40), c.delayMs}});
    ASSERT_EQ(port_.OpenPipes(), 1);
    std::vector<std::uint8_t> reply(20, 0xEE);
    std::uint32_t length = 20;
    testing::internal::CaptureStdout();
    EXPECT_EQ(exchange(reply.data(), length, kPatientMs), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(length, c.replyBytes);
    const std::vector<std::uint8_t> sent = pattern(c.replyBytes, 0x40);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), reply.begin()));
    // Bytes past those that came are left as they were.
    EXPECT_TRUE(std::all_of(reply.begin() + static_cast<long>(c.replyBytes), reply.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(port_.isOpen());
    EXPECT_TRUE(server_.finish());
}

INSTANTIATE_TEST_SUITE_P(Win32, PipeReplies,
                         ::testing::Values(ReplyCase{"Complete", 20, 0, 1},
                                           ReplyCase{"Short", 5, 0, 2},
                                           ReplyCase{"LateInsideTheTimeout", 20, 300, 1},
                                           ReplyCase{"LateAndShort", 1, 300, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OverlappedPipes, ReadTimeOutCancelsTheReadWhichTakesNothingLater) {
    const std::vector<std::uint8_t> identity = pattern(20, 0x60);
    server_.serve({{Answer::Silent, {}, 0}, {Answer::Reply, identity, 0}});
    ASSERT_EQ(port_.OpenPipes(), 1);

    // The buffer of the timed-out read outlives the call, so a cancelled read that still
    // landed later would show in it.
    auto first = std::make_unique<std::array<std::uint8_t, 20>>();
    first->fill(0xEE);
    std::uint32_t length = 20;
    testing::internal::CaptureStdout();
    EXPECT_EQ(exchange(first->data(), length, 50), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(port_.isOpen());

    // The next request goes out, and its reply is the one the server sends now, whole.
    std::array<std::uint8_t, 20> second{};
    length = 20;
    EXPECT_EQ(exchange(second.data(), length, kPatientMs), 1);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), identity.begin()));
    EXPECT_TRUE(
        std::all_of(first->begin(), first->end(), [](std::uint8_t b) { return b == 0xEE; }));
    ASSERT_TRUE(server_.finish());
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(OverlappedPipes, LayerReportsATimeOutAsPendingAndNotFailedAtCompletion) {
    server_.serve({});
    ASSERT_EQ(port_.OpenPipes(), 1);
    std::array<std::uint8_t, 8> buffer{};
    const Korvel::TransferOutcome outcome = layer_.read(port_.readPipe, buffer.data(), 8, 30);
    EXPECT_EQ(outcome.error, TransferErrorKind::TimedOut);
    EXPECT_EQ(outcome.platformCode, ERROR_IO_PENDING);
    EXPECT_EQ(outcome.bytesDone, 0u);
    EXPECT_FALSE(outcome.failedAtCompletion);
}

// What the layer sees when the instrument's side goes away: none of these codes is an
// invalid handle, so the port keeps its pipes (only ERROR_INVALID_HANDLE drops them).
bool isGoneError(std::int32_t code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

TEST_F(OverlappedPipes, DisconnectDuringAWaitPrintsTheCompletionErrorOnce) {
    server_.serve({{Answer::Disconnect, {}, 300}});
    ASSERT_EQ(port_.OpenPipes(), 1);
    std::array<std::uint8_t, 20> reply{};
    std::uint32_t length = 20;
    testing::internal::CaptureStdout();
    EXPECT_EQ(exchange(reply.data(), length, kPatientMs), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(server_.finish());
    ASSERT_EQ(printed.rfind("Error: ", 0), 0u) << printed;
    EXPECT_TRUE(isGoneError(std::stoi(printed.substr(7)))) << printed;
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(port_.isOpen());

    // Now the write fails at once: no wait, so nothing is printed.
    testing::internal::CaptureStdout();
    length = 20;
    EXPECT_EQ(exchange(reply.data(), length, kPatientMs), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(port_.isOpen());

    const Korvel::TransferOutcome write = layer_.write(port_.writePipe, request_.data(), 64, 100);
    EXPECT_EQ(write.error, TransferErrorKind::Other);
    EXPECT_TRUE(isGoneError(write.platformCode)) << write.platformCode;
    EXPECT_FALSE(write.failedAtCompletion);
    std::array<std::uint8_t, 4> buffer{};
    const Korvel::TransferOutcome read = layer_.read(port_.readPipe, buffer.data(), 4, 100);
    EXPECT_EQ(read.error, TransferErrorKind::Other);
    EXPECT_TRUE(isGoneError(read.platformCode)) << read.platformCode;
    EXPECT_FALSE(read.failedAtCompletion);
}

TEST_F(OverlappedPipes, HandleClosedUnderneathDropsBothPipes) {
    server_.serve({});
    ASSERT_EQ(port_.OpenPipes(), 1);
    std::array<std::uint8_t, 20> reply{};
    std::uint32_t length = 20;
    // Handle values are reused at once: the capture's file opens before the pipe is closed,
    // so the next handle made, the transfer's event, takes the value (which cannot be
    // written to).
    testing::internal::CaptureStdout();
    ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(port_.writePipe)));
    EXPECT_EQ(exchange(reply.data(), length, kPatientMs), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(port_.writePipe, kInvalidPipe);
    EXPECT_EQ(port_.readPipe, kInvalidPipe);
    EXPECT_EQ(length, 20u);
    // A request after the drop fails without reaching the instrument.
    EXPECT_EQ(exchange(reply.data(), length, kPatientMs), 0);
    server_.finish();
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OverlappedPipes, LayerClassifiesAClosedHandleAsInvalid) {
    server_.serve({});
    ASSERT_EQ(port_.OpenPipes(), 1);
    ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(port_.readPipe)));
    std::array<std::uint8_t, 4> buffer{};
    const Korvel::TransferOutcome outcome = layer_.read(port_.readPipe, buffer.data(), 4, 100);
    port_.readPipe = kInvalidPipe;
    EXPECT_EQ(outcome.error, TransferErrorKind::InvalidHandle);
    EXPECT_EQ(outcome.platformCode, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(outcome.failedAtCompletion);
}

TEST_F(OverlappedPipes, NoServerMeansNoPipe) {
    // The seam sends the names to a pipe nobody serves.
    Win32DeviceLayer layer(
        [](const std::string&, void*) { return std::string("\\\\.\\pipe\\none"); }, nullptr);
    USBPort port(layer, kSfpFilter);
    EXPECT_EQ(port.OpenPipes(), 0);
    EXPECT_EQ(port.deviceIndex, 0);
    EXPECT_EQ(port.writePipe, kInvalidPipe);
    EXPECT_EQ(port.readPipe, kInvalidPipe);
    EXPECT_TRUE(port.ClosePipes());
}

TEST_F(OverlappedPipes, CloseReportsEachPipeClosed) {
    server_.serve({});
    ASSERT_EQ(port_.OpenPipes(), 1);
    EXPECT_TRUE(port_.ClosePipes());
    EXPECT_FALSE(port_.isOpen());
    EXPECT_TRUE(port_.ClosePipes());
    // A handle the platform no longer knows does not close.
    HANDLE gone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(gone));
    EXPECT_FALSE(layer_.close(reinterpret_cast<Korvel::PipeHandle>(gone)));
}

} // namespace

namespace {

// An analyzer of the library on the Windows layer: its requests with their own timeouts
// travel through the same real pipes, and the frame keeps what earlier requests left in it.
TEST_F(OverlappedPipes, AnalyzerRequestsTravelWholeThroughTheRealPipes) {
    const std::vector<std::uint8_t> eight = pattern(8, 0x30);
    const std::vector<std::uint8_t> identity = pattern(20, 0x90);
    server_.serve({{Answer::Reply, eight, 0}, {Answer::Reply, identity, 0}});
    std::unique_ptr<Korvel::AnalyzerBase> sfp = Korvel::makeAnalyzer(kSfp, layer_);
    ASSERT_NE(sfp, nullptr);
    ASSERT_EQ(sfp->OpenUSBPort(), 1);

    std::array<std::uint8_t, 8> read{};
    EXPECT_EQ(sfp->I2C_Master_Read(0xA0, read.data(), 8, 1, 1), 1);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), eight.begin()));
    std::array<std::uint8_t, 20> reply{};
    EXPECT_EQ(sfp->Ping(reply.data()), 1);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), identity.begin()));
    EXPECT_TRUE(sfp->CloseUSBPort());

    ASSERT_TRUE(server_.finish());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::array<std::uint8_t, 7> masterRead = {0xF2, 1, 8, 1, 0xA0, 1, 1};
    EXPECT_TRUE(std::equal(masterRead.begin(), masterRead.end(), requests[0].begin()));
    // Ping writes bytes 0, 1 and 3; the master read's bytes 2 and 4 to 6 travel on.
    const std::array<std::uint8_t, 7> ping = {0xFA, 1, 8, 0, 0xA0, 1, 1};
    EXPECT_TRUE(std::equal(ping.begin(), ping.end(), requests[1].begin()));
    EXPECT_TRUE(std::all_of(requests[1].begin() + 7, requests[1].end(),
                            [](std::uint8_t b) { return b == 0; }));
}

} // namespace

namespace {

// End of file comes from a file, not from a pipe: the seam sends both pipe names to an empty
// file, which the read pipe reads past its end.
TEST(EndOfFile, ReadPastTheEndFailsWithoutDroppingThePipes) {
    FakeInterfaces fakes;
    ASSERT_FALSE(fakes.add(KorvelWinTest::InstanceIdOf(kSfp, "0001")).empty()) << fakes.lastError();
    char folder[MAX_PATH];
    char file[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameA(folder, "kvl", 0, file), 0u);
    std::string name = file;
    Win32DeviceLayer layer(
        [](const std::string&, void* context) { return *static_cast<std::string*>(context); },
        &name);
    USBPort port(layer, kSfpFilter);
    ASSERT_EQ(port.OpenPipes(), 1);

    std::array<std::uint8_t, 20> buffer{};
    const Korvel::TransferOutcome outcome = layer.read(port.readPipe, buffer.data(), 20, 100);
    EXPECT_EQ(outcome.error, TransferErrorKind::EndOfFile);
    EXPECT_EQ(outcome.platformCode, ERROR_HANDLE_EOF);
    EXPECT_EQ(outcome.bytesDone, 0u);

    std::uint32_t done = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(port.ReadReply(port.readPipe, buffer.data(), 20, &done, 100), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, outcome.failedAtCompletion ? "Error: 38" : "");
    EXPECT_EQ(done, 0u);
    port.DropPipesOnInvalidHandle();
    EXPECT_TRUE(port.isOpen());
    EXPECT_TRUE(port.ClosePipes());
    DeleteFileA(file);
}

} // namespace

namespace {

// Opening a port that holds open pipes closes them first: the old handles are gone from the
// process, not leaked, even when the new open fails.
TEST(Reopen, ClosesTheHeldPipesFirst) {
    FakeInterfaces fakes;
    ASSERT_FALSE(fakes.add(KorvelWinTest::InstanceIdOf(kSfp, "0001")).empty()) << fakes.lastError();
    PipeInstrument server(KorvelWinTest::UniquePipeName());
    ASSERT_TRUE(server.listening());
    server.serve({});
    struct Target {
        std::string name;
        int opens = 0;
    } target{server.name()};
    Win32DeviceLayer layer(
        [](const std::string&, void* context) {
            auto* t = static_cast<Target*>(context);
            return t->opens++ < 2 ? t->name : std::string("\\\\.\\pipe\\none");
        },
        &target);
    USBPort port(layer, kSfpFilter);
    ASSERT_EQ(port.OpenPipes(), 1);
    HANDLE held[2] = {reinterpret_cast<HANDLE>(port.writePipe),
                      reinterpret_cast<HANDLE>(port.readPipe)};

    EXPECT_EQ(port.OpenPipes(), 0);
    EXPECT_EQ(target.opens, 4);
    for (HANDLE handle : held) {
        DWORD flags = 0;
        EXPECT_FALSE(GetHandleInformation(handle, &flags)) << "a held pipe stayed open";
    }
    EXPECT_TRUE(port.ClosePipes());
    server.finish();
}

} // namespace
