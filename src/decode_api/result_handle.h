// The decode result behind the C interface's opaque handle, shared by the sources of
// korvel-decode that hand one out.
#pragma once

#include "bus/bus_decoder.h"
#include "capture/capture.h"

#include <optional>
#include <string>

struct korvel_decode_result {
    Korvel::Bus::DecodeResult result;
    std::string text;
    // What was read, for the results of a file or capture; empty for caller arrays.
    std::optional<Korvel::Capture::Capture> layout;
};
