/*
 * Turns a family number from 0 to 4 into a new analyzer owned by the caller, built on the given
 * device layer; any other number gives null.
 */
#include "analyzer/analyzers.h"

#include "analyzer/family_analyzer.h"

namespace Korvel {

std::unique_ptr<AnalyzerBase> makeAnalyzer(std::int32_t familyType, DeviceLayer& layer) {
    switch (familyType) {
    case 0:
        return std::make_unique<WrapperQSFP>(layer);
    case 1:
        return std::make_unique<WrapperQDD>(layer);
    case 2:
        return std::make_unique<WrapperSFP>(layer);
    case 3:
        return std::make_unique<WrapperOSFP>(layer);
    case 4:
        return std::make_unique<WrapperSFPDD>(layer);
    default:
        return nullptr;
    }
}

} // namespace Korvel
