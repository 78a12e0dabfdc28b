// The driver library's layer on Linux: the instruments through libusb.
#include "platform/libusb/libusb_layer.h"
#include "transport/library_device_layer.h"

namespace Korvel {

DeviceLayer& libraryDeviceLayer() {
    // Holds only the pipes that are open; each open device has its own libusb context.
    static Libusb::LibusbDeviceLayer layer;
    return layer;
}

} // namespace Korvel
