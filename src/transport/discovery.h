// Discovery: which present interface of the instrument class belongs to a family.
//
// Stateless: every call asks the device layer afresh, so an instrument plugged in or out
// between two calls is seen at once. Each call also reads the family's instrument variable
// afresh (instrument_choice.h): while it is set, the family's discovery sees only the
// instrument it chooses, and with a filter of that family FindDevice gives FIND_NOT_MATCHED
// for every other interface.
#pragma once

#include "transport/device_layer.h"

#include <cstdint>

namespace Korvel {

enum FindResult : std::int32_t {
    FIND_PATH_TOO_LONG = 0,
    FIND_OK = 1,
    FIND_QUERY_FAILED = 2,
    FIND_NO_INTERFACE = 3,
    FIND_NOT_MATCHED = 4,
};

inline constexpr std::int32_t DEVICE_SEARCH_LIMIT = 127;
inline constexpr std::uint32_t DEVICE_PATH_CAPACITY = 260;

// Looks at interface `index`; with a filter, it must match the interface's instance id.
// With a buffer, the path and its terminator are copied when they fit into pathCapacity.
FindResult FindDevice(DeviceLayer& layer, std::uint32_t index, const char* vidPidFilter,
                      char* pathBuffer, std::uint32_t pathCapacity, std::uint32_t* pathLength);

// 1 when the instance identifier, lower-cased, contains the filter (used unchanged).
int MatchDeviceInstance(const InterfaceInfo& info, const char* vidPidFilter);

// Lowest index 0..126 whose interface matches the filter, or -1.
std::int32_t FindDeviceIndex(DeviceLayer& layer, const char* vidPidFilter);

} // namespace Korvel
