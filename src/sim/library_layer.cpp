// The simulation library's device layer: one bench for the whole process, so that every
// analyzer the host creates and the control interface see the same instruments.
#include "api/handle.h"
#include "sim/library_bench.h"

namespace Korvel {

namespace Sim {

Bench& libraryBench() {
    static const std::unique_ptr<Bench> bench = Bench::withDefaultInstruments();
    return *bench;
}

} // namespace Sim

DeviceLayer& libraryDeviceLayer() {
    return Sim::libraryBench();
}

} // namespace Korvel
