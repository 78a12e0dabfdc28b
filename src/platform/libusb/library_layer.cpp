// The driver library's layer on Linux: the instruments through libusb.
#include "platform/libusb/libusb_layer.h"
#include "transport/library_device_layer.h"

namespace Korvel {

DeviceLayer& libraryDeviceLayer() {
    // Never destroyed, as the simulated bench: analyzers the host destroys late (from its own
    // static destructors, or never) still close their pipes on a live layer and context.
    static Libusb::LibusbDeviceLayer* const layer = new Libusb::LibusbDeviceLayer();
    return *layer;
}

} // namespace Korvel
