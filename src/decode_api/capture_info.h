// What korvel_decode_capture_get_info reports about a capture, for every entry point that
// describes one.
#pragma once

#include "capture/capture.h"
#include "korvel/decode.h"

namespace Korvel::DecodeApi {

korvel_decode_capture_info captureInfo(const Capture::Capture& capture);

} // namespace Korvel::DecodeApi
