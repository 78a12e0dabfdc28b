// Small text helpers shared by the capture readers.
#pragma once

#include <string>
#include <string_view>

namespace Korvel::Capture {

std::string_view trim(std::string_view s);
std::string_view unquote(std::string_view s);
std::string lower(std::string_view s);
// The whole file; CaptureError "file not found: PATH" or "cannot read PATH".
std::string readWholeFile(const std::string& path);

} // namespace Korvel::Capture
