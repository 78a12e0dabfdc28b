#include "bus_report.h"

#include "cli_error.h"

#include <korvel/decode.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <memory>

namespace Korvel::Cli {
namespace {

struct ResultFree {
    void operator()(korvel_decode_result* r) const { korvel_decode_result_free(r); }
};

void choose(const std::string& text, const char*& name, int& index) {
    if (text.empty()) {
        return;
    }
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        name = nullptr;
        index = std::stoi(text);
    } else {
        name = text.c_str();
        index = -1;
    }
}

const char* endName(int end) {
    switch (end) {
    case KORVEL_DECODE_END_STOP:
        return "P";
    case KORVEL_DECODE_END_REPEATED_START:
        return "Sr";
    default:
        return "(capture ends)";
    }
}

// Times in the unit that reads best: "4.70 us", "1.30 ms".
std::string duration(double seconds) {
    const double a = std::abs(seconds);
    if (a < 1e-6) {
        return fmt::format("{:.1f} ns", seconds * 1e9);
    }
    if (a < 1e-3) {
        return fmt::format("{:.2f} us", seconds * 1e6);
    }
    return fmt::format("{:.3f} ms", seconds * 1e3);
}

} // namespace

BusReport busReport(const std::string& path, const CaptureChoice& choice, bool timing) {
    korvel_decode_capture_options options;
    korvel_decode_capture_options_init(&options);
    choose(choice.scl, options.scl_name, options.scl_index);
    choose(choice.sda, options.sda_name, options.sda_index);
    choose(choice.time, options.time_name, options.time_index);
    char message[512] = {};
    // One call: a sigrok session is decoded chunk by chunk as it is read, never held whole.
    korvel_decode_result* rawResult = nullptr;
    if (korvel_decode_file(path.c_str(), &options, nullptr, &rawResult, message, sizeof message) !=
        KORVEL_DECODE_OK) {
        throw CliError(readerMessage(path, message));
    }
    std::unique_ptr<korvel_decode_result, ResultFree> result(rawResult);

    BusReport report;
    std::string& out = report.text;
    nlohmann::ordered_json& j = report.json;
    const std::size_t segments = korvel_decode_segment_count(result.get());
    const std::size_t errors = korvel_decode_bus_error_count(result.get());
    out += fmt::format("bus decoder: {} segments, {} STARTs, {} STOPs, {} bus errors\n", segments,
                       korvel_decode_start_count(result.get()),
                       korvel_decode_stop_count(result.get()), errors);
    j["start_count"] = korvel_decode_start_count(result.get());
    j["stop_count"] = korvel_decode_stop_count(result.get());
    nlohmann::ordered_json segmentsJson = nlohmann::ordered_json::array();
    for (std::size_t s = 0; s < segments; ++s) {
        korvel_decode_segment seg{};
        korvel_decode_get_segment(result.get(), s, &seg);
        std::string line =
            fmt::format("{:>14.9f}  {:<2} ", seg.start_time, seg.repeated_start ? "Sr" : "S");
        if (seg.has_address) {
            line += seg.ten_bit ? fmt::format("0x{:03x}", seg.address)
                                : fmt::format("0x{:02x}", seg.address);
            line += fmt::format(" {} |", seg.read ? "R" : "W");
        } else {
            line += "(no address) |";
        }
        nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
        for (std::size_t b = 0; b < seg.byte_count; ++b) {
            korvel_decode_byte byte{};
            korvel_decode_get_byte(result.get(), s, b, &byte);
            line += fmt::format(" {:02x} {}", byte.value, byte.ack ? "ACK" : "NACK");
            bytes.push_back({{"time", byte.time}, {"value", byte.value}, {"ack", byte.ack != 0}});
        }
        line += fmt::format("  {}\n", endName(seg.end));
        out += line;
        segmentsJson.push_back({{"start", seg.start_time},
                                {"end", seg.end_time},
                                {"repeated_start", seg.repeated_start != 0},
                                {"address", seg.has_address ? nlohmann::ordered_json(seg.address)
                                                            : nlohmann::ordered_json(nullptr)},
                                {"read", seg.read != 0},
                                {"bytes", bytes}});
    }
    j["segments"] = segmentsJson;
    nlohmann::ordered_json errorsJson = nlohmann::ordered_json::array();
    for (std::size_t e = 0; e < errors; ++e) {
        korvel_decode_bus_error error{};
        korvel_decode_get_bus_error(result.get(), e, &error);
        const char* name = korvel_decode_bus_error_name(error.kind);
        out += fmt::format("{:>14.9f}  bus error: {} ({} bits)\n", error.time, name ? name : "?",
                           error.bits);
        errorsJson.push_back(
            {{"time", error.time}, {"kind", name ? name : "?"}, {"bits", error.bits}});
    }
    j["bus_errors"] = errorsJson;
    if (!timing) {
        return report;
    }

    korvel_decode_timing t{};
    korvel_decode_get_timing(result.get(), &t);
    out += fmt::format("timing: fSCL {:.1f} kHz, one sample {}\n", t.scl_frequency / 1e3,
                       duration(t.resolution));
    nlohmann::ordered_json modes = nlohmann::ordered_json::object();
    for (int m = 0; m < KORVEL_DECODE_MODE_COUNT; ++m) {
        const char* name = korvel_decode_mode_name(m);
        out += fmt::format("  {:<15} {}\n", name, t.compliant[m] ? "compliant" : "not compliant");
        modes[name] = t.compliant[m] != 0;
    }
    j["timing"] = {{"scl_frequency", t.scl_frequency}, {"compliant", modes}};
    out += fmt::format("  {:<9} {:>6} {:>11} {:>11} {:>11}   limits (std / fast / fast+)\n",
                       "parameter", "count", "min", "mean", "max");
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (int p = 1; p < KORVEL_DECODE_T_COUNT; ++p) { // frequency is on the line above
        korvel_decode_measurement m{};
        if (korvel_decode_get_measurement(result.get(), p, &m) != KORVEL_DECODE_OK ||
            m.count == 0) {
            continue;
        }
        const char* name = korvel_decode_parameter_name(p);
        out += fmt::format("  {:<9} {:>6} {:>11} {:>11} {:>11}   {} / {} / {}\n", name, m.count,
                           duration(m.min), duration(m.mean), duration(m.max), duration(m.limit[0]),
                           duration(m.limit[1]), duration(m.limit[2]));
        params[name] = {{"count", m.count}, {"min", m.min}, {"mean", m.mean}, {"max", m.max}};
    }
    j["timing"]["parameters"] = params;
    j["timing"]["violation_count"] = t.violation_count;
    out += fmt::format("  {} timing violations", t.violation_count);
    const std::size_t shown = std::min<std::size_t>(t.violation_count, 5);
    out += shown ? fmt::format(", the first {}:\n", shown) : "\n";
    for (std::size_t v = 0; v < shown; ++v) {
        korvel_decode_violation violation{};
        korvel_decode_get_violation(result.get(), v, &violation);
        const char* name = korvel_decode_parameter_name(violation.parameter);
        std::string missed;
        for (int m = 0; m < KORVEL_DECODE_MODE_COUNT; ++m) {
            if (violation.modes >> m & 1) {
                missed +=
                    fmt::format("{}{}", missed.empty() ? "" : ", ", korvel_decode_mode_name(m));
            }
        }
        const std::string measured = violation.parameter == KORVEL_DECODE_T_SCL_FREQUENCY
                                         ? fmt::format("{:.1f} kHz", violation.measured / 1e3)
                                         : duration(violation.measured);
        out += fmt::format("{:>14.9f}  {} {} (misses {})\n", violation.time, name ? name : "?",
                           measured, missed);
    }
    return report;
}

} // namespace Korvel::Cli
