/*
 * Builds and tears down fake instruments in the machine's real device database, and reads back the
 * interfaces that Windows reports as present. Adding one goes from device to registration to
 * interface to device path, and then writes a registry value under a key derived from that path. A
 * device is recorded as soon as it is registered, so later cleanup covers it even if a following
 * step fails. The enumeration at the end uses its own fresh device list and so sees interfaces
 * whichever object registered them.
 */
#include "windows/fake_interfaces.h"

#include <cstdio>

namespace KorvelWinTest {

namespace {

// The product numbers of the five families, in family order.
const char* const kProducts[5] = {"00B2", "466D", "466F", "466E", "4670"};

// Reads the thread's last error, so call it straight after the failing step, before another API
// call can overwrite the code.
std::string describe(const char* step) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s failed with %lu", step, GetLastError());
    return text;
}

std::string pathOf(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data) {
    DWORD required = 0;
    // This sizing call has no buffer and is expected to fail; only the byte count it leaves in
    // required matters.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return {};
    }
    // DWORD elements give the structure its alignment, and the extra one covers the division's
    // remainder: 261 bytes give 65 + 1 elements, or 264 bytes.
    std::vector<DWORD> storage(required / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // SetupAPI wants the size of the fixed structure here, not of the whole buffer.
    detail->cbSize = sizeof(*detail);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
        return {};
    }
    return detail->DevicePath;
}

} // namespace

std::string InstanceIdOf(int family, const std::string& serial) {
    // The family indexes the table unchecked, so it must be 0 to 4. An empty serial leaves a
    // prefix ending in a backslash, which suits prefix comparisons.
    return std::string("USB\\VID_04D8&PID_") + kProducts[family] + "\\" + serial;
}

FakeInterfaces::FakeInterfaces() : set_(SetupDiCreateDeviceInfoList(&kInstrumentClass, nullptr)) {}

FakeInterfaces::~FakeInterfaces() {
    removeAll();
    if (set_ != INVALID_HANDLE_VALUE) {
        SetupDiDestroyDeviceInfoList(set_);
    }
}

std::string FakeInterfaces::add(const std::string& instanceId, const std::string& reference) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiCreateDeviceInfoA(set_, instanceId.c_str(), &kInstrumentClass, nullptr, nullptr, 0,
                                  &device)) {
        lastError_ = describe("SetupDiCreateDeviceInfoA");
        return {};
    }
    if (!SetupDiRegisterDeviceInfo(set_, &device, 0, nullptr, nullptr, nullptr)) {
        lastError_ = describe("SetupDiRegisterDeviceInfo");
        SetupDiDeleteDeviceInfo(set_, &device);
        return {};
    }
    devices_.push_back(device);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiCreateDeviceInterfaceA(set_, &device, &kInstrumentClass,
                                       reference.empty() ? nullptr : reference.c_str(), 0, &data)) {
        lastError_ = describe("SetupDiCreateDeviceInterfaceA");
        return {};
    }
    const std::string path = pathOf(set_, data);
    if (path.size() < 4) {
        lastError_ = "no device path";
        return {};
    }
    // The interface counts as present once its reference key says it is linked. The
    // reference string is not part of the interface's key but names its subkey.
    const std::string unreferenced =
        reference.empty() ? path : path.substr(0, path.size() - reference.size() - 1);
    const std::string interfaceKey =
        std::string(kDeviceClassesKey) + "\\##?#" + unreferenced.substr(4);
    HKEY parent = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, interfaceKey.c_str(), 0, KEY_CREATE_SUB_KEY, &parent) !=
        ERROR_SUCCESS) {
        lastError_ = describe("RegOpenKeyExA");
        return {};
    }
    HKEY key = nullptr;
    // Without a reference the subkey is "#\Control"; with "rrr" it is "#rrr\Control".
    const LONG created = RegCreateKeyExA(parent, ("#" + reference + "\\Control").c_str(), 0,
                                         nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    RegCloseKey(parent);
    if (created != ERROR_SUCCESS) {
        // Registry calls return their error code, while describe() reads the last error, so the
        // code is copied there first.
        SetLastError(static_cast<DWORD>(created));
        lastError_ = describe("RegCreateKeyExA");
        return {};
    }
    const DWORD linked = 1;
    const LONG status = RegSetValueExA(key, "Linked", 0, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&linked), sizeof(linked));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        lastError_ = "RegSetValueExA failed";
        return {};
    }
    return path;
}

void FakeInterfaces::removeAll() {
    for (SP_DEVINFO_DATA& device : devices_) {
        // Each device has the one interface registered for it.
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (SetupDiEnumDeviceInterfaces(set_, &device, &kInstrumentClass, 0, &data)) {
            SetupDiRemoveDeviceInterface(set_, &data);
        }
        SetupDiRemoveDevice(set_, &device);
    }
    // Emptying the list makes a repeated call harmless, such as the destructor's after an explicit
    // removal.
    devices_.clear();
}

std::vector<std::string> PresentInterfacePaths() {
    std::vector<std::string> paths;
    HDEVINFO list = SetupDiGetClassDevsA(&kInstrumentClass, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE) {
        return paths;
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(list, nullptr, &kInstrumentClass, index, &data); ++index) {
        // A path that can't be read is kept as an empty text, so positions still match SetupAPI's
        // indexes.
        paths.push_back(pathOf(list, data));
    }
    SetupDiDestroyDeviceInfoList(list);
    return paths;
}

} // namespace KorvelWinTest
