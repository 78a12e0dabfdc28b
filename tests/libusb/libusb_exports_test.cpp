// libkorvel.so on the real libusb stack: the exports, libusb and the kernel's usbfs interface
// as umockdev emulates it, and the simulated instrument behind the endpoints.
#include "analyzer/analyzers.h"
#include "libusb/usb_testbed.h"
#include "platform/libusb/libusb_layer.h"
#include "support/environment.h"
#include "transport/instrument_listing.h"

#include <korvel/korvel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Korvel::UsbTest {
namespace {

// The tests call the library's C exports against instruments plugged into an emulated USB bus, and
// compare what the host receives with what the testbed saw or the instrument holds. LibusbTest
// gives each test its testbed, Analyzer owns a handle from creation to destruction, and ping is
// the usual proof that a port works. An instrument has to be plugged before OpenUSBPort can find
// it, and the port has to be open before a request gets an answer. The number that plug returns
// names the instrument in later calls to the testbed.
constexpr std::array<FamilyType, 5> kFamilies = {
    FamilyType::QSFP, FamilyType::QSFP_DD, FamilyType::SFP, FamilyType::OSFP, FamilyType::SFP_DD};

// Owns one analyzer handle of the library under test.
class Analyzer {
public:
    explicit Analyzer(FamilyType family)
        : handle_(CreateAnalyzerWrapper(static_cast<int32_t>(family))) {}
    // Destroys the handle at the end of the scope. The tests declare their analyzers after the
    // testbed exists, so the handle goes before the emulated bus does.
    ~Analyzer() { DestroyAnalyzerWrapper(handle_); }
    // A copy would destroy the same handle a second time.
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;
    AnalyzerHandle get() const { return handle_; }

private:
    AnalyzerHandle handle_;
};

class LibusbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test meets the null testbed.
        if (!UsbTestbed::available()) {
            GTEST_SKIP() << "needs the ioctl emulation: run under umockdev-wrapper";
        }
        testbed = std::make_unique<UsbTestbed>();
    }

    // Checks the status and hands back the reply for the caller to compare with an instrument's
    // identity. The array starts as zeros. A caller that expects a failure passes 0, one that
    // expects a short reply passes 2.
    std::array<std::uint8_t, 20> ping(const Analyzer& analyzer, int expectedStatus = 1) {
        std::array<std::uint8_t, 20> reply{};
        EXPECT_EQ(Ping(analyzer.get(), reply.data()), expectedStatus);
        return reply;
    }

    std::unique_ptr<UsbTestbed> testbed;
};

// Uses no fixture: these functions only turn text into places and back, so the test also runs
// without the ioctl emulation.
TEST(LibusbPathTest, DevicePathsAndInstanceIdsRoundTrip) {
    struct Case {
        const char* path;
        bool parses;
        std::uint8_t bus;
        std::vector<std::uint8_t> ports;
    };
    // A path is a bus number, a dash and one or more port numbers joined by dots. The bus must fit
    // in eight bits, so 255 parses and 256 does not. A missing port, a trailing dot or trailing
    // text refuses the whole path. The last case has eight ports.
    const Case cases[] = {
        {"usb:1-2", true, 1, {2}},
        {"usb:3-1.4.2", true, 3, {1, 4, 2}},
        {"usb:255-7", true, 255, {7}},
        {"usb:1-", false, 0, {}},
        {"usb:1-2.", false, 0, {}},
        {"usb:1.2", false, 0, {}},
        {"usb:256-1", false, 0, {}},
        {"usb:1-2x", false, 0, {}},
        {"\\\\?\\usb#vid_04d8&pid_466f#0001", false, 0, {}},
        {"usb:1-1.1.1.1.1.1.1.1", false, 0, {}}, // deeper than USB allows
    };
    for (const Case& c : cases) {
        Libusb::UsbLocation location;
        ASSERT_EQ(Libusb::parseDevicePath(c.path, location), c.parses) << c.path;
        if (c.parses) {
            EXPECT_EQ(location.bus, c.bus) << c.path;
            EXPECT_EQ(location.ports, c.ports) << c.path;
            // Building the path again must give the same text, so a location can stand for its
            // path without loss.
            EXPECT_EQ(Libusb::devicePathFor(location), c.path);
        }
    }
    // The serial ends the instance id; without one the place does, written as in the path but
    // without "usb:". The product id is padded to four upper-case hexadecimal digits, so 0x00B2
    // becomes 00B2.
    const Libusb::UsbLocation at{2, {1, 3}};
    EXPECT_EQ(Libusb::instanceIdFor(0x466F, "0001", at), "USB\\VID_04D8&PID_466F\\0001");
    EXPECT_EQ(Libusb::instanceIdFor(0x00B2, "", at), "USB\\VID_04D8&PID_00B2\\2-1.3");
}

TEST_F(LibusbTest, DiscoveryListsInstrumentsByBusThenPortWithTheirInstanceIds) {
    // Plugged out of order; a device without a serial is named by its place.
    testbed->plug(FamilyType::SFP, {2, 1, "S2", EndpointType::Bulk});
    testbed->plug(FamilyType::QSFP, {1, 3, "Q3", EndpointType::Bulk});
    // The serial "-" stands for a device that has none; it is listed below as 1-1.
    testbed->plug(FamilyType::OSFP, {1, 1, "-", EndpointType::Interrupt});
    const std::size_t behindHub =
        testbed->plug(FamilyType::SFP_DD, {1, 2, "D", EndpointType::Bulk, false, 2}); // hub at 1-2

    Libusb::LibusbDeviceLayer layer;
    std::vector<InterfaceInfo> interfaces;
    ASSERT_TRUE(layer.listInterfaces(interfaces));
    ASSERT_EQ(interfaces.size(), 4u);
    // The bus is compared first and then the port path, so 1-2.2 comes between 1-1 and 1-3, and
    // bus 2 comes last although it was plugged first. The hub itself takes no entry.
    const std::array<std::pair<const char*, const char*>, 4> expected = {{
        {"usb:1-1", "USB\\VID_04D8&PID_466E\\1-1"},
        {"usb:1-2.2", "USB\\VID_04D8&PID_4670\\D"},
        {"usb:1-3", "USB\\VID_04D8&PID_00B2\\Q3"},
        {"usb:2-1", "USB\\VID_04D8&PID_466F\\S2"},
    }};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(interfaces[i].devicePath, expected[i].first) << i;
        EXPECT_EQ(interfaces[i].instanceId, expected[i].second) << i;
    }
    // The path names the device behind the hub well enough to open it.
    Analyzer analyzer(FamilyType::SFP_DD);
    ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);
    // The identity must be that of the instrument behind the hub, which shows that the two-step
    // port path led to it.
    EXPECT_EQ(ping(analyzer), testbed->instrument(behindHub).identity());
}

TEST_F(LibusbTest, GetDeviceCountSeesOnlyItsOwnFamily) {
    struct Case {
        const char* name;
        std::vector<FamilyType> plugged;
    };
    const Case cases[] = {
        {"nothing plugged", {}},
        {"only SFP", {FamilyType::SFP}},
        {"QSFP among others", {FamilyType::SFP, FamilyType::OSFP, FamilyType::QSFP}},
        {"two QSFP-DD", {FamilyType::QSFP_DD, FamilyType::QSFP_DD}},
        {"all five", {kFamilies.begin(), kFamilies.end()}},
    };
    for (const Case& c : cases) {
        // Each case gets a bus of its own, so nothing plugged for one case is counted in the next.
        auto bed = std::make_unique<UsbTestbed>();
        for (FamilyType family : c.plugged) {
            bed->plug(family);
        }
        for (FamilyType family : kFamilies) {
            const bool present =
                std::find(c.plugged.begin(), c.plugged.end(), family) != c.plugged.end();
            Analyzer analyzer(family);
            // The result says whether the family is present, not how many there are: two QSFP-DD
            // instruments still give 1.
            EXPECT_EQ(GetDeviceCount(analyzer.get()), present ? 1 : 0)
                << c.name << ": family " << static_cast<int>(family);
        }
    }
}

// Three SFP instruments, one without a serial number (named by its port path), and a QSFP:
// the family's variable chooses among the SFP ones by serial, instance id or index.
TEST_F(LibusbTest, TheVariableChoosesOneOfSeveralInstrumentsOfAFamily) {
    const std::size_t first = testbed->plug(FamilyType::SFP, {1, 1, "S1"});
    const std::size_t unnamed = testbed->plug(FamilyType::SFP, {1, 2, "-"});
    testbed->plug(FamilyType::QSFP, {1, 3, "Q"});
    const std::size_t third = testbed->plug(FamilyType::SFP, {2, 1, "S3"});
    // The largest size_t, which is none of the numbers plug returned here.
    constexpr std::size_t kNone = ~std::size_t{0};
    struct Case {
        std::optional<std::string> value;
        std::size_t reached; // the instrument a Ping reaches, or kNone
    };
    // Serials and instance ids match in either case. An index counts the SFP instruments alone, in
    // order of bus and port: index:2 is the one on bus 2, and the QSFP at 1-3 is passed over. A
    // value that matches no SFP instrument, such as the QSFP's serial Q, selects nothing; there is
    // no fallback to the first one.
    const Case cases[] = {
        {std::nullopt, first},
        {"S3", third},
        {"s3", third},
        {"1-2", unnamed},
        {"USB\\VID_04D8&PID_466F\\1-2", unnamed},
        {"usb\\vid_04d8&pid_466f\\s1", first},
        {"index:0", first},
        {"index:1", unnamed},
        {"index:2", third},
        {"index:3", kNone},
        {"Q", kNone},
        {"S2", kNone},
        {"", kNone},
        {"index:one", kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // The variable has to be in place before the lookups below, which must agree: what
        // GetDeviceCount reports, OpenUSBPort can open.
        Testing::ScopedVariable variable("KORVEL_INSTRUMENT_SFP", c.value);
        Analyzer analyzer(FamilyType::SFP);
        EXPECT_EQ(GetDeviceCount(analyzer.get()), c.reached == kNone ? 0 : 1);
        ASSERT_EQ(OpenUSBPort(analyzer.get()), c.reached == kNone ? 0 : 1);
        if (c.reached == kNone) {
            continue;
        }
        // The testbed serves all the cases and its counters keep growing, also through earlier
        // pings. So the writes are counted just before the ping and only the difference is
        // compared.
        std::array<std::size_t, 3> before{};
        const std::array<std::size_t, 3> ids{first, unnamed, third};
        for (std::size_t i = 0; i < ids.size(); ++i) {
            before[i] = testbed->writesSeen(ids[i]);
        }
        ping(analyzer);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // One request must reach the chosen instrument and none the other two.
            EXPECT_EQ(testbed->writesSeen(ids[i]) - before[i], ids[i] == c.reached ? 1u : 0u)
                << "instrument " << ids[i];
        }
    }

    // Two analyzers of the family open at once, each on its own instrument.
    Testing::ScopedVariable variable("KORVEL_INSTRUMENT_SFP", "S1");
    Analyzer a(FamilyType::SFP);
    ASSERT_EQ(OpenUSBPort(a.get()), 1);
    // Changing the variable now must not move the port that is already open; it decides only where
    // the second analyzer goes.
    variable.set("index:2");
    Analyzer b(FamilyType::SFP);
    ASSERT_EQ(OpenUSBPort(b.get()), 1);
    // Both ports write to the same address with different values, so a write that reached the
    // wrong instrument would show in one of the three memories read below. The unnamed instrument,
    // which nobody opened, must still hold 0xFF there.
    ASSERT_EQ(I2C_Slave_EEPROM_Write(a.get(), 4, 0x1A, 0), 1);
    ASSERT_EQ(I2C_Slave_EEPROM_Write(b.get(), 4, 0x3B, 0), 1);
    EXPECT_EQ(testbed->instrument(first).eepromByte(0, 4), 0x1A);
    EXPECT_EQ(testbed->instrument(third).eepromByte(0, 4), 0x3B);
    EXPECT_EQ(testbed->instrument(unnamed).eepromByte(0, 4), 0xFF);

    // The listing names them as the variable does.
    Libusb::LibusbDeviceLayer layer;
    std::vector<ListedInstrument> listed;
    ASSERT_TRUE(listInstruments(layer, listed));
    ASSERT_EQ(listed.size(), 4u);
    // The number is the index within the family, not the row: Q is QSFP number 0, and S3 in the
    // fourth row is SFP number 2.
    const std::array<std::pair<const char*, std::uint32_t>, 4> expected = {
        {{"S1", 0}, {"1-2", 1}, {"Q", 0}, {"S3", 2}}};
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].serial, expected[i].first) << i;
        EXPECT_EQ(listed[i].index, expected[i].second) << i;
    }
    // The variable still holds index:2, so S3 is marked as chosen and S1 as not chosen. For a
    // family whose variable is unset the mark has no value at all, which is different from false.
    EXPECT_EQ(listed[3].chosen, true);
    EXPECT_EQ(listed[0].chosen, false);
    EXPECT_EQ(listed[2].chosen, std::nullopt) << "QSFP's variable is not set";
}

// Adds the endpoint type as a parameter to the fixture, so the same test runs over bulk and over
// interrupt endpoints.
class LibusbEndpointTest : public LibusbTest, public ::testing::WithParamInterface<EndpointType> {};

TEST_P(LibusbEndpointTest, PingCaptureAndEepromRoundTrip) {
    const std::size_t id = testbed->plug(FamilyType::SFP, {1, 0, "", GetParam()});
    Analyzer analyzer(FamilyType::SFP);
    ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);

    const auto identity = ping(analyzer);
    EXPECT_EQ(identity, testbed->instrument(id).identity());

    // The same capture on the bench alone is the oracle for what crossed the USB stack.
    constexpr std::uint16_t kSamples = 250;
    // Both buffers start with the same filler, 0xFFFF, which is also what a sample that was not
    // delivered would leave behind.
    std::vector<std::uint16_t> samples(kSamples, 0xFFFF);
    ASSERT_EQ(VCC_Monitor(analyzer.get(), 0, kSamples, samples.data()), 1);
    // A second bench in this process, reached directly and not through USB. It gets the same
    // family and the same capture call, so the two traces should differ only if the transport
    // changed something.
    Sim::Bench oracle;
    oracle.clock().setVirtual(true);
    oracle.attach(FamilyType::SFP);
    auto reference = makeAnalyzer(FamilyType::SFP, oracle);
    ASSERT_EQ(reference->OpenUSBPort(), 1);
    std::vector<std::uint16_t> expected(kSamples, 0xFFFF);
    ASSERT_EQ(reference->VCC_Monitor(0, kSamples, expected.data()), 1);
    // A trace that varies, so that a block lost, repeated or out of order shows.
    ASSERT_NE(std::adjacent_find(expected.begin(), expected.end(), std::not_equal_to<>()),
              expected.end());
    EXPECT_EQ(samples, expected);

    // The banks get different values at the same address: 0xA5 in bank 0 and 0xA5 ^ 1 = 0xA4 in
    // bank 1. Looking into the instrument's memory as well catches a write and a read that agree
    // with each other but both use the wrong bank.
    for (const std::uint8_t bank : {0, 1}) {
        ASSERT_EQ(I2C_Slave_EEPROM_Write(analyzer.get(), 0x7F, 0xA5 ^ bank, bank), 1);
        std::uint8_t value = 0;
        ASSERT_EQ(I2C_Slave_EEPROM_Read(analyzer.get(), 0x7F, &value, bank), 1);
        EXPECT_EQ(value, 0xA5 ^ bank) << "bank " << int{bank};
        EXPECT_EQ(testbed->instrument(id).eepromByte(bank, 0x7F), 0xA5 ^ bank);
    }
    EXPECT_TRUE(CloseUSBPort(analyzer.get()));
    // After the close a request must fail. The temporary array lives until the end of the whole
    // expression, so the pointer is valid during the call.
    EXPECT_EQ(Ping(analyzer.get(), std::array<std::uint8_t, 20>{}.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, LibusbEndpointTest,
                         ::testing::Values(EndpointType::Bulk, EndpointType::Interrupt),
                         [](const auto& info) {
                             // The name becomes part of the test's name, in place of a bare index.
                             return info.param == EndpointType::Bulk ? "Bulk" : "Interrupt";
                         });

TEST_F(LibusbTest, TransferFaultsLeaveThePortOpen) {
    struct Case {
        const char* name;
        std::optional<Sim::Fault> fault;
        std::uint32_t delayMs;
        int status;
        const char* printed;
    };
    // The two stalls differ only in their target: one hits the reply endpoint, the other the
    // request endpoint.
    const Sim::Fault stall{Sim::FaultKind::OtherError, Sim::FaultTiming::AtOnce, 0, 0, 0,
                           Sim::FaultTarget::Read};
    const Sim::Fault writeStall{Sim::FaultKind::OtherError, Sim::FaultTiming::AtOnce, 0, 0, 0,
                                Sim::FaultTarget::Write};
    // Status 0 is a failure, 2 a short reply and 1 a complete one. The delays of 10 and 250 ms lie
    // on either side of the read's time-out. Only the stalled reply prints anything; time-outs and
    // a failed request stay silent.
    const Case cases[] = {
        {"no reply: the read times out", Sim::Fault{Sim::FaultKind::ReadTimeout}, 0, 0, ""},
        {"short reply", Sim::Fault{Sim::FaultKind::ShortReply, Sim::FaultTiming::AtOnce, 7}, 0, 2,
         ""},
        {"reply delayed within the time-out", std::nullopt, 10, 1, ""},
        {"reply delayed past the time-out", std::nullopt, 250, 0, ""},
        // LIBUSB_ERROR_PIPE, reported as a failure after the wait
        {"the reply endpoint stalls", stall, 0, 0, "Error: -9"},
        // The request pipe fails at once, like a blocking pipe: nothing is printed.
        {"the request endpoint stalls", writeStall, 0, 0, ""},
        {"the write times out", Sim::Fault{Sim::FaultKind::WriteTimeout}, 0, 0, ""},
    };
    // One port is opened here for all the cases and not reopened between them, so each case also
    // depends on the port having survived the one before.
    const std::size_t id = testbed->plug(FamilyType::QSFP);
    Analyzer analyzer(FamilyType::QSFP);
    ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            testbed->instrument(id).injectFault(*c.fault);
        }
        testbed->setReplyDelayMs(id, c.delayMs);
        ::testing::internal::CaptureStdout();
        ping(analyzer, c.status);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        // The delay and the fault must both be gone before the next ping, which has to succeed.
        testbed->setReplyDelayMs(id, 0);
        testbed->instrument(id).clearFaults();
        // The next request goes out on the same pipes and is answered.
        EXPECT_EQ(ping(analyzer), testbed->instrument(id).identity());
    }
    // libusb cancelled the timed-out transfers: the no-reply read, the late one, the write.
    EXPECT_EQ(testbed->discardsSeen(id), 3u);
}

TEST_F(LibusbTest, UnplugMidCaptureDropsThePipesUntilReopened) {
    struct Case {
        const char* name;
        int pendingStatus; // how the kernel fails the read in flight
        const char* printed;
    };
    // The two errors reach the host as different libusb codes: -4 is LIBUSB_ERROR_NO_DEVICE and -1
    // is LIBUSB_ERROR_IO. The port must be dropped in both cases, although the second code alone
    // does not say that the device is gone.
    const Case cases[] = {
        {"the read fails with no device", -ENODEV, "Error: -4"},
        {"the read fails with an I/O error after removal", -EPROTO, "Error: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bed = std::make_unique<UsbTestbed>();
        const std::size_t id = bed->plug(FamilyType::QSFP_DD);
        bed->plug(FamilyType::SFP); // another instrument stays plugged throughout
        UsbTestbed* raw = bed.get();
        std::atomic<bool> unplugged{false};
        // Pulled while the fourth capture block's read waits for its reply.
        bed->setSubmitHook([raw, id, &unplugged, &c](std::size_t device, UrbDirection direction,
                                                     std::size_t count) {
            // The count is that of reads submitted to this instrument, so the fourth one triggers
            // the removal. The flag keeps the hook from pulling the device again.
            if (device == id && direction == UrbDirection::In && count == 4 && !unplugged) {
                unplugged = true;
                raw->unplug(id, c.pendingStatus);
            }
        });
        Analyzer analyzer(FamilyType::QSFP_DD);
        ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);
        std::vector<std::uint16_t> samples(500);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(VCC_Monitor(analyzer.get(), 0, 500, samples.data()), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        ASSERT_TRUE(unplugged);
        // The request of the fourth block went out; the failed read dropped the pipes, so not
        // even a refused transfer followed it.
        EXPECT_EQ(bed->writesSeen(id), 1u + 4u);
        // A refused submit would mean that the library had tried to use the device again after it
        // was gone.
        EXPECT_EQ(bed->refusedSubmits(id), 0u);

        // The pipes are dropped: every later request fails at once, without a single ioctl.
        const std::size_t ioctls = bed->ioctlsSeen(id);
        // Different requests are repeated to show that none of them tries to bring the connection
        // back by itself.
        for (int i = 0; i < 3; ++i) {
            ping(analyzer, 0);
            std::uint8_t value = 0;
            EXPECT_EQ(I2C_Slave_EEPROM_Read(analyzer.get(), 0, &value, 0), 0);
        }
        EXPECT_EQ(bed->ioctlsSeen(id), ioctls);
        // The SFP instrument is still plugged, but it belongs to another family, so there is
        // nothing for this analyzer to count or open.
        EXPECT_EQ(GetDeviceCount(analyzer.get()), 0);
        EXPECT_EQ(OpenUSBPort(analyzer.get()), 0);

        bed->replug(id);
        EXPECT_EQ(GetDeviceCount(analyzer.get()), 1);
        // The same handle works again after the device returns, but only this new open gives it
        // pipes; plugging the device back in is not enough.
        ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);
        EXPECT_EQ(ping(analyzer), bed->instrument(id).identity());
        EXPECT_TRUE(CloseUSBPort(analyzer.get()));
    }
}

TEST_F(LibusbTest, BothPipesShareOneHandleThatGivesTheKernelDriverBack) {
    // The last value plugs the instrument with a kernel driver already bound to it, which has to
    // give way while the port is open.
    const std::size_t id = testbed->plug(FamilyType::OSFP, {1, 0, "", EndpointType::Bulk, true});
    ASSERT_TRUE(testbed->driverBound(id));
    Analyzer analyzer(FamilyType::OSFP);
    ASSERT_EQ(GetDeviceCount(analyzer.get()), 1);
    EXPECT_EQ(testbed->opensSeen(id), 0u); // discovery reads sysfs, it opens nothing

    ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);
    // The request pipe and the reply pipe share this single open. Two opens would compete for the
    // same interface.
    EXPECT_EQ(testbed->opensSeen(id), 1u);
    EXPECT_FALSE(testbed->driverBound(id));
    EXPECT_TRUE(testbed->interfaceClaimed(id));
    EXPECT_EQ(ping(analyzer), testbed->instrument(id).identity());

    EXPECT_TRUE(CloseUSBPort(analyzer.get()));
    // Closing must undo both steps of the open: the interface is released, and the kernel driver
    // is bound again as it was before.
    EXPECT_FALSE(testbed->interfaceClaimed(id));
    EXPECT_TRUE(testbed->driverBound(id));

    // Opening again (also over a port that is still open) takes the device anew each time.
    ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);
    // This second open comes without a close in between, so the library has to give up the device
    // it holds before it can claim it again. With the first open of the test that makes three.
    ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);
    EXPECT_EQ(testbed->opensSeen(id), 3u);
    EXPECT_EQ(ping(analyzer), testbed->instrument(id).identity());
}

TEST_F(LibusbTest, RepliesSentAsWholePacketsAreNotAnOverflow) {
    // With this setting the instrument fills each reply up to a whole packet. USB reports an
    // overflow when a device sends more than the transfer has room for, so the host must leave
    // room for the whole packet even if it wants fewer bytes.
    const std::size_t id = testbed->plug(
        FamilyType::SFP, {1, 0, "", EndpointType::Bulk, false, 0, /*padReplies=*/true});
    Analyzer analyzer(FamilyType::SFP);
    ASSERT_EQ(OpenUSBPort(analyzer.get()), 1);
    // 20 bytes asked for, 64 sent: the first 20 are the reply.
    EXPECT_EQ(ping(analyzer), testbed->instrument(id).identity());
    // The value is put straight into the instrument's memory, so this checks the read alone, here
    // for a single byte.
    testbed->instrument(id).setEepromByte(0, 9, 0x5A);
    std::uint8_t value = 0;
    ASSERT_EQ(I2C_Slave_EEPROM_Read(analyzer.get(), 9, &value, 0), 1);
    EXPECT_EQ(value, 0x5A);
}

TEST_F(LibusbTest, TwoPortsOnTwoInstrumentsShareNothing) {
    const std::size_t qsfp = testbed->plug(FamilyType::QSFP);
    // The second instrument differs in family, bus and endpoint type, so both kinds of endpoint
    // are in use at the same time.
    const std::size_t osfp = testbed->plug(FamilyType::OSFP, {2, 0, "", EndpointType::Interrupt});
    Analyzer first(FamilyType::QSFP);
    Analyzer second(FamilyType::OSFP);
    ASSERT_EQ(OpenUSBPort(first.get()), 1);
    ASSERT_EQ(OpenUSBPort(second.get()), 1);
    // Same address, different values: a request sent through the wrong port would leave the wrong
    // byte in one of the two memories.
    ASSERT_EQ(I2C_Slave_EEPROM_Write(first.get(), 3, 0x11, 0), 1);
    ASSERT_EQ(I2C_Slave_EEPROM_Write(second.get(), 3, 0x22, 0), 1);
    EXPECT_EQ(testbed->instrument(qsfp).eepromByte(0, 3), 0x11);
    EXPECT_EQ(testbed->instrument(osfp).eepromByte(0, 3), 0x22);
    // Closing one port leaves the other's device handle open.
    EXPECT_TRUE(CloseUSBPort(first.get()));
    EXPECT_EQ(ping(second), testbed->instrument(osfp).identity());
}

} // namespace
} // namespace Korvel::UsbTest
