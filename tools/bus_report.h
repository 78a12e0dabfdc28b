// What crossed the bus according to korvel-decode's own I2C decoder, beside the driver
// library's packet text: segments from each START to the next START or STOP, bus errors, and the
// bus timing against standard mode, fast mode and fast-mode plus.
#pragma once

#include "waveform_decode.h"

#include <nlohmann/json.hpp>

#include <string>

namespace Korvel::Cli {

struct BusReport {
    std::string text;
    nlohmann::ordered_json json;
};

// Throws CliError with the decoder's message when the file cannot be decoded.
BusReport busReport(const std::string& path, const CaptureChoice& choice, bool timing);

} // namespace Korvel::Cli
