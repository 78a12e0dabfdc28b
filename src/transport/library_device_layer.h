// The device layer the library's analyzers are built on: the platform's for the driver
// library, the simulated bench's for the simulation library. Each shared library links
// exactly one definition.
#pragma once

#include "transport/device_layer.h"

namespace Korvel {

DeviceLayer& libraryDeviceLayer();

} // namespace Korvel
