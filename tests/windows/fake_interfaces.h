// Fake instruments registered with the real SetupAPI: a device with a chosen instance
// identifier and one interface of the instrument class, marked present. Everything a
// FakeInterfaces registered is removed again when it goes.
#pragma once

// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <string>
#include <vector>

namespace KorvelWinTest {

inline constexpr GUID kInstrumentClass = {
    0x5354FA28, 0x6D14, 0x4E35, {0xA1, 0xF5, 0x75, 0xBB, 0x54, 0xE6, 0x03, 0x0F}};
inline constexpr const char* kDeviceClassesKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{5354fa28-6d14-4e35-a1f5-75bb54e6030f}";

// The instance identifier of an instrument of a family (0 QSFP ... 4 SFP-DD), in the
// letter case the platform keeps, e.g. USB\VID_04D8&PID_466F\0001.
std::string InstanceIdOf(int family, const std::string& serial);

class FakeInterfaces {
public:
    FakeInterfaces();
    ~FakeInterfaces();
    FakeInterfaces(const FakeInterfaces&) = delete;
    FakeInterfaces& operator=(const FakeInterfaces&) = delete;

    // Registers a device and its interface (with a reference string when one is given);
    // returns the interface's device path, or an empty text (with the reason in lastError())
    // when the platform refused.
    std::string add(const std::string& instanceId, const std::string& reference = "");
    // Removes everything registered so far.
    void removeAll();
    const std::string& lastError() const { return lastError_; }

private:
    HDEVINFO set_;
    std::vector<SP_DEVINFO_DATA> devices_;
    std::string lastError_;
};

// The device paths of the present interfaces of the instrument class, in SetupAPI's order:
// what discovery must follow.
std::vector<std::string> PresentInterfacePaths();

} // namespace KorvelWinTest
