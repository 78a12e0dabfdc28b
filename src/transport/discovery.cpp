#include "transport/discovery.h"

#include "transport/instrument_choice.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace Korvel {

int MatchDeviceInstance(const InterfaceInfo& info, const char* vidPidFilter) {
    if (vidPidFilter == nullptr) {
        return 0;
    }
    // Only the platform's text is lowered; the filters are lower case already, so an
    // upper-case filter never matches.
    std::string lowered = info.instanceId;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find(vidPidFilter) != std::string::npos ? 1 : 0;
}

FindResult FindDevice(DeviceLayer& layer, std::uint32_t index, const char* vidPidFilter,
                      char* pathBuffer, std::uint32_t pathCapacity, std::uint32_t* pathLength) {
    if (pathLength != nullptr) {
        *pathLength = 0;
    }
    InterfaceInfo info;
    // With one instrument of the family chosen, whether this index is it depends on the list.
    const auto choice = instrumentChoiceFor(vidPidFilter);
    try {
        if (choice) {
            std::vector<InterfaceInfo> interfaces;
            if (!layer.listInterfaces(interfaces)) {
                return FIND_QUERY_FAILED;
            }
            if (index >= interfaces.size()) {
                return FIND_NO_INTERFACE;
            }
            if (chosenInterface(interfaces, vidPidFilter, *choice) != std::int64_t{index}) {
                return FIND_NOT_MATCHED;
            }
            info = std::move(interfaces[index]);
        } else {
            switch (layer.describeInterface(index, info)) {
            case DeviceLayer::Lookup::Found:
                break;
            case DeviceLayer::Lookup::NoInterface:
                return FIND_NO_INTERFACE;
            case DeviceLayer::Lookup::QueryFailed:
                return FIND_QUERY_FAILED;
            }
        }
    } catch (...) {
        return FIND_QUERY_FAILED;
    }
    if (vidPidFilter != nullptr && MatchDeviceInstance(info, vidPidFilter) == 0) {
        return FIND_NOT_MATCHED;
    }
    const auto length =
        static_cast<std::uint32_t>(std::min<std::size_t>(info.devicePath.size(), UINT32_MAX - 1));
    if (pathLength != nullptr) {
        *pathLength = length;
    }
    if (pathBuffer != nullptr) {
        if (pathCapacity <= length) {
            return FIND_PATH_TOO_LONG;
        }
        std::memcpy(pathBuffer, info.devicePath.data(), length);
        pathBuffer[length] = '\0';
    }
    return FIND_OK;
}

std::int32_t FindDeviceIndex(DeviceLayer& layer, const char* vidPidFilter) {
    if (const auto choice = instrumentChoiceFor(vidPidFilter)) {
        // One list decides: the chosen instrument's index when it lies within the search.
        std::vector<InterfaceInfo> interfaces;
        try {
            if (!layer.listInterfaces(interfaces)) {
                return -1;
            }
        } catch (...) {
            return -1;
        }
        const std::int64_t chosen = chosenInterface(interfaces, vidPidFilter, *choice);
        return chosen >= 0 && chosen < DEVICE_SEARCH_LIMIT ? static_cast<std::int32_t>(chosen) : -1;
    }
    // The search runs past the end of the list on purpose: a failing query for one index
    // does not end it.
    for (std::int32_t index = 0; index < DEVICE_SEARCH_LIMIT; ++index) {
        if (FindDevice(layer, static_cast<std::uint32_t>(index), vidPidFilter, nullptr, 0,
                       nullptr) == FIND_OK) {
            return index;
        }
    }
    return -1;
}

} // namespace Korvel
