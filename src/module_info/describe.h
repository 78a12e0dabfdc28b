// Describing a module image, and planning the reads that make one.
#pragma once

#include "module_info/module_image.h"
#include "module_info/report.h"

#include <optional>

namespace Korvel::ModuleInfo {

// The layout the image's identifier byte names (A0h byte 0), else the image's hint.
Layout layoutOf(const ModuleImage& image);
std::string_view layoutKey(Layout layout); // "sff8472", "sff8636", "cmis", "unknown"

struct DescribeOptions {
    bool withPages = false; // the bytes of every half: hex in JSON, a dump in the text
};
Report describe(const ModuleImage& image, const DescribeOptions& options);

// One read the description still needs.
struct PlannedRead {
    std::uint8_t address = 0; // 8-bit
    std::uint8_t bank = 0;
    std::uint8_t page = 0;
    std::uint8_t offset = 0;
    std::uint16_t length = 0;
    bool selectPage = false; // write byte 127 (the page) first
    bool selectBank = false; // and byte 126 (the bank), as one write of both
};
// The next half to read, in the order the layout needs them, or nothing when the image holds
// (or has tried) all it needs. The answer depends only on what the image holds.
std::optional<PlannedRead> nextRead(const ModuleImage& image);
// Forgets the halves that hold live values (monitors, flags, state), so that nextRead asks
// for them again; identity and thresholds stay.
void forgetLive(ModuleImage& image);

} // namespace Korvel::ModuleInfo
