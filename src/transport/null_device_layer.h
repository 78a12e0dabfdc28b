// A device layer with no instrument: no interfaces, and every pipe refuses to open.
#pragma once

#include "transport/device_layer.h"

namespace Korvel {

// Enumeration succeeds with an empty list, while each transfer moves zero bytes and fails as an
// invalid handle rather than at completion, so a USBPort on top prints nothing and drops its
// pipes. Closing reports success, as there is nothing to release.
class NullDeviceLayer final : public DeviceLayer {
public:
    bool listInterfaces(std::vector<InterfaceInfo>& interfaces) override {
        interfaces.clear();
        return true;
    }
    PipeHandle openPipe(const std::string&, PipeAccess) override { return kInvalidPipe; }
    TransferOutcome write(PipeHandle, const std::uint8_t*, std::uint32_t, std::uint32_t) override {
        return {0, TransferErrorKind::InvalidHandle, 6, false};
    }
    TransferOutcome read(PipeHandle, std::uint8_t*, std::uint32_t, std::uint32_t) override {
        return {0, TransferErrorKind::InvalidHandle, 6, false};
    }
    void cancel(PipeHandle) override {}
    bool close(PipeHandle) override { return true; }
    void sleepMs(std::uint32_t) override {}
};

} // namespace Korvel
