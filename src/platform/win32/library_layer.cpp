// The driver library's device layer on Windows: the instrument driver's interfaces and pipes.
#include "platform/win32/win32_layer.h"
#include "transport/library_device_layer.h"

namespace Korvel {

DeviceLayer& libraryDeviceLayer() {
    static Win32::Win32DeviceLayer layer; // holds no state
    return layer;
}

} // namespace Korvel
