// The simulation library's device layer: one bench for the whole process, so that every
// analyzer the host creates and the control interface see the same instruments.
#include "sim/library_bench.h"
#include "transport/library_device_layer.h"

namespace Korvel {

namespace Sim {

Bench& libraryBench() {
    // Never destroyed: analyzers the host destroys late (from its own static destructors, or
    // never) still close their pipes on a live bench.
    static Bench* const bench = Bench::withDefaultInstruments().release();
    return *bench;
}

} // namespace Sim

DeviceLayer& libraryDeviceLayer() {
    return Sim::libraryBench();
}

} // namespace Korvel
