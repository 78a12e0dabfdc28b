// The driver library's layer on a platform without a device layer: no instrument is found.
#include "transport/library_device_layer.h"
#include "transport/null_device_layer.h"

namespace Korvel {

DeviceLayer& libraryDeviceLayer() {
    static NullDeviceLayer layer; // stateless
    return layer;
}

} // namespace Korvel
