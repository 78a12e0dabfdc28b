// Discovery through the real SetupAPI and the registry's "DeviceInstance" values: fake
// instruments are registered as interfaces of the instrument class, in a chosen order.
#include "platform/win32/win32_layer.h"
#include "transport/discovery.h"
#include "transport/usb_port.h"
#include "windows/fake_interfaces.h"

#include <korvel/korvel.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Korvel::FindDevice;
using Korvel::FindDeviceIndex;
using Korvel::InterfaceInfo;
using Korvel::Win32::Win32DeviceLayer;
using KorvelWinTest::FakeInterfaces;
using KorvelWinTest::InstanceIdOf;

constexpr int kQsfp = 0;
constexpr int kSfp = 2;
const char* const kFilters[5] = {"vid_04d8&pid_00b2", "vid_04d8&pid_466d", "vid_04d8&pid_466f",
                                 "vid_04d8&pid_466e", "vid_04d8&pid_4670"};

class SetupApiDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(KorvelWinTest::PresentInterfacePaths().empty())
            << "interfaces left over from an earlier test";
    }

    // Registers one instrument per entry; remembers the family behind each path.
    void attach(const std::vector<int>& families) {
        for (int family : families) {
            char serial[16];
            std::snprintf(serial, sizeof(serial), "S%d", serial_++);
            const std::string path = fakes_.add(InstanceIdOf(family, serial));
            ASSERT_FALSE(path.empty()) << fakes_.lastError();
            familyOf_[path] = family;
        }
    }

    // The lowest index in SetupAPI's own order whose instrument is of `family`, or -1.
    std::int32_t expectedIndex(int family) {
        const std::vector<std::string> paths = KorvelWinTest::PresentInterfacePaths();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (familyOf_.at(paths[i]) == family) {
                return static_cast<std::int32_t>(i);
            }
        }
        return -1;
    }

    FakeInterfaces fakes_;
    Win32DeviceLayer layer_;
    std::map<std::string, int> familyOf_;
    int serial_ = 1;
};

TEST_F(SetupApiDiscovery, ListsEachInterfaceWithTheInstanceIdentifierOfItsDevice) {
    attach({kSfp, kQsfp});
    std::vector<InterfaceInfo> interfaces;
    ASSERT_TRUE(layer_.listInterfaces(interfaces));
    const std::vector<std::string> paths = KorvelWinTest::PresentInterfacePaths();
    ASSERT_EQ(interfaces.size(), 2u);
    ASSERT_EQ(paths.size(), 2u);
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        EXPECT_EQ(interfaces[i].devicePath, paths[i]);
        EXPECT_EQ(interfaces[i].devicePath.rfind("\\\\?\\", 0), 0u);
        const int family = familyOf_.at(paths[i]);
        // The registry keeps the identifier in the platform's letter case.
        EXPECT_EQ(interfaces[i].instanceId.rfind(InstanceIdOf(family, ""), 0), 0u)
            << interfaces[i].instanceId;
    }
}

struct OrderCase {
    const char* name;
    std::vector<int> attached; // families, in registration order
};

void PrintTo(const OrderCase& c, std::ostream* out) {
    *out << c.name;
}

class DiscoveryOrder : public SetupApiDiscovery, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DiscoveryOrder, EveryFamilyFindsItsFirstInterfaceInSetupApiOrder) {
    attach(GetParam().attached);
    for (int family = 0; family < 5; ++family) {
        SCOPED_TRACE(family);
        const std::int32_t expected = expectedIndex(family);
        EXPECT_EQ(FindDeviceIndex(layer_, kFilters[family]), expected);

        // The same through the driver library's exports.
        AnalyzerHandle analyzer = CreateAnalyzerWrapper(family);
        ASSERT_NE(analyzer, nullptr);
        EXPECT_EQ(GetDeviceCount(analyzer), expected >= 0 ? 1 : 0);
        // The fake interfaces have no driver behind their pipes.
        EXPECT_EQ(OpenUSBPort(analyzer), 0);
        DestroyAnalyzerWrapper(analyzer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Win32, DiscoveryOrder,
    ::testing::Values(OrderCase{"Nothing", {}}, OrderCase{"SfpThenQsfp", {kSfp, kQsfp}},
                      OrderCase{"QsfpThenSfp", {kQsfp, kSfp}}, OrderCase{"TwoQsfp", {kQsfp, kQsfp}},
                      OrderCase{"AllFamiliesBackwards", {4, 3, 2, 1, 0}},
                      OrderCase{"AllFamiliesTwice", {0, 1, 2, 3, 4, 0, 1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupApiDiscovery, TwoOfOneFamilyOpenTheLowerIndex) {
    attach({kQsfp, kQsfp});
    const std::vector<std::string> paths = KorvelWinTest::PresentInterfacePaths();
    ASSERT_EQ(paths.size(), 2u);
    char path[Korvel::DEVICE_PATH_CAPACITY];
    EXPECT_EQ(FindDeviceIndex(layer_, kFilters[kQsfp]), 0);
    EXPECT_EQ(FindDevice(layer_, 0, kFilters[kQsfp], path, sizeof(path), nullptr), Korvel::FIND_OK);
    EXPECT_EQ(path, paths[0]);
}

// Three SFP instruments, one without a serial number (Windows makes up its identifier), and a
// QSFP, registered with SetupAPI; the family's variable, set as a host sets it
// (SetEnvironmentVariable, which a DLL with its own C runtime sees only through the process
// environment block), chooses among the SFP ones.
TEST_F(SetupApiDiscovery, TheVariableChoosesOneOfSeveralInstrumentsOfAFamily) {
    const std::vector<std::string> instanceIds = {
        InstanceIdOf(kSfp, "A1"), InstanceIdOf(kQsfp, "Q1"), InstanceIdOf(kSfp, "B2"),
        InstanceIdOf(kSfp, "5&1F2E3D4C&0&2")};
    std::map<std::string, std::string> instanceOf; // by device path
    for (const std::string& id : instanceIds) {
        const std::string path = fakes_.add(id);
        ASSERT_FALSE(path.empty()) << fakes_.lastError();
        instanceOf[path] = id;
    }
    // The SFP instruments in SetupAPI's own order: what index:N counts.
    std::vector<std::string> sfpPaths;
    for (const std::string& path : KorvelWinTest::PresentInterfacePaths()) {
        if (instanceOf.at(path).find("PID_466F") != std::string::npos) {
            sfpPaths.push_back(path);
        }
    }
    ASSERT_EQ(sfpPaths.size(), 3u);
    const auto pathOf = [&](const std::string& id) {
        for (const auto& [path, instance] : instanceOf) {
            if (instance == id) {
                return path;
            }
        }
        return std::string();
    };
    struct Case {
        const char* value;  // null: the variable is not set
        std::string chosen; // the device path discovery opens, empty for none
    };
    const Case cases[] = {
        {nullptr, sfpPaths[0]},
        {"B2", pathOf(instanceIds[2])},
        {"a1", pathOf(instanceIds[0])},
        {"5&1f2e3d4c&0&2", pathOf(instanceIds[3])},
        {"usb\\vid_04d8&pid_466f\\b2", pathOf(instanceIds[2])},
        {"index:0", sfpPaths[0]},
        {"index:1", sfpPaths[1]},
        {"index:2", sfpPaths[2]},
        {"index:3", ""},
        {"Q1", ""},
        {"C3", ""},
        {"", ""},
        {"index:1.0", ""},
    };
    struct Recorder {
        std::vector<std::string> names;
        static std::string record(const std::string& name, void* self) {
            static_cast<Recorder*>(self)->names.push_back(name);
            return R"(\\.\pipe\korvel-nobody-listens)";
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        SetEnvironmentVariableA("KORVEL_INSTRUMENT_SFP", c.value);
        const bool found = !c.chosen.empty();
        std::int32_t expectedIndex = -1;
        const std::vector<std::string> paths = KorvelWinTest::PresentInterfacePaths();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (paths[i] == c.chosen) {
                expectedIndex = static_cast<std::int32_t>(i);
            }
        }
        EXPECT_EQ(FindDeviceIndex(layer_, kFilters[kSfp]), expectedIndex);

        // What OpenUSBPort opens: both pipes below the chosen instrument's path, or none.
        Recorder recorder;
        Win32DeviceLayer recording(&Recorder::record, &recorder);
        Korvel::USBPort port(recording, kFilters[kSfp]);
        EXPECT_EQ(port.OpenPipes(), 0) << "no driver behind the fake interfaces";
        const std::vector<std::string> expectedNames =
            found ? std::vector<std::string>(2, c.chosen + "\\MCHP_EP1")
                  : std::vector<std::string>{};
        EXPECT_EQ(recorder.names, expectedNames);

        // The same through the driver library's exports.
        AnalyzerHandle analyzer = CreateAnalyzerWrapper(kSfp);
        EXPECT_EQ(GetDeviceCount(analyzer), found ? 1 : 0);
        EXPECT_EQ(OpenUSBPort(analyzer), 0);
        DestroyAnalyzerWrapper(analyzer);
        AnalyzerHandle qsfp = CreateAnalyzerWrapper(kQsfp);
        EXPECT_EQ(GetDeviceCount(qsfp), 1) << "the SFP family's variable alone";
        DestroyAnalyzerWrapper(qsfp);
    }
    SetEnvironmentVariableA("KORVEL_INSTRUMENT_SFP", nullptr);
}

TEST_F(SetupApiDiscovery, FilterMatchesTheLowerCasedIdentifierOnly) {
    attach({kSfp});
    EXPECT_EQ(FindDeviceIndex(layer_, "vid_04d8&pid_466f"), 0);
    EXPECT_EQ(FindDeviceIndex(layer_, "VID_04D8&PID_466F"), -1);
    EXPECT_EQ(FindDevice(layer_, 0, "VID_04D8&PID_466F", nullptr, 0, nullptr),
              Korvel::FIND_NOT_MATCHED);
    EXPECT_EQ(FindDevice(layer_, 0, nullptr, nullptr, 0, nullptr), Korvel::FIND_OK);
    EXPECT_EQ(FindDevice(layer_, 1, nullptr, nullptr, 0, nullptr), Korvel::FIND_NO_INTERFACE);
}

TEST_F(SetupApiDiscovery, RemovedInstrumentsAreGone) {
    attach({kSfp, kQsfp});
    AnalyzerHandle sfp = CreateAnalyzerWrapper(kSfp);
    EXPECT_EQ(GetDeviceCount(sfp), 1);
    fakes_.removeAll();
    EXPECT_TRUE(KorvelWinTest::PresentInterfacePaths().empty());
    EXPECT_EQ(GetDeviceCount(sfp), 0);
    EXPECT_EQ(FindDevice(layer_, 0, nullptr, nullptr, 0, nullptr), Korvel::FIND_NO_INTERFACE);
    DestroyAnalyzerWrapper(sfp);
}

// Long device paths. An instance identifier is limited to 200 characters, so a path of 260
// characters needs a reference string; SetupAPI reports it whole.
struct LongPathCase {
    std::size_t pathLength;
    std::int32_t find; // FindDevice with the 260-byte buffer and no filter
};

void PrintTo(const LongPathCase& c, std::ostream* out) {
    *out << c.pathLength;
}

class LongDevicePath : public SetupApiDiscovery,
                       public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(LongDevicePath, FitsThePathBufferOnlyWithItsTerminator) {
    const std::string instanceId = InstanceIdOf(kSfp, "0001");
    // \\?\ + identifier (backslashes as #) + # + class in braces + \ + reference.
    const std::size_t fixed = 4 + instanceId.size() + 1 + 38 + 1;
    ASSERT_GT(GetParam().pathLength, fixed);
    const std::string path =
        fakes_.add(instanceId, std::string(GetParam().pathLength - fixed, 'r'));
    ASSERT_FALSE(path.empty()) << fakes_.lastError();
    ASSERT_EQ(path.size(), GetParam().pathLength);

    char buffer[Korvel::DEVICE_PATH_CAPACITY];
    std::uint32_t length = 0;
    EXPECT_EQ(FindDevice(layer_, 0, nullptr, buffer, sizeof(buffer), &length), GetParam().find);
    EXPECT_EQ(length, path.size());
    if (GetParam().find == Korvel::FIND_OK) {
        EXPECT_EQ(buffer, path);
    }
    // The registry key formed from a path with a reference string names no interface key,
    // so such an interface never matches a family (as on Windows).
    EXPECT_EQ(FindDeviceIndex(layer_, kFilters[kSfp]), -1);
}

INSTANTIATE_TEST_SUITE_P(Win32, LongDevicePath,
                         ::testing::Values(LongPathCase{259, Korvel::FIND_OK},
                                           LongPathCase{260, Korvel::FIND_PATH_TOO_LONG},
                                           LongPathCase{300, Korvel::FIND_PATH_TOO_LONG}),
                         [](const auto& info) {
                             return "Length" + std::to_string(info.param.pathLength);
                         });

} // namespace
