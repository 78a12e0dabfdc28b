// The simulation library through its C exports: the default bench, and the control interface.
#include "korvel/korvel.h"
#include "korvel/sim.h"
#include "support/environment.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Drives the library through its C exports only: analyzer calls act as the host, korvel_sim_ calls
// arrange and inspect the instruments. The bench is shared state behind those exports, so each
// test starts from a reset bench on the virtual clock and the fixture resets it again afterwards.
// Analyzers made with create() are destroyed by the fixture. Instruments are addressed by id;
// after a reset ids 0 to 4 match the family numbers, while attached ones take the next id. Tests
// typically open a port, send a request, then check its status against the frame log or the clock.
class SimLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(korvel_sim_reset(), 1);
        ASSERT_EQ(korvel_sim_set_virtual_clock(1), 1);
    }
    // Runs even when an assertion ended the test early, so ports a test left open still go away
    // with their analyzers before the bench is reset.
    void TearDown() override {
        for (AnalyzerHandle h : handles) {
            DestroyAnalyzerWrapper(h);
        }
        korvel_sim_reset();
    }
    // Hands ownership to the fixture: a handle from here must not also be destroyed by the test,
    // or TearDown would destroy it a second time.
    AnalyzerHandle create(int32_t family) {
        AnalyzerHandle h = CreateAnalyzerWrapper(family);
        handles.push_back(h);
        return h;
    }
    // Copies the whole log of one instrument, 64 bytes a frame. An unknown id counts as -1, which
    // the clamp turns into an empty result.
    std::vector<std::array<uint8_t, 64>> frames(int32_t id) {
        const int32_t n = korvel_sim_frame_count(id);
        std::vector<std::array<uint8_t, 64>> out(static_cast<std::size_t>(std::max(n, 0)));
        // With no frames the vector is empty and out[0] must not be touched.
        if (n > 0) {
            EXPECT_EQ(korvel_sim_copy_frames(id, 0, n, out[0].data(), nullptr), n);
        }
        return out;
    }
    std::vector<AnalyzerHandle> handles;
};

TEST_F(SimLibraryTest, DefaultBenchAnswersEveryFamily) {
    EXPECT_EQ(korvel_sim_instrument_count(), 5);
    for (int32_t family = 0; family < 5; ++family) {
        AnalyzerHandle h = create(family);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetDeviceCount(h), 1) << family;
        ASSERT_EQ(OpenUSBPort(h), 1) << family;
        // Zeroed so that the check on reply[0] proves that Ping wrote into it.
        uint8_t reply[20] = {};
        EXPECT_EQ(Ping(h, reply), KORVEL_STATUS_COMPLETE) << family;
        EXPECT_NE(reply[0], 0) << family;
        // Instrument ids follow the family order of the default bench.
        EXPECT_EQ(korvel_sim_frame_count(family), 1) << family;
        EXPECT_TRUE(CloseUSBPort(h));
    }
}

// What each way of ending an analyzer's life leaves open on the bench.
TEST_F(SimLibraryTest, DestroyingAnAnalyzerClosesItsPort) {
    struct Case {
        const char* name;
        bool open;
        bool closeFirst;
        // One open port accounts for two pipes, so the count is 2 rather than 1.
        int32_t pipesBeforeDestroy;
    };
    const Case cases[] = {
        {"never opened", false, false, 0},
        {"opened: the destroy closes it", true, false, 2},
        {"opened and closed", true, true, 0},
    };
    for (const Case& c : cases) {
        // Made without create(), because this test destroys the handle itself.
        AnalyzerHandle h = CreateAnalyzerWrapper(KORVEL_FAMILY_SFP);
        if (c.open) {
            ASSERT_EQ(OpenUSBPort(h), 1) << c.name;
        }
        if (c.closeFirst) {
            EXPECT_TRUE(CloseUSBPort(h)) << c.name;
        }
        EXPECT_EQ(korvel_sim_open_pipe_count(), c.pipesBeforeDestroy) << c.name;
        DestroyAnalyzerWrapper(h);
        EXPECT_EQ(korvel_sim_open_pipe_count(), 0) << c.name;
    }
}

// Two SFP instruments on one bench, each driven by its own analyzer: the variable chooses the
// instrument when the port opens, as two copies of one host program would, one per station.
TEST_F(SimLibraryTest, TwoAnalyzersOfOneFamilyEachReachTheirOwnInstrument) {
    const int32_t second = korvel_sim_attach(KORVEL_FAMILY_SFP);
    ASSERT_EQ(second, 5);
    std::vector<KorvelInstrumentInfo> listed(8);
    ASSERT_EQ(korvel_sim_list_instruments(nullptr, 0), 6);
    ASSERT_EQ(korvel_sim_list_instruments(listed.data(), 8), 6);
    // These references stay good across the second listing below, which overwrites the elements in
    // place without resizing the vector.
    const KorvelInstrumentInfo& first = listed[2];
    const KorvelInstrumentInfo& last = listed[5];
    EXPECT_EQ(first.familyType, KORVEL_FAMILY_SFP);
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(last.familyType, KORVEL_FAMILY_SFP);
    EXPECT_EQ(last.index, 1);
    EXPECT_EQ(last.interfaceIndex, 5);
    EXPECT_EQ(last.chosen, -1);
    EXPECT_STREQ(last.serial, "0006");
    EXPECT_STREQ(last.instanceId, "USB\\VID_04D8&PID_466F\\0006");

    // Selects by serial and so reaches instrument 5; "index:0" below selects the first SFP,
    // instrument 2. The variable must be set before each OpenUSBPort.
    Korvel::Testing::ScopedVariable variable("KORVEL_INSTRUMENT_SFP", last.serial);
    AnalyzerHandle b = create(KORVEL_FAMILY_SFP);
    ASSERT_EQ(OpenUSBPort(b), 1);
    variable.set("index:0");
    AnalyzerHandle a = create(KORVEL_FAMILY_SFP);
    ASSERT_EQ(OpenUSBPort(a), 1);
    ASSERT_EQ(korvel_sim_list_instruments(listed.data(), 8), 6);
    EXPECT_EQ(listed[2].chosen, 1);
    EXPECT_EQ(listed[5].chosen, 0);
    // Both ports are open by now, so the transfers below show that each analyzer keeps its
    // instrument with the variable gone.
    variable.set(std::nullopt);

    // A module write through one analyzer is not seen through the other.
    const uint8_t offsetAndValue[] = {0x80, 0x5A}; // A2h user EEPROM
    ASSERT_EQ(I2C_Master_Write(b, 0xA2, offsetAndValue, 2, 1, 1), 1);
    const uint8_t offset = 0x80;
    uint8_t seenByA = 0;
    uint8_t seenByB = 0;
    // The offset is written first to point the read at 0x80. These two requests make the 2 frames
    // counted on instrument 2; b's three go to instrument 5.
    ASSERT_EQ(I2C_Master_Write(a, 0xA2, &offset, 1, 1, 0), 1);
    ASSERT_EQ(I2C_Master_Read(a, 0xA2, &seenByA, 1, 1, 1), 1);
    ASSERT_EQ(I2C_Master_Write(b, 0xA2, &offset, 1, 1, 0), 1);
    ASSERT_EQ(I2C_Master_Read(b, 0xA2, &seenByB, 1, 1, 1), 1);
    EXPECT_EQ(seenByB, 0x5A);
    EXPECT_NE(seenByA, 0x5A);
    EXPECT_EQ(korvel_sim_frame_count(2), 2) << "the first SFP heard only a's requests";

    // A null list is accepted only with a capacity of 0, as in the counting call above.
    EXPECT_EQ(korvel_sim_list_instruments(nullptr, 1), -1);
    EXPECT_EQ(korvel_sim_list_instruments(listed.data(), -1), -1);
    EXPECT_EQ(korvel_sim_list_instruments(listed.data(), 1), 6) << "the count, whatever fits";
}

// Replugging is followed by a new OpenUSBPort on the same handle before Ping works again; the
// analyzer itself need not be recreated.
TEST_F(SimLibraryTest, UnplugDropsThePortUntilReplugAndReopen) {
    AnalyzerHandle h = create(KORVEL_FAMILY_SFP);
    ASSERT_EQ(OpenUSBPort(h), 1);
    ASSERT_EQ(korvel_sim_unplug(2), 1);
    EXPECT_EQ(GetDeviceCount(h), 0);
    uint8_t reply[20];
    EXPECT_EQ(Ping(h, reply), 0);
    // Repeated to show that the failure lasts beyond the first call after the unplug.
    EXPECT_EQ(Ping(h, reply), 0);
    // Neither failed Ping reached the instrument's log.
    EXPECT_EQ(korvel_sim_frame_count(2), 0);
    EXPECT_EQ(OpenUSBPort(h), 0);
    ASSERT_EQ(korvel_sim_replug(2), 1);
    ASSERT_EQ(OpenUSBPort(h), 1);
    EXPECT_EQ(Ping(h, reply), 1);
}

TEST_F(SimLibraryTest, InjectedFaultsReachTheHost) {
    AnalyzerHandle h = create(KORVEL_FAMILY_OSFP);
    ASSERT_EQ(OpenUSBPort(h), 1);
    KorvelSimFault shortReply{
        KORVEL_SIM_FAULT_SHORT_REPLY, KORVEL_SIM_AT_ONCE, 12, 0, 0, KORVEL_SIM_ON_READ};
    ASSERT_EQ(korvel_sim_inject_fault(3, &shortReply), 1);
    uint8_t reply[20];
    // A fill pattern marks untouched bytes: with a 12-byte reply, indexes 0 to 11 may change and
    // reply[12] is the first that must keep 0xEE.
    std::memset(reply, 0xEE, sizeof reply);
    EXPECT_EQ(Ping(h, reply), KORVEL_STATUS_SHORT_REPLY);
    EXPECT_EQ(reply[12], 0xEE);
    EXPECT_NE(reply[0], 0xEE);

    // Each injected fault is used up by the Ping that meets it, so the next one starts clean on
    // the same open port.
    KorvelSimFault timeout{
        KORVEL_SIM_FAULT_READ_TIMEOUT, KORVEL_SIM_AT_ONCE, 0, 0, 0, KORVEL_SIM_ON_READ};
    ASSERT_EQ(korvel_sim_inject_fault(3, &timeout), 1);
    const uint64_t before = korvel_sim_now_ms();
    EXPECT_EQ(Ping(h, reply), 0);
    EXPECT_EQ(korvel_sim_now_ms() - before, 100u) << "the read waited its 100 ms, virtually";

    ::testing::internal::CaptureStdout();
    KorvelSimFault failure{KORVEL_SIM_FAULT_OTHER_ERROR, KORVEL_SIM_AT_COMPLETION, 0, 0, 1117,
                           KORVEL_SIM_ON_WRITE};
    // The capture spans just this one Ping, and the text is compared whole, so a line end or extra
    // output would fail it.
    ASSERT_EQ(korvel_sim_inject_fault(3, &failure), 1);
    EXPECT_EQ(Ping(h, reply), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: 1117");

    KorvelSimFault unplug{
        KORVEL_SIM_FAULT_INVALID_HANDLE, KORVEL_SIM_AT_ONCE, 0, 1, 0, KORVEL_SIM_ON_WRITE};
    ASSERT_EQ(korvel_sim_inject_fault(3, &unplug), 1);
    EXPECT_EQ(Ping(h, reply), 1) << "skip 1: the first write passes";
    EXPECT_EQ(Ping(h, reply), 0);
    EXPECT_EQ(GetDeviceCount(h), 0) << "an invalid handle is an unplugged instrument";
}

// Ids 0 to 4 exist here, so 5 and -1 are the nearest values outside the range. Calls that return
// an id or a count refuse with -1, since 0 is a valid answer there; the others refuse with 0.
TEST_F(SimLibraryTest, ControlInterfaceRefusesBadArguments) {
    KorvelSimFault bad{99, 0, 0, 0, 0, 0};
    EXPECT_EQ(korvel_sim_inject_fault(0, &bad), 0);
    EXPECT_EQ(korvel_sim_inject_fault(0, nullptr), 0);
    KorvelSimFault good{KORVEL_SIM_FAULT_WRITE_TIMEOUT, 0, 0, 0, 0, 0};
    EXPECT_EQ(korvel_sim_inject_fault(5, &good), 0);
    EXPECT_EQ(korvel_sim_inject_fault(-1, &good), 0);
    EXPECT_EQ(korvel_sim_attach(5), -1);
    EXPECT_EQ(korvel_sim_attach(-1), -1);
    EXPECT_EQ(korvel_sim_unplug(17), 0);
    EXPECT_EQ(korvel_sim_frame_count(5), -1);
    EXPECT_EQ(korvel_sim_copy_frames(0, 0, 1, nullptr, nullptr), -1);
    EXPECT_EQ(korvel_sim_set_device_path(0, nullptr), 0);
}

TEST_F(SimLibraryTest, AttachRemoveAndTheFrameLog) {
    ASSERT_EQ(korvel_sim_remove_all(), 1);
    EXPECT_EQ(korvel_sim_instrument_count(), 0);
    // Created while the bench is empty, yet it finds the instrument attached later: the search
    // happens on each call, not at creation.
    AnalyzerHandle h = create(KORVEL_FAMILY_QSFP_DD);
    EXPECT_EQ(GetDeviceCount(h), 0);
    // Ids restart at 0 after remove_all and follow the order of attaching, so QSFP_DD gets 1 here
    // whatever its family number.
    EXPECT_EQ(korvel_sim_attach(KORVEL_FAMILY_SFP), 0);
    EXPECT_EQ(korvel_sim_attach(KORVEL_FAMILY_QSFP_DD), 1);
    ASSERT_EQ(OpenUSBPort(h), 1);
    EXPECT_EQ(I2C_Bus_Direction(h, 7), 1);
    uint8_t reply[20];
    EXPECT_EQ(Ping(h, reply), 1);
    const auto log = frames(1);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][0], 0xFC);
    EXPECT_EQ(log[0][4], 7);
    EXPECT_EQ(log[1][0], 0xFA);
    EXPECT_EQ(log[1][4], 7) << "Ping leaves byte 4 as the request before left it";

    std::array<uint8_t, 64> second{};
    uint64_t time = 1;
    // Starting at frame 1 of 2 leaves one frame to copy, so a single array is enough although up
    // to five are requested. Starting at 2, the end of the log, gives 0 and not an error.
    EXPECT_EQ(korvel_sim_copy_frames(1, 1, 5, second.data(), &time), 1);
    EXPECT_EQ(second, log[1]);
    EXPECT_EQ(korvel_sim_copy_frames(1, 2, 5, second.data(), nullptr), 0);
    EXPECT_EQ(korvel_sim_clear_frames(1), 1);
    EXPECT_EQ(korvel_sim_frame_count(1), 0);
}

TEST_F(SimLibraryTest, ASlowInstrument) {
    AnalyzerHandle h = create(KORVEL_FAMILY_QSFP);
    ASSERT_EQ(OpenUSBPort(h), 1);
    ASSERT_EQ(korvel_sim_set_reply_latency(0, 40), 1);
    uint8_t reply[20];
    uint64_t before = korvel_sim_now_ms();
    EXPECT_EQ(Ping(h, reply), 1);
    EXPECT_EQ(korvel_sim_now_ms() - before, 40u);
    // The latency now exceeds the wait, so the clock moves by the 100 ms timeout and not by the
    // 150 ms the reply would take.
    ASSERT_EQ(korvel_sim_set_reply_latency(0, 150), 1);
    before = korvel_sim_now_ms();
    EXPECT_EQ(Ping(h, reply), 0) << "slower than Ping's 100 ms";
    EXPECT_EQ(korvel_sim_now_ms() - before, 100u);
    EXPECT_EQ(korvel_sim_set_reply_latency(9, 0), 0);
}

// Counting devices and opening one treat the path differently: a 260-character path still counts
// as a device, but the open reports failure.
TEST_F(SimLibraryTest, ALongDevicePathIsFoundButDoesNotOpen) {
    AnalyzerHandle h = create(KORVEL_FAMILY_QSFP);
    const std::string path(260, 'p');
    ASSERT_EQ(korvel_sim_set_device_path(0, path.c_str()), 1);
    EXPECT_EQ(GetDeviceCount(h), 1);
    EXPECT_EQ(OpenUSBPort(h), 0);
}

} // namespace
