// Building an analyzer of a family on a given device layer.
#pragma once

#include "analyzer/analyzer_base.h"
#include "protocol/family_profile.h"

#include <memory>

namespace Korvel {

// Null for a family number that is not a row of the family table.
std::unique_ptr<AnalyzerBase> makeAnalyzer(std::int32_t familyType, DeviceLayer& layer);

inline std::unique_ptr<AnalyzerBase> makeAnalyzer(FamilyType family, DeviceLayer& layer) {
    return makeAnalyzer(static_cast<std::int32_t>(family), layer);
}

} // namespace Korvel
