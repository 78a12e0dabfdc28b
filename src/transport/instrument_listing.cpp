/*
 * Builds one entry for each present interface that matches a family's filter, from a single query
 * of the device layer. A pass over the family table first works out which position each set
 * variable picks; a walk over the interfaces then numbers them per family and marks the pick. Both
 * use the same list, so positions can be compared directly.
 */
#include "transport/instrument_listing.h"

#include "transport/discovery.h"
#include "transport/instrument_choice.h"

#include <array>

namespace Korvel {

bool listInstruments(DeviceLayer& layer, std::vector<ListedInstrument>& instruments) {
    instruments.clear();
    std::vector<InterfaceInfo> interfaces;
    try {
        if (!layer.listInterfaces(interfaces)) {
            return false;
        }
    } catch (...) {
        return false;
    }
    // What each family's variable picks in this very list.
    std::array<std::optional<std::int64_t>, kFamilyCount> chosen;
    for (const FamilyProfile& profile : kFamilies) {
        if (const auto choice = instrumentChoiceFor(profile.vidPid)) {
            chosen[static_cast<std::size_t>(profile.type)] =
                chosenInterface(interfaces, profile.vidPid, *choice);
        }
    }
    std::array<std::uint32_t, kFamilyCount> counts{};
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const InterfaceInfo& info = interfaces[i];
        for (const FamilyProfile& profile : kFamilies) {
            if (MatchDeviceInstance(info, profile.vidPid) == 0) {
                continue;
            }
            const auto family = static_cast<std::size_t>(profile.type);
            ListedInstrument entry{profile.type,
                                   counts[family]++,
                                   static_cast<std::uint32_t>(i),
                                   std::string(serialOfInstance(info.instanceId)),
                                   info.instanceId,
                                   info.devicePath,
                                   std::nullopt};
            // A choice that picked nothing holds -1, which equals no position, so the family's
            // entries get false rather than nullopt.
            if (chosen[family]) {
                entry.chosen = *chosen[family] == static_cast<std::int64_t>(i);
            }
            instruments.push_back(std::move(entry));
            // The first matching family in table order takes the interface, so none is listed
            // twice.
            break;
        }
    }
    return true;
}

} // namespace Korvel
