// The exported chain's packets as a person reads them and as JSON.
#pragma once

#include "waveform_decode.h"

#include <nlohmann/json.hpp>

#include <string>

namespace Korvel::Cli {

// "S 0x50 (A0/A1) W | a0 ACK 00 ACK  Sr 0x50 (A0/A1) R | a1 ACK 03 NACK"
std::string formatPacketBytes(const DecodedPacket& packet);
// A summary line, the START/STOP counts, one line per packet, then the clock stretching.
std::string formatDecoding(const WaveformDecoding& decoding, const Samples& samples,
                           const std::string& name);
// The chain's report as JSON: "events" (packets, stretches), "summary", the packet text and
// the START and STOP times, laid out like the bus decoder's.
nlohmann::ordered_json decodingJson(const WaveformDecoding& decoding, const Samples& samples);

} // namespace Korvel::Cli
