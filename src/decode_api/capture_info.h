// What korvel_decode_capture_get_info and korvel_decode_capture_get_source report about a
// capture, for every entry point that describes one.
#pragma once

#include "capture/capture.h"
#include "korvel/decode.h"

namespace Korvel::DecodeApi {

korvel_decode_capture_info captureInfo(const Capture::Capture& capture);

// What was read and how; the names point into `capture`.
void describeSource(const Capture::Capture& capture, korvel_decode_source& source);

} // namespace Korvel::DecodeApi
