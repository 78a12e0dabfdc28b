// The simulation library's one bench, shared by its exports and its control interface.
#pragma once

#include "sim/bench.h"

namespace Korvel::Sim {

// The default bench on real time, built on first use.
Bench& libraryBench();

} // namespace Korvel::Sim
