// The Windows device layer: the instrument driver's device interfaces through SetupAPI, the
// instance identifier from the registry, and the pipes through CreateFileA with overlapped,
// timed transfers.
#pragma once

#include "transport/device_layer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvel::Win32 {

// The device interface class the instrument's driver registers,
// {5354FA28-6D14-4E35-A1F5-75BB54E6030F}, as its four fields.
struct InterfaceClass {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
inline constexpr InterfaceClass INSTRUMENT_INTERFACE_GUID = {
    0x5354FA28, 0x6D14, 0x4E35, {0xA1, 0xF5, 0x75, 0xBB, 0x54, 0xE6, 0x03, 0x0F}};

// The registry key names are formed in a buffer of this size; a longer name matches nothing.
inline constexpr std::size_t KEY_NAME_CAPACITY = 512;
// The registry text is read into a buffer of this size, offering one byte less.
inline constexpr std::size_t DEVICE_INSTANCE_CAPACITY = 256;

// The name, below HKEY_LOCAL_MACHINE, of the registry key of the interface with this device
// path. False when it does not fit into KEY_NAME_CAPACITY bytes with its terminator.
bool FormInterfaceKeyName(const std::string& devicePath, std::string& keyName);

// The "DeviceInstance" text of the interface with this device path, as the registry holds
// it; empty when the key or the value cannot be read or the value is not a string.
std::string ReadDeviceInstance(const std::string& devicePath);

// Turns the name of a pipe (device path plus suffix) into the name handed to CreateFileA.
// A plain function and its context, so that the library's layer stays a constant object.
using PipeNameMapper = std::string (*)(const std::string& pipeName, void* context);

class Win32DeviceLayer final : public DeviceLayer {
public:
    // The library's layer: pipes are opened under their own names.
    constexpr Win32DeviceLayer() = default;
    // The test seam: the interfaces still come from SetupAPI and the registry, but the pipes
    // are opened under the names that `mapper` gives (named pipes served by a test).
    Win32DeviceLayer(PipeNameMapper mapper, void* context) : mapper_(mapper), context_(context) {}

    bool listInterfaces(std::vector<InterfaceInfo>& interfaces) override;
    // One interface: one list from SetupAPI, one detail record, one registry read.
    Lookup describeInterface(std::uint32_t index, InterfaceInfo& info) override;
    PipeHandle openPipe(const std::string& pipeName, PipeAccess access) override;
    TransferOutcome write(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                          std::uint32_t timeoutMs) override;
    TransferOutcome read(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t capacity,
                         std::uint32_t timeoutMs) override;
    void cancel(PipeHandle pipe) override;
    bool close(PipeHandle pipe) override;
    void sleepMs(std::uint32_t milliseconds) override;

private:
    PipeNameMapper mapper_ = nullptr;
    void* context_ = nullptr;
};

// How the layer classifies a Windows error code: only ERROR_INVALID_HANDLE means the
// instrument is gone.
TransferErrorKind ClassifyError(std::uint32_t code);

} // namespace Korvel::Win32
