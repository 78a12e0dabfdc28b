// Choosing one instrument among several of a family.
//
// Discovery gives every analyzer of a family the first instrument of that family. A bench with
// several of them chooses one per family with an environment variable, KORVEL_INSTRUMENT_SFP
// and the like (the family table names them), read by discovery each time it runs:
//   - unset: discovery is unchanged;
//   - a USB serial number or an instance identifier, letter case aside: the family's
//     discovery sees only the one instrument of the family that carries it;
//   - index:N: the family's discovery sees only its N-th instrument in discovery order, from 0.
// A value that names no instrument of the family, names two of them, or is malformed (empty,
// index: without a plain decimal number) leaves the family's discovery seeing none: it never
// falls back to a different instrument. Leading and trailing white space is ignored.
#pragma once

#include "transport/device_layer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel {

struct InstrumentChoice {
    enum class Kind : std::uint8_t { Name, Index, Malformed };
    Kind kind = Kind::Malformed;
    std::string name;        // Name: a serial number or an instance identifier
    std::uint64_t index = 0; // Index: the N of index:N (saturates; a large N matches nothing)
};

// What a variable's value asks for.
InstrumentChoice parseInstrumentChoice(std::string_view value);

// The choice the family's variable makes now; nullopt when the filter is no family's or the
// family's variable is not set.
std::optional<InstrumentChoice> instrumentChoiceFor(const char* vidPidFilter);

// The serial number in an instance identifier: the text after its last backslash (on Linux,
// the port path of a device without one).
std::string_view serialOfInstance(std::string_view instanceId);

// The position in `interfaces` of the one instrument of the filter's family that the choice
// picks, or -1 when it picks none.
std::int64_t chosenInterface(const std::vector<InterfaceInfo>& interfaces, const char* vidPidFilter,
                             const InstrumentChoice& choice);

} // namespace Korvel
