// The decoders of the three memory layouts. Each writes the fields of its layout into the
// report, in the order `ethtool -m` shows them, from the halves of the image that were read.
#pragma once

#include "module_info/module_image.h"
#include "module_info/report.h"

namespace Korvel::ModuleInfo {

inline constexpr std::uint8_t kModuleAddress = 0xA0;
inline constexpr std::uint8_t kDiagnosticsAddress = 0xA2; // SFF-8472

void describeSff8472(const ModuleImage& image, Report& report);
void describeSff8636(const ModuleImage& image, Report& report);
void describeCmis(const ModuleImage& image, Report& report);

// Lane signals (loss of signal, fault, loss of lock) over all lanes: "[ Yes, No, ... ]", or
// "None" when no lane has the flag set.
std::string laneSignalText(const std::vector<LaneDiagnostics>& lanes,
                           std::optional<bool> LaneDiagnostics::*member);

} // namespace Korvel::ModuleInfo
