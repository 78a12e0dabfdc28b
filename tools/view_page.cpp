/*
 * Builds the capture viewer's page from a view handle of the decoder library. Two entry points,
 * one for a capture file and one for sampled voltages, open a view, pass it to viewPage and free
 * it once the page exists. viewPage copies the decoder's records into flat arrays, one per field,
 * packs them into one byte blob and describes them in a JSON object beside the capture's metadata.
 * The JSON enters the template escaped, the blob as base64. The section table is complete only
 * after the last array is added, so the metadata takes it last.
 */
#include "view_page.h"

#include "bus_report.h"
#include "cli_error.h"
#include "platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <vector>

namespace Korvel::Cli {
namespace {

using Json = nlohmann::ordered_json;

// More segments than this make a page that no browser opens in reasonable time.
constexpr std::size_t kMaxSegments = std::size_t{1} << 22;
// Violations marked one by one; the count of all is still shown.
constexpr std::size_t kMaxViolationsShown = std::size_t{1} << 18;

// Lets a unique_ptr release the handle through the library's own free function, also when viewPage
// throws halfway.
struct ViewFree {
    void operator()(korvel_decode_view* v) const { korvel_decode_view_free(v); }
};

// Typed arrays laid one after another, each at an offset that is a multiple of 8 so that the
// page can view them in place.
class Blob {
public:
    // Records the number of elements, not of bytes. The raw bytes keep the byte order of the
    // machine that runs the tool.
    template <class T> void add(const char* name, const char* type, const std::vector<T>& values) {
        addBytes(name, type, reinterpret_cast<const std::uint8_t*>(values.data()),
                 values.size() * sizeof(T), values.size());
    }

    // Each entry in the section table is offset, count and type, the offset measured from the
    // blob's start. An empty array still gets its entry, with count 0, so its name is present in
    // the metadata.
    void addBytes(const char* name, const char* type, const std::uint8_t* data, std::size_t size,
                  std::size_t count) {
        // Zero bytes round the end up to a multiple of 8: 13 bytes become 16, and 16 stay 16. This
        // must come before the offset is recorded, or the entry would point into the padding.
        bytes_.resize((bytes_.size() + 7) / 8 * 8, 0);
        sections_[name] = Json::array({bytes_.size(), count, type});
        // An empty array may come with a null pointer, so nothing is inserted for it.
        if (size > 0) {
            bytes_.insert(bytes_.end(), data, data + size);
        }
    }

    const Json& sections() const { return sections_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    Json sections_ = Json::object();
};

// Standard base64 with padding: three bytes become four digits of six bits, highest bits first,
// and a shorter tail is filled up with "=".
std::string base64(const std::vector<std::uint8_t>& in) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact length, since a started group of three takes four characters: 4 bytes give (4 + 2)
    // / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) |
                                std::uint32_t{in[i + 2]};
        out.push_back(kDigits[(v >> 18) & 63]);
        out.push_back(kDigits[(v >> 12) & 63]);
        out.push_back(kDigits[(v >> 6) & 63]);
        out.push_back(kDigits[v & 63]);
    }
    // One or two bytes are left. The missing low bits are zero: the single byte 0xFF gives v =
    // 0xFF0000, digits 63 and 48, so "/w==". Two bytes give three digits and one "=".
    if (i < in.size()) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (i + 1 < in.size()) {
            v |= std::uint32_t{in[i + 1]} << 8;
        }
        out.push_back(kDigits[(v >> 18) & 63]);
        out.push_back(kDigits[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// JSON inside a script element: "<" written as an escape, so that no text of the capture's
// (a file name with "</script>" in it) can end the element.
std::string scriptJson(const Json& j) {
    const std::string text = j.dump();
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Replaces the first occurrence only. A missing placeholder throws, since the page would otherwise
// be written without its data.
void replaceOnce(std::string& text, const std::string& placeholder, const std::string& value) {
    const std::size_t at = text.find(placeholder);
    if (at == std::string::npos) {
        throw CliError("the viewer's page template lacks " + placeholder);
    }
    text.replace(at, placeholder.size(), value);
}

// The limits are left out here because they go into the metadata for every capture, timed or not.
Json measurementJson(const korvel_decode_measurement& m) {
    return Json{{"count", m.count},
                {"min", m.min},
                {"max", m.max},
                {"mean", m.mean},
                {"worst_time", m.worst_time}};
}

// Goes by the extension alone, in any letter case: "bus.VCD" gives "VCD". An extension other than
// .sr and .vcd, or none, is reported as CSV.
std::string formatOf(const std::string& path) {
    std::string ext = Platform::utf8FromPath(Platform::pathFromUtf8(path).extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".sr" ? "sigrok session" : ext == ".vcd" ? "VCD" : "CSV";
}

} // namespace

// The view stays the caller's. The result is taken from it and not freed here, so the view has to
// live until this returns; the page itself holds its own copies.
ViewPage viewPage(const korvel_decode_view* view, const ViewPageOptions& options) {
    korvel_decode_view_info info{};
    korvel_decode_view_get_info(view, &info);
    const korvel_decode_result* result = korvel_decode_view_result(view);
    const std::size_t segments = korvel_decode_segment_count(result);
    // Checked before the arrays below are sized by the segment count. Exactly 4194304 segments
    // still pass.
    if (segments > kMaxSegments) {
        throw CliError(fmt::format("the capture holds {} segments, more than a view shows ({})",
                                   segments, kMaxSegments));
    }
    Blob blob;
    std::size_t size = 0;
    const std::uint8_t* changes = korvel_decode_view_changes(view, &size);
    blob.addBytes("changes", "u8", changes, size, size);
    // Both level sections exist only for a view with levels. Otherwise they are absent from the
    // section table and the "levels" metadata is null.
    if (info.has_levels) {
        for (unsigned line = 0; line < 2; ++line) {
            const std::uint8_t* levels = korvel_decode_view_levels(view, line, &size);
            blob.addBytes(line == 0 ? "levels0" : "levels1", "u8", levels, size, size);
        }
    }

    std::vector<double> segStart(segments), segEnd(segments);
    std::vector<std::uint8_t> segFlags(segments), segEndKind(segments);
    std::vector<std::uint16_t> segAddress(segments);
    // One entry more than there are segments, so that the bytes of segment s run from entry s up
    // to, not including, entry s + 1. Segments of 3 and 2 bytes give 0, 3, 5.
    std::vector<std::uint32_t> segFirstByte(segments + 1, 0);
    std::vector<double> byteTime, byteAckTime;
    std::vector<std::uint8_t> byteValue, byteAck;
    std::vector<float> byteStretch;
    for (std::size_t s = 0; s < segments; ++s) {
        korvel_decode_segment seg{};
        korvel_decode_get_segment(result, s, &seg);
        segStart[s] = seg.start_time;
        segEnd[s] = seg.end_time;
        // Bit 0 is a repeated START, bit 1 an address present, bit 2 a ten-bit address, bit 3 a
        // read. A read after a repeated START with a 7-bit address gives 1 + 2 + 8 = 11. Bit 0 is
        // read again below to group the segments into transactions.
        segFlags[s] =
            static_cast<std::uint8_t>((seg.repeated_start ? 1 : 0) | (seg.has_address ? 2 : 0) |
                                      (seg.ten_bit ? 4 : 0) | (seg.read ? 8 : 0));
        segEndKind[s] = static_cast<std::uint8_t>(seg.end);
        segAddress[s] = static_cast<std::uint16_t>(seg.address);
        // Taken before this segment's bytes are appended, so it is the index of its first byte. A
        // segment without bytes gets the same index as the one after it.
        segFirstByte[s] = static_cast<std::uint32_t>(byteTime.size());
        for (std::size_t b = 0; b < seg.byte_count; ++b) {
            korvel_decode_byte byte{};
            korvel_decode_get_byte(result, s, b, &byte);
            byteTime.push_back(byte.time);
            byteAckTime.push_back(byte.ack_time);
            byteValue.push_back(static_cast<std::uint8_t>(byte.value));
            byteAck.push_back(byte.ack ? 1 : 0);
            byteStretch.push_back(static_cast<float>(byte.stretch));
        }
    }
    // Closes the range of the last segment. With no segments it is the only entry, 0.
    segFirstByte[segments] = static_cast<std::uint32_t>(byteTime.size());
    blob.add("seg_start", "f64", segStart);
    blob.add("seg_end", "f64", segEnd);
    blob.add("seg_first_byte", "u32", segFirstByte);
    blob.add("seg_address", "u16", segAddress);
    blob.add("seg_flags", "u8", segFlags);
    blob.add("seg_end_kind", "u8", segEndKind);
    blob.add("byte_time", "f64", byteTime);
    blob.add("byte_ack_time", "f64", byteAckTime);
    blob.add("byte_stretch", "f32", byteStretch);
    blob.add("byte_value", "u8", byteValue);
    blob.add("byte_ack", "u8", byteAck);

    const std::size_t errorCount = korvel_decode_bus_error_count(result);
    std::vector<double> errTime(errorCount);
    std::vector<std::uint8_t> errKind(errorCount), errBits(errorCount);
    for (std::size_t e = 0; e < errorCount; ++e) {
        korvel_decode_bus_error error{};
        korvel_decode_get_bus_error(result, e, &error);
        errTime[e] = error.time;
        errKind[e] = static_cast<std::uint8_t>(error.kind);
        // Held at 255 because the section stores one byte: 300 would otherwise wrap to 44.
        errBits[e] = static_cast<std::uint8_t>(std::min(error.bits, 255U));
    }
    blob.add("error_time", "f64", errTime);
    blob.add("error_kind", "u8", errKind);
    blob.add("error_bits", "u8", errBits);

    Json meta;
    meta["version"] = 1;
    meta["file"] = options.file;
    meta["title"] = options.title;
    meta["format"] = options.format + (info.has_levels ? ", analog" : ", logic");
    meta["tick"] = info.tick;
    meta["start"] = info.start_time;
    meta["end"] = info.end_time;
    meta["end_tick"] = info.end_tick;
    meta["resolution"] = info.resolution;
    meta["change_count"] = info.change_count;
    meta["initial_lines"] = info.initial_lines;
    meta["levels"] =
        info.has_levels
            ? Json{{"low", info.level_low}, {"step", info.level_step}, {"band", info.level_band}}
            : Json(nullptr);
    meta["start_count"] = korvel_decode_start_count(result);
    meta["stop_count"] = korvel_decode_stop_count(result);
    Json errorNames = Json::array();
    // The library ends its list of names with a null pointer, so a kind's number is its index in
    // the array.
    for (int k = 0; korvel_decode_bus_error_name(k) != nullptr; ++k) {
        errorNames.push_back(korvel_decode_bus_error_name(k));
    }
    meta["error_names"] = errorNames;
    Json parameterNames = Json::array(), limits = Json::array(), modeNames = Json::array();
    // The measurement is fetched here for its three limits only. They do not depend on
    // options.timing.
    for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
        parameterNames.push_back(korvel_decode_parameter_name(p));
        korvel_decode_measurement m{};
        korvel_decode_get_measurement(result, p, &m);
        limits.push_back(Json::array({m.limit[0], m.limit[1], m.limit[2]}));
    }
    for (int mode = 0; mode < KORVEL_DECODE_MODE_COUNT; ++mode) {
        modeNames.push_back(korvel_decode_mode_name(mode));
    }
    meta["parameter_names"] = parameterNames;
    meta["mode_names"] = modeNames;
    meta["limits"] = limits;
    // Stays null when timing was not asked for; the block below replaces it.
    meta["timing"] = nullptr;

    if (options.timing) {
        korvel_decode_timing t{};
        korvel_decode_get_timing(result, &t);
        // The cut is made in the decoder's order, before the sort by time, so these are the first
        // ones the decoder lists and not necessarily the earliest.
        const std::size_t shown = std::min(t.violation_count, kMaxViolationsShown);
        std::vector<double> violTime(shown), violMeasured(shown);
        std::vector<std::uint8_t> violParam(shown), violModes(shown);
        for (std::size_t v = 0; v < shown; ++v) {
            korvel_decode_violation violation{};
            korvel_decode_get_violation(result, v, &violation);
            violTime[v] = violation.time;
            violMeasured[v] = violation.measured;
            violParam[v] = static_cast<std::uint8_t>(violation.parameter);
            violModes[v] = static_cast<std::uint8_t>(violation.modes);
        }
        // The page finds them by binary search: in time order (the decoder lists them by the
        // end of the measured interval).
        std::vector<std::size_t> order(shown);
        // Sorts indices instead of values so that one order serves all four arrays: times 5, 2, 9
        // give the order 1, 0, 2. Equal times keep the decoder's order because the sort is stable.
        for (std::size_t v = 0; v < shown; ++v) {
            order[v] = v;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return violTime[a] < violTime[b]; });
        // Reads from a copy, since writing in place would overwrite values that are still to be
        // moved. The order is final by now, so the times themselves can be moved first.
        const auto permute = [&](auto& values) {
            auto copy = values;
            for (std::size_t v = 0; v < shown; ++v) {
                values[v] = copy[order[v]];
            }
        };
        permute(violTime);
        permute(violMeasured);
        permute(violParam);
        permute(violModes);
        blob.add("violation_time", "f64", violTime);
        blob.add("violation_measured", "f64", violMeasured);
        blob.add("violation_parameter", "u8", violParam);
        blob.add("violation_modes", "u8", violModes);

        // Every transaction (a START with its repeated STARTs, up to the STOP) timed alone by
        // the same decoder, from the STOP before it so that the bus free time counts.
        std::vector<std::uint32_t> txFirst;
        // A segment without the repeated START flag opens a transaction, and so does segment 0
        // whatever its flag. Plain, repeated, plain gives 0, 2, and the closing entry below adds
        // 3.
        for (std::size_t s = 0; s < segments; ++s) {
            if (s == 0 || !(segFlags[s] & 1)) {
                txFirst.push_back(static_cast<std::uint32_t>(s));
            }
        }
        txFirst.push_back(static_cast<std::uint32_t>(segments));
        // The closing entry is not a transaction. With no segments it is the only entry, and the
        // loop below does not run.
        const std::size_t transactions = txFirst.size() - 1;
        std::vector<std::uint32_t> txCount(transactions * KORVEL_DECODE_T_COUNT, 0);
        std::vector<float> txMin(txCount.size(), 0.0F), txMax(txCount.size(), 0.0F);
        for (std::size_t tx = 0; tx < transactions; ++tx) {
            const std::size_t first = txFirst[tx];
            // The entries rise strictly, so last is at least first, and the closing entry makes
            // this hold for the final transaction too.
            const std::size_t last = txFirst[tx + 1] - 1;
            double from = segStart[first];
            // A preceding segment that did not end in a STOP gives no bus free time to measure, so
            // the span then begins at the transaction's own START.
            if (first > 0 && segEndKind[first - 1] == KORVEL_DECODE_END_STOP) {
                from = segEnd[first - 1];
            }
            std::array<korvel_decode_measurement, KORVEL_DECODE_T_COUNT> m{};
            // The maximum keeps the end of the span from lying before its start. If the library
            // refuses the span, the transaction keeps its zeros and the page is still made.
            if (korvel_decode_view_span_timing(view, from, std::max(from, segEnd[last]),
                                               m.data()) != KORVEL_DECODE_OK) {
                continue;
            }
            for (std::size_t p = 0; p < m.size(); ++p) {
                // One row per transaction, one column per parameter.
                const std::size_t k = tx * KORVEL_DECODE_T_COUNT + p;
                txCount[k] =
                    static_cast<std::uint32_t>(std::min<std::size_t>(m[p].count, UINT32_MAX));
                // Without a measurement both extremes are written as 0; the count of 0 tells this
                // from a measured 0.
                txMin[k] = m[p].count ? static_cast<float>(m[p].min) : 0.0F;
                txMax[k] = m[p].count ? static_cast<float>(m[p].max) : 0.0F;
            }
        }
        blob.add("tx_first_segment", "u32", txFirst);
        blob.add("tx_count", "u32", txCount);
        blob.add("tx_min", "f32", txMin);
        blob.add("tx_max", "f32", txMax);

        Json measurements = Json::array();
        for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
            korvel_decode_measurement m{};
            korvel_decode_get_measurement(result, p, &m);
            measurements.push_back(measurementJson(m));
        }
        // The totals cover the whole capture, including violations beyond the shown ones. The
        // comparisons with 0 turn the library's flags into JSON booleans.
        meta["timing"] = {
            {"scl_frequency", t.scl_frequency},
            {"nominal_low", t.nominal_low},
            {"resolution", t.resolution},
            {"compliant",
             Json::array({t.compliant[0] != 0, t.compliant[1] != 0, t.compliant[2] != 0})},
            {"violations_per_mode", Json::array({t.violations_per_mode[0], t.violations_per_mode[1],
                                                 t.violations_per_mode[2]})},
            {"violation_count", t.violation_count},
            {"violations_shown", shown},
            {"stretch_count", t.stretch_count},
            {"measurements", measurements}};
    }
    // Copies the table, so an array added after this line would be in the data but not in the
    // metadata.
    meta["sections"] = blob.sections();

    ViewPage page;
    page.segments = segments;
    page.changes = static_cast<std::size_t>(info.change_count);
    page.html = viewerTemplate();
    // The metadata needs the escaping because it carries the file name and title. The base64
    // alphabet has no "<", so the data goes in as it is.
    replaceOnce(page.html, "/*@VIEW_META@*/", scriptJson(meta));
    replaceOnce(page.html, "/*@VIEW_DATA@*/", base64(blob.bytes()));
    return page;
}

// The full path is kept as the source, while the title takes the file name alone.
ViewPage viewPageForFile(const std::string& path, const CaptureChoice& choice, bool timing) {
    const korvel_decode_capture_options options = captureOptions(choice);
    char message[512] = {};
    korvel_decode_view* raw = nullptr;
    if (korvel_decode_view_file(path.c_str(), &options, nullptr, &raw, message, sizeof message) !=
        KORVEL_DECODE_OK) {
        throw CliError(readerMessage(path, message));
    }
    // Owns the handle from here on, so that it is freed after the page is built and also when
    // building it throws.
    const std::unique_ptr<korvel_decode_view, ViewFree> view(raw);
    ViewPageOptions page;
    page.file = path;
    page.title = Platform::utf8FromPath(Platform::pathFromUtf8(path).filename());
    page.format = formatOf(path);
    page.timing = timing;
    return viewPage(view.get(), page);
}

ViewPage viewPageForSamples(std::span<const double> times, std::span<const double> scl,
                            std::span<const double> sda, const ViewPageOptions& options) {
    // The shortest of the three lengths, so that no span is read past its end. Extra samples in a
    // longer one are ignored.
    const std::size_t n = std::min({times.size(), scl.size(), sda.size()});
    char message[512] = {};
    korvel_decode_view* raw = nullptr;
    if (korvel_decode_view_analog(times.data(), scl.data(), sda.data(), n, nullptr, &raw, message,
                                  sizeof message) != KORVEL_DECODE_OK) {
        throw CliError(std::string("cannot decode the capture: ") + message);
    }
    const std::unique_ptr<korvel_decode_view, ViewFree> view(raw);
    return viewPage(view.get(), options);
}

} // namespace Korvel::Cli
