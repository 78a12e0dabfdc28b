// Discovery on the simulated bench: interface order, matching, path buffers.
#include "analyzer/analyzers.h"
#include "sim/bench.h"
#include "transport/discovery.h"
#include "transport/usb_port.h"

#include <gtest/gtest.h>

#include <string>

namespace Korvel {
namespace {

using Sim::Bench;

// Checks interface search on a simulated bench, where the order of attach calls gives the
// interface order. Each test builds a bench, then asks for interfaces by the filter text in a
// family's profile: FindDevice judges one index, while FindDeviceIndex gives the lowest matching
// index or -1. The analyzers' device count and port opening are held against the same bench.
// Expected indexes are positions in the list at that moment, so moving an attach, unplug or replug
// call changes them.
const char* filterOf(FamilyType family) {
    return profileOf(family).vidPid;
}

class DiscoveryTest : public ::testing::Test {
protected:
    DiscoveryTest() { bench.clock().setVirtual(true); }
    Bench bench;
};

TEST_F(DiscoveryTest, EachFamilyFindsItsOwnIndex) {
    bench.attach(FamilyType::SFP);
    bench.attach(FamilyType::QSFP);
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::QSFP)), 1);
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::SFP)), 0);
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::OSFP)), -1);
    EXPECT_EQ(FindDevice(bench, 0, filterOf(FamilyType::QSFP), nullptr, 0, nullptr),
              FIND_NOT_MATCHED);
    // Two instruments fill indexes 0 and 1, so 2 is the first past the end. The filter is null
    // here, so the result can only come from the range and not from a mismatch.
    EXPECT_EQ(FindDevice(bench, 2, nullptr, nullptr, 0, nullptr), FIND_NO_INTERFACE);
    for (std::uint32_t index : {0u, 1u}) {
        EXPECT_EQ(FindDevice(bench, index, nullptr, nullptr, 0, nullptr), FIND_OK) << index;
    }
}

TEST_F(DiscoveryTest, TwoOfOneFamilyGiveTheLowerIndexAndOneDevice) {
    bench.attach(FamilyType::SFP);
    bench.attach(FamilyType::QSFP, "A1");
    bench.attach(FamilyType::QSFP, "B2");
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::QSFP)), 1);

    auto qsfp = makeAnalyzer(FamilyType::QSFP, bench);
    // Two QSFP instruments are attached, yet the count is 1: it tells whether the search finds
    // one, not how many there are.
    EXPECT_EQ(qsfp->GetDeviceCount(), 1);
    ASSERT_EQ(qsfp->OpenUSBPort(), 1);
    EXPECT_EQ(qsfp->port->deviceIndex, 1);
    std::uint8_t reply[PING_REPLY_LENGTH];
    EXPECT_EQ(qsfp->Ping(reply), 1);
    // The frame counters show where the Ping went: one frame at the lower index, none at its twin.
    EXPECT_EQ(bench.instrument(1).frameCount(), 1u);
    EXPECT_EQ(bench.instrument(2).frameCount(), 0u);
}

TEST_F(DiscoveryTest, DeviceCountFollowsPlugAndUnplug) {
    const auto sfp = bench.attach(FamilyType::SFP);
    auto qsfp = makeAnalyzer(FamilyType::QSFP, bench);
    auto sfpAnalyzer = makeAnalyzer(FamilyType::SFP, bench);
    EXPECT_EQ(qsfp->GetDeviceCount(), 0);
    EXPECT_EQ(sfpAnalyzer->GetDeviceCount(), 1);
    // The analyzers built above are kept, so the count going from 0 to 1 shows that it is taken
    // anew at each call.
    const auto q = bench.attach(FamilyType::QSFP);
    EXPECT_EQ(qsfp->GetDeviceCount(), 1);
    bench.unplug(sfp);
    EXPECT_EQ(sfpAnalyzer->GetDeviceCount(), 0);
    // With the SFP gone the QSFP moves from 1 to 0. An index is a place in the current list and
    // not a lasting identity.
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::QSFP)), 0);
    bench.replug(sfp); // back at the end of the list
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::SFP)), 1);
    (void)q;
}

// One filter tried against the SFP at interface 0. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores, and no two rows may share one.
struct FilterCase {
    const char* name;
    const char* filter;
    FindResult expected;
};

class FilterTest : public DiscoveryTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, MatchesTheLowerCasedInstanceId) {
    bench.attach(FamilyType::SFP); // USB\VID_04D8&PID_466F\0001
    // Only the instance id is lower-cased, not the filter, so one upper-case letter in the filter
    // is enough to prevent a match. Any run of characters from the id matches, not just the vendor
    // and product part.
    EXPECT_EQ(FindDevice(bench, 0, GetParam().filter, nullptr, 0, nullptr), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterTest,
    ::testing::Values(FilterCase{"familyFilter", "vid_04d8&pid_466f", FIND_OK},
                      FilterCase{"upperCaseNeverMatches", "VID_04D8&PID_466F", FIND_NOT_MATCHED},
                      FilterCase{"mixedCaseNeverMatches", "vid_04D8&pid_466f", FIND_NOT_MATCHED},
                      FilterCase{"otherFamily", "vid_04d8&pid_00b2", FIND_NOT_MATCHED},
                      FilterCase{"substring", "pid_466f\\0001", FIND_OK},
                      FilterCase{"emptyMatchesAll", "", FIND_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, PathBufferCapacityBoundary) {
    const auto id = bench.attach(FamilyType::OSFP);
    const std::string path = bench.instrument(id).devicePath();
    // The length leaves out the terminator, so the smallest buffer that works has length + 1
    // bytes.
    const auto length = static_cast<std::uint32_t>(path.size());
    std::string buffer(length + 8, 'x');
    std::uint32_t reported = 12345;

    // A capacity equal to the length is one byte short. The length is reported all the same, which
    // lets a caller learn the size it needs.
    EXPECT_EQ(FindDevice(bench, 0, nullptr, buffer.data(), length, &reported), FIND_PATH_TOO_LONG);
    EXPECT_EQ(reported, length);
    EXPECT_EQ(buffer[0], 'x') << "nothing is copied when it does not fit";

    reported = 0;
    EXPECT_EQ(FindDevice(bench, 0, nullptr, buffer.data(), length + 1, &reported), FIND_OK);
    EXPECT_EQ(reported, length);
    EXPECT_EQ(std::string(buffer.c_str()), path);
    // The path fills bytes 0 to length - 1 and the terminator byte length, so this is the first
    // byte the call has to leave alone.
    EXPECT_EQ(buffer[length + 1], 'x') << "the copy stops at the terminator";

    reported = 99;
    EXPECT_EQ(FindDevice(bench, 1, nullptr, buffer.data(), length + 1, &reported),
              FIND_NO_INTERFACE);
    EXPECT_EQ(reported, 0u) << "the length is reset first";
}

// What a device path of the given length leads to. With its terminator a path of 259 characters
// takes 260 bytes and opens; one of 260 characters needs 261 and is refused. The device is still
// counted in each row, because finding it does not depend on the path fitting.
struct PathCase {
    std::size_t length;
    std::int32_t deviceCount;
    std::int32_t opens;
};

class PathLengthTest : public DiscoveryTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathLengthTest, OnlyPathsThatFitTheBufferOpen) {
    const auto id = bench.attach(FamilyType::QSFP_DD);
    std::string path = bench.instrument(id).devicePath();
    // Cuts or pads the bench's own path to the exact length. It has to be set on the bench before
    // the port opens, since opening looks the path up.
    path.resize(GetParam().length, 'z');
    bench.setDevicePath(id, path);
    auto a = makeAnalyzer(FamilyType::QSFP_DD, bench);
    EXPECT_EQ(a->GetDeviceCount(), GetParam().deviceCount);
    EXPECT_EQ(a->OpenUSBPort(), GetParam().opens);
    // A successful open holds a request pipe and a reply pipe; a refused path must leave neither
    // behind.
    EXPECT_EQ(bench.openPipeCount(), GetParam().opens == 1 ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PathLengthTest,
                         ::testing::Values(PathCase{259, 1, 1}, PathCase{260, 1, 0},
                                           PathCase{300, 1, 0}),
                         [](const auto& info) { return std::to_string(info.param.length); });

TEST_F(DiscoveryTest, FailedQueriesAreNotCachedAndDoNotStopTheSearch) {
    bench.attach(FamilyType::SFP);
    bench.attach(FamilyType::QSFP);
    bench.failInterfaceQueries(1);
    // The first call uses up the one armed failure. The same call repeated then succeeds, which it
    // could not do if the failure were remembered.
    EXPECT_EQ(FindDevice(bench, 1, nullptr, nullptr, 0, nullptr), FIND_QUERY_FAILED);
    EXPECT_EQ(FindDevice(bench, 1, nullptr, nullptr, 0, nullptr), FIND_OK);

    bench.failInterfaceQueries(1); // index 0 fails, the search goes on
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::QSFP)), 1);
    bench.failInterfaceQueries(1);
    // Now the failed query falls on index 0, the only SFP, so the search ends with -1; the repeat
    // finds it at 0.
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::SFP)), -1);
    EXPECT_EQ(FindDeviceIndex(bench, filterOf(FamilyType::SFP)), 0);
}

} // namespace
} // namespace Korvel
