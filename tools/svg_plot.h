// A picture of a decoded capture: SCL and SDA as traces over time, the decoded bytes written
// above SDA where they begin (ACK in green, NACK in red, addresses as 7-bit with R/W), STARTs
// and STOPs as marked lines.
#pragma once

#include "output.h"
#include "waveform_decode.h"

#include <string>

namespace Korvel::Cli {

std::string plotSvg(const Samples& samples, const WaveformDecoding& decoding,
                    const std::string& title);

} // namespace Korvel::Cli
