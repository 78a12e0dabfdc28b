// The handle a host holds: the address of a separately allocated cell that holds the address
// of the analyzer object. Every export reads the cell once.
#pragma once

#include "analyzer/analyzer_base.h"

namespace Korvel {

struct HandleCell {
    AnalyzerBase* analyzer;
};

// The device layer the library's analyzers are built on: the platform's for the driver
// library, the simulated bench's for the simulation library. Each library links exactly one
// definition.
DeviceLayer& libraryDeviceLayer();

} // namespace Korvel
