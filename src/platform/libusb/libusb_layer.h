// The Linux device layer: the instruments reached through libusb-1.0 instead of a vendor driver.
//
// Discovery lists the attached devices of vendor 0x04D8 by bus number and port path, with an
// instance identifier shaped like the one the Windows driver reports, so the families' filters
// apply unchanged. The two pipes of a port are endpoints 0x01 OUT and 0x81 IN of interface 0 and
// share one device handle, which closes with the last pipe.
//
// The layer starts libusb once, on first use, and keeps that context for its life, as libusb
// recommends; the device list is still taken afresh for every discovery step, so discovery keeps
// no state of its own. The driver library's layer is never destroyed (library_layer.cpp).
#pragma once

#include "transport/device_layer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Korvel::Libusb {

inline constexpr std::uint16_t INSTRUMENT_VENDOR_ID = 0x04D8;
inline constexpr std::uint8_t REQUEST_ENDPOINT = 0x01;
inline constexpr std::uint8_t REPLY_ENDPOINT = 0x81;
inline constexpr int INSTRUMENT_INTERFACE = 0;
inline constexpr const char* DEVICE_PATH_PREFIX = "usb:";

// Where a device sits: its bus and the hub ports from the root down.
struct UsbLocation {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;

    // The kernel's name of the device: "1-2.3" for bus 1, port 3 of the hub on port 2.
    std::string kernelName() const;
    friend bool operator<(const UsbLocation& a, const UsbLocation& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports;
    }
    friend bool operator==(const UsbLocation&, const UsbLocation&) = default;
};

// "usb:1-2.3" and back; parsing fails on anything else.
std::string devicePathFor(const UsbLocation& location);
bool parseDevicePath(const std::string& devicePath, UsbLocation& location);
// USB\VID_04D8&PID_466F\<serial, or the kernel name when the device has none>.
std::string instanceIdFor(std::uint16_t productId, const std::string& serial,
                          const UsbLocation& location);

struct OpenDevice;    // one device handle and its endpoints
struct LibusbContext; // the layer's libusb context, shared with the devices opened on it

class LibusbDeviceLayer final : public DeviceLayer {
public:
    LibusbDeviceLayer();
    ~LibusbDeviceLayer() override;
    LibusbDeviceLayer(const LibusbDeviceLayer&) = delete;
    LibusbDeviceLayer& operator=(const LibusbDeviceLayer&) = delete;

    bool listInterfaces(std::vector<InterfaceInfo>& interfaces) override;
    // One device's description: the list is taken and sorted, but only the device at `index`
    // has its serial number read.
    Lookup describeInterface(std::uint32_t index, InterfaceInfo& info) override;
    PipeHandle openPipe(const std::string& pipeName, PipeAccess access) override;
    TransferOutcome write(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                          std::uint32_t timeoutMs) override;
    TransferOutcome read(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t capacity,
                         std::uint32_t timeoutMs) override;
    void cancel(PipeHandle pipe) override;
    bool close(PipeHandle pipe) override;
    void sleepMs(std::uint32_t milliseconds) override;

    // Pipes currently open, for tests.
    std::size_t openPipeCount() const;

private:
    struct Pipe {
        std::shared_ptr<OpenDevice> device;
        PipeAccess access;
    };
    std::shared_ptr<OpenDevice> pipeDevice(PipeHandle pipe) const;
    // The context, started on first use; null while libusb cannot start (tried again next time).
    std::shared_ptr<LibusbContext> context();

    std::mutex contextMutex_;
    std::shared_ptr<LibusbContext> context_;

    // Two ports opening one device at once must end up on one handle, not two claims.
    std::mutex openMutex_;
    // Only the pipes that are open: the device handles themselves are owned by their pipes.
    mutable std::mutex mutex_;
    std::map<PipeHandle, Pipe> pipes_;
    PipeHandle nextPipe_ = 1;
};

} // namespace Korvel::Libusb
