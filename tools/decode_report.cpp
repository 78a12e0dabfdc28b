/*
 * Turns a decoded I2C waveform into a text report or a JSON document, both from the same decoding
 * and samples. Each report starts by building a time scale from the decoding's resolution, which
 * then renders its event times. In the text report every packet becomes one line, spelled out byte
 * by byte if the bytes were placed in time and taken from the packet's own text if not. Nothing is
 * decoded or stored here: the functions read their arguments and return a new result.
 */
#include "decode_report.h"

#include "decode_units.h"

#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

using Json = nlohmann::ordered_json;

// Both reports get their scale here, so they work at the same resolution.
TimeScale scaleOf(const WaveformDecoding& d) {
    return TimeScale(d.resolution, false);
}

} // namespace

std::string formatPacketBytes(const DecodedPacket& packet) {
    if (packet.bytes.empty()) {
        return packet.text.empty() ? "(no whole byte)" : packet.text;
    }
    std::string out;
    for (const DecodedByte& b : packet.bytes) {
        // The byte after a START carries a 7-bit address with the read bit lowest: 0xa1 is address
        // 0x50 with R. The raw byte still follows after the bar, as "a1 ACK". A repeated START is
        // set off from the bytes before it by two spaces.
        if (b.afterStart) {
            out +=
                fmt::format("{}{} {} {} |", out.empty() ? "" : "  ", b.repeatedStart ? "Sr" : "S",
                            addressText(b.value >> 1U, false), (b.value & 1) ? "R" : "W");
        }
        out += fmt::format(" {:02x} {}", b.value, b.ack ? "ACK" : "NACK");
    }
    return out;
}

std::string formatDecoding(const WaveformDecoding& d, const Samples& samples,
                           const std::string& name) {
    const TimeScale scale = scaleOf(d);
    std::string out;
    // back and front are undefined on an empty vector, so no samples count as a span of 0.
    const double span = samples.times.empty() ? 0 : samples.times.back() - samples.times.front();
    out += fmt::format("{}: {} samples over {} s, exported chain (I2C_Get_Edges, "
                       "I2C_ConvertYdataToBinary, I2C_Get_Packets)\n",
                       name, samples.times.size(), scale.time(span));
    if (d.shift != 0) {
        out += fmt::format("times shifted by {:.9g} s for the analysis and back for this report\n",
                           d.shift);
    }
    out += fmt::format("{} STARTs, {} STOPs, {} SCL rising edges, {} packets\n", d.starts.size(),
                       d.stops.size(), d.edgeCount, d.packets.size());
    for (const DecodedPacket& p : d.packets) {
        if (d.bytesPlaced) {
            out += fmt::format("{:>14}  {}\n", scale.time(p.start), formatPacketBytes(p));
        } else {
            // Without placed bytes there is no start time to show; the blank keeps the column
            // width so that the texts still line up.
            out += fmt::format("{:>14}  {}\n", "", p.text.empty() ? "(no whole byte)" : p.text);
        }
    }
    // Without a period the report says nothing about stretching; with a period and no stretches it
    // says outright that none was found.
    if (d.stretchPeriod) {
        const std::string period = scale.duration(*d.stretchPeriod);
        if (d.stretches.empty()) {
            out += fmt::format("no clock stretching (I2C_ClockStretching found no gap after an "
                               "acknowledge clock longer than the {} clock period)\n",
                               period);
        } else {
            out +=
                fmt::format("clock stretching after {} acknowledge clock{} (I2C_ClockStretching, "
                            "beyond the {} clock period):\n",
                            d.stretches.size(), d.stretches.size() == 1 ? "" : "s", period);
        }
        for (const Stretch& s : d.stretches) {
            out += fmt::format("{:>14}  {}\n", s.time ? scale.time(*s.time) : "",
                               scale.duration(s.duration));
        }
    }
    return out;
}

Json decodingJson(const WaveformDecoding& d, const Samples& samples) {
    const TimeScale scale = scaleOf(d);
    const auto t = [&](double x) { return scale.rounded(x); };
    Json events = Json::array();
    for (const DecodedPacket& p : d.packets) {
        Json pj = {{"type", "packet"}};
        // Null rather than a missing key, so every packet has the same members.
        pj["start"] = d.bytesPlaced ? Json(t(p.start)) : Json(nullptr);
        pj["stop"] = d.bytesPlaced ? Json(t(p.stop)) : Json(nullptr);
        pj["text"] = p.text;
        Json bytes = Json::array();
        for (const DecodedByte& b : p.bytes) {
            Json bj = {{"time", t(b.time)}, {"value", b.value}, {"ack", b.ack}};
            if (b.afterStart) {
                // For 0xa1 these are address 80, address_8bit 161 and read true: the 8-bit form
                // keeps the read bit.
                bj["address"] = b.value >> 1U;
                bj["address_8bit"] = b.value;
                bj["read"] = (b.value & 1) != 0;
                bj["repeated_start"] = b.repeatedStart;
            }
            bytes.push_back(bj);
        }
        pj["bytes"] = bytes;
        events.push_back(pj);
    }
    // Stretches are appended after all the packets, not merged by time, so a reader who wants one
    // timeline must sort the events.
    for (const Stretch& s : d.stretches) {
        events.push_back({{"type", "stretch"},
                          {"time", s.time ? Json(t(*s.time)) : Json(nullptr)},
                          {"duration", t(s.duration)}});
    }
    Json j;
    j["events"] = events;
    j["summary"] = {{"samples", samples.times.size()},
                    {"starts", d.starts.size()},
                    {"stops", d.stops.size()},
                    {"edges", d.edgeCount},
                    {"packets", d.packets.size()}};
    // The key is present only when there is a period, as in the text report. The period is written
    // unrounded, unlike the durations above.
    if (d.stretchPeriod) {
        j["stretch"] = {{"period", *d.stretchPeriod}, {"count", d.stretches.size()}};
    }
    j["packet_text"] = d.packetText;
    j["time_shift"] = d.shift;
    Json starts = Json::array(), stops = Json::array();
    for (double x : d.starts) {
        starts.push_back(t(x));
    }
    for (double x : d.stops) {
        stops.push_back(t(x));
    }
    j["starts"] = starts;
    j["stops"] = stops;
    return j;
}

} // namespace Korvel::Cli
