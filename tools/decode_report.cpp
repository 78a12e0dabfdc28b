#include "decode_report.h"

#include <fmt/format.h>

namespace Korvel::Cli {

std::string formatPacketBytes(const DecodedPacket& packet) {
    if (packet.bytes.empty()) {
        return packet.text.empty() ? "(no whole byte)" : packet.text;
    }
    std::string out;
    for (const DecodedByte& b : packet.bytes) {
        if (b.afterStart) {
            out +=
                fmt::format("{}{} 0x{:02x} {} |", out.empty() ? "" : "  ",
                            b.repeatedStart ? "Sr" : "S", b.value >> 1, (b.value & 1) ? "R" : "W");
        }
        out += fmt::format(" {:02x} {}", b.value, b.ack ? "ACK" : "NACK");
    }
    return out;
}

std::string formatDecoding(const WaveformDecoding& d, const Samples& samples,
                           const std::string& name) {
    std::string out;
    const double span = samples.times.empty() ? 0 : samples.times.back() - samples.times.front();
    out += fmt::format("{}: {} samples over {:.6g} s\n", name, samples.times.size(), span);
    if (d.shift != 0) {
        out += fmt::format("times shifted by {:.9g} s for the analysis and back for this report\n",
                           d.shift);
    }
    out += fmt::format("{} STARTs, {} STOPs, {} SCL rising edges, {} packets\n", d.starts.size(),
                       d.stops.size(), d.edgeCount, d.packets.size());
    for (const DecodedPacket& p : d.packets) {
        if (d.bytesPlaced) {
            out += fmt::format("{:>14.9f}  {}\n", p.start, formatPacketBytes(p));
        } else {
            out += fmt::format("{:>14}  {}\n", "", p.text.empty() ? "(no whole byte)" : p.text);
        }
    }
    if (!d.stretches.empty()) {
        out += fmt::format("clock stretching after {} acknowledge clock{}:\n", d.stretches.size(),
                           d.stretches.size() == 1 ? "" : "s");
        for (const Stretch& s : d.stretches) {
            if (s.time) {
                out += fmt::format("{:>14.9f}  {:.9g} s\n", *s.time, s.duration);
            } else {
                out += fmt::format("{:>14}  {:.9g} s\n", "", s.duration);
            }
        }
    }
    return out;
}

nlohmann::ordered_json decodingJson(const WaveformDecoding& d, const Samples& samples) {
    nlohmann::ordered_json j;
    j["samples"] = samples.times.size();
    j["time_shift"] = d.shift;
    j["start_count"] = d.starts.size();
    j["stop_count"] = d.stops.size();
    j["edge_count"] = d.edgeCount;
    j["starts"] = d.starts;
    j["stops"] = d.stops;
    j["packet_text"] = d.packetText;
    nlohmann::ordered_json packets = nlohmann::ordered_json::array();
    for (const DecodedPacket& p : d.packets) {
        nlohmann::ordered_json pj;
        if (d.bytesPlaced) {
            pj["start"] = p.start;
            pj["stop"] = p.stop;
        }
        pj["text"] = p.text;
        nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
        for (const DecodedByte& b : p.bytes) {
            nlohmann::ordered_json bj = {{"time", b.time}, {"value", b.value}, {"ack", b.ack}};
            if (b.afterStart) {
                bj["address"] = b.value >> 1;
                bj["read"] = (b.value & 1) != 0;
                bj["repeated_start"] = b.repeatedStart;
            }
            bytes.push_back(bj);
        }
        pj["bytes"] = bytes;
        packets.push_back(pj);
    }
    j["packets"] = packets;
    nlohmann::ordered_json stretches = nlohmann::ordered_json::array();
    for (const Stretch& s : d.stretches) {
        stretches.push_back({{"time", s.time ? nlohmann::ordered_json(*s.time) : nullptr},
                             {"duration", s.duration}});
    }
    j["stretches"] = stretches;
    return j;
}

} // namespace Korvel::Cli
