// Every attached instrument of every family, as discovery sees them: what `korvel list` and the
// simulated bench's control interface show, so that a bench can tell its instruments apart and
// choose one (instrument_choice.h).
#pragma once

#include "protocol/family_profile.h"
#include "transport/device_layer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvel {

struct ListedInstrument {
    FamilyType family;
    std::uint32_t index;          // among the family's instruments, from 0: what index:N names
    std::uint32_t interfaceIndex; // in the list of every present interface of the class
    std::string serial;           // the serial number of the instance identifier
    std::string instanceId;
    std::string devicePath;
    // Whether the family's variable chooses it now; nullopt while the variable is not set.
    std::optional<bool> chosen;
};

// The present interfaces that belong to a family, in discovery order (interfaces of no family
// are left out). The variables do not hide any: they are only reported in `chosen`. False when
// the platform refuses the query.
bool listInstruments(DeviceLayer& layer, std::vector<ListedInstrument>& instruments);

} // namespace Korvel
