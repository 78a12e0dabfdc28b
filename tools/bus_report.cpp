/*
 * Turns the decoder's events into a bus report, as text lines or as JSON members, writing while
 * the events arrive. A file or a block of logic samples is either streamed through a C callback or
 * decoded whole and replayed through the same callback. The printer needs the capture's
 * description first, because that sets the time scale and opens the JSON, then the events, then
 * the finishing call that adds the totals and closes what was opened. Output gathers in a buffer
 * that goes to a string or to standard output. The word tables at the end supply the JSON
 * vocabulary.
 */
#include "bus_report.h"

#include "cli_error.h"
#include "output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace Korvel::Cli {
namespace {

using Json = nlohmann::ordered_json;

// Deleter for a library result, so that it is released on every way out of the report functions,
// exceptions included.
struct ResultFree {
    void operator()(korvel_decode_result* r) const { korvel_decode_result_free(r); }
};
using ResultPtr = std::unique_ptr<korvel_decode_result, ResultFree>;

struct CaptureFree {
    void operator()(korvel_decode_capture* c) const { korvel_decode_capture_free(c); }
};

// Empty text is refused explicitly because all_of is true for an empty range. The unsigned char
// parameter matters: isdigit on a negative char is undefined.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Splits one channel choice into the library's name and index pair, of which at most one is set.
// "3" gives index 3, "SCL" and "-1" give names, and empty text leaves null and -1.
void choose(const std::string& text, const char*& name, int& index) {
    name = nullptr;
    index = -1;
    if (allDigits(text)) {
        // Digits name an index; one too large for the readers is taken as a name, which no
        // channel has, so the reader's message lists the channels there are.
        if (text.size() <= 9) {
            // Nine digits are at most 999999999, which fits a 32-bit int, so stoi cannot throw for
            // range.
            index = std::stoi(text);
            return;
        }
    }
    if (!text.empty()) {
        // The pointer borrows from text, so the caller's string must outlive the options that hold
        // it.
        name = text.c_str();
    }
}

// The position is the segment's end code, so the order here decides what each code prints.
constexpr const char* kEndMarks[] = {"P", "Sr", "(capture ends)"};

const char* endMark(int end) {
    return end >= 0 && end < 3 ? kEndMarks[end] : "?";
}

// The parameter's value as the report shows it: a frequency, or a duration.
std::string valueText(const TimeScale& scale, int parameter, double value) {
    return parameter == KORVEL_DECODE_T_SCL_FREQUENCY ? frequencyText(value)
                                                      : scale.duration(value);
}

// The parameter is a reference to an array of exactly KORVEL_DECODE_MODE_COUNT, so an array of
// another length does not compile. The ordered JSON type keeps the modes in index order.
Json limitsJson(const double (&limit)[KORVEL_DECODE_MODE_COUNT]) {
    Json j = Json::object();
    for (int m = 0; m < KORVEL_DECODE_MODE_COUNT; ++m) {
        j[modeWord(m)] = limit[m];
    }
    return j;
}

// Receives the decoder's events and writes the report as they come.
class BusPrinter {
public:
    // The options and the output are held by reference and must outlive the printer. A null
    // picture means that no plot data is collected.
    BusPrinter(const BusReportOptions& options, ReportOut& out, BusPicture* picture)
        : o_(options), out_(out), picture_(picture) {}

    // The capture's description: the first thing the report says. `source`, for a file, says
    // which channels were taken and why.
    void capture(const korvel_decode_capture_info& info, const korvel_decode_source* source) {
        info_ = info;
        const bool samples = source != nullptr && source->times_in_samples != 0;
        // Logic analysers and VCD files sample at a fixed rate; analog captures carry their own
        // times, whose finest spacing only the decoder knows.
        const double resolution = samples                ? 1.0
                                  : info.sample_rate > 0 ? 1.0 / info.sample_rate
                                                         : 0.0;
        // At 1 MHz the resolution is 0.000001 s; with times in samples it is 1, one sample being
        // the unit. The zero for analog captures is why the timing section builds its own scale
        // later.
        scale_ = TimeScale(resolution, samples);
        // A gap counted in samples cannot be compared with a period in seconds. The check comes
        // before any output, so nothing of this report has been written when it throws.
        if (samples && o_.stretchPeriod) {
            throw CliError(fmt::format("{}: --stretch takes a period in seconds, but the session "
                                       "gives no sample rate: its times are sample numbers",
                                       o_.path));
        }
        // Goes to stderr, which keeps the report itself parseable when it is JSON.
        if (source != nullptr && o_.noteChannels) {
            std::fputs(("korvel: " + channelsText(*source) + "\n").c_str(), stderr);
        }
        // In JSON this is a bare member with a trailing comma: the enclosing braces belong to the
        // caller, and the "bus" member written next is what the comma separates it from.
        if (o_.header) {
            write(o_.json ? fmt::format("\"capture\": {},\n  ", dumpJson(captureJson(info, source)))
                          : captureText(o_.name, info, source));
        }
        if (o_.json) {
            // Leaves both the object and its array open. Events are added as elements until
            // finishJson closes the two.
            write("\"bus\": {\n    \"events\": [");
        } else if (o_.window.any()) {
            out_.write(fmt::format("showing {} to {} s\n",
                                   o_.window.from ? scale_.time(*o_.window.from) : "the start",
                                   o_.window.to ? scale_.time(*o_.window.to) : "the end"));
        }
    }

    // True when the decode can stop: the window is over and nothing more is wanted.
    bool onEvent(const korvel_decode_event& e) {
        // Only a segment's start can ask to stop. The other events return false, so a segment that
        // began inside the window is still followed to its end.
        switch (e.type) {
        case KORVEL_DECODE_EVENT_CAPTURE:
            return false;
        case KORVEL_DECODE_EVENT_SEGMENT_START:
            return segmentStart(e);
        case KORVEL_DECODE_EVENT_BYTE:
            byte(e);
            return false;
        case KORVEL_DECODE_EVENT_SEGMENT_END:
            segmentEnd(e);
            return false;
        case KORVEL_DECODE_EVENT_BUS_ERROR:
            busError(e);
            return false;
        case KORVEL_DECODE_EVENT_VIOLATION:
            violation(e);
            return false;
        default:
            return false;
        }
    }

    // The counts and, with --timing, the timing: from the library's summary (or held result)
    // for the whole capture, from the events shown for a window.
    void finish(const korvel_decode_result* result, std::uint64_t samples) {
        // Stays all zeros when there is no result, in which case the window's own counters or the
        // samples argument are all there is to show.
        korvel_decode_summary s{};
        if (result != nullptr) {
            korvel_decode_get_summary(result, &s);
        }
        if (o_.window.any()) {
            // A decode may end with its window: the samples it read say nothing of the file.
            s.sample_count = 0;
            samples = 0;
            // Each shown segment opens with exactly one START or repeated START, so one counter
            // serves for both figures.
            s.segment_count = segments_;
            s.start_count = segments_;
            s.stop_count = stopsSeen_;
            s.bus_error_count = errors_;
            s.violation_count = violations_;
        }
        // The caller's count is a fallback for when the summary has none. For a window both were
        // set to zero above, so the report gives no sample count.
        if (s.sample_count == 0) {
            s.sample_count = samples;
        }
        if (o_.json) {
            finishJson(result, s);
        } else {
            finishText(result, s);
        }
    }

private:
    // Opens a segment and decides whether it is shown. The return value is true when the decode
    // may stop.
    bool segmentStart(const korvel_decode_event& e) {
        // With the window over, the decode can end unless the whole capture's timing is wanted.
        if (o_.window.to && e.time > *o_.window.to) {
            return !o_.timing;
        }
        open_ = true;
        // The start alone decides: a segment that begins in the window is shown whole even if it
        // ends after it, and one that began earlier is hidden whole.
        shown_ = o_.window.contains(e.time);
        if (!shown_) {
            return false;
        }
        ++segments_;
        repeated_ = e.segment_info.repeated_start != 0;
        bytes_ = 0;
        addressShown_ = false;
        // Forgetting the last acknowledge keeps the idle time between two segments from being
        // counted as clock stretching.
        held_.reset();
        lastAck_.reset();
        if (picture_ != nullptr) {
            picture_->markers.push_back({e.time, repeated_ ? "Sr" : "S"});
        }
        if (o_.json) {
            // The element stays open inside its "bytes" array; byte() appends to it and
            // segmentEnd() closes it. Only this first part goes through event(), which places the
            // comma between elements.
            event(
                fmt::format(R"({{"type": "segment", "start": {}, "repeated_start": {}, "bytes": [)",
                            jsonTime(e.time), repeated_));
        } else {
            // Text is held back in line_ because the address comes before the bytes on the line
            // but is taken from the byte events. The two-character field lines up S with Sr.
            line_ = fmt::format("{:>14}  {:<2} ", scale_.time(e.time), repeated_ ? "Sr" : "S");
        }
        return false;
    }

    // The first byte of a 10-bit write holds the address's high bits only: its header is
    // written when the second byte completes it.
    static bool tenBitWriteHeader(unsigned value) { return (value & 0xF9U) == 0xF0U; }

    // Adds one byte to the open segment: to the picture if there is one, then either straight to
    // the output as JSON or to the held text line.
    void byte(const korvel_decode_event& e) {
        if (!open_ || !shown_) {
            return;
        }
        const korvel_decode_byte& b = e.byte;
        std::optional<double> stretched;
        // Measures from the previous byte's acknowledge to this byte's time, so the first byte of
        // a segment has nothing to compare with. With a 10 us period a gap of 35 us is reported as
        // 25 us of stretching; a gap equal to the period is none.
        if (o_.stretchPeriod && lastAck_) {
            const double gap = b.time - *lastAck_;
            if (gap > *o_.stretchPeriod) {
                stretched = gap - *o_.stretchPeriod;
                ++stretchCount_;
                longestStretch_ = std::max(longestStretch_, *stretched);
            }
        }
        // Updated only after the comparison above, which needs the previous byte's acknowledge.
        lastAck_ = b.ack_time;
        if (picture_ != nullptr) {
            picture_->bytes.push_back(PlotByte{b.time, b.ack_time, b.value, b.ack != 0,
                                               e.byte_index == 0,
                                               e.byte_index == 0 && tenBitWriteHeader(b.value)});
        }
        // The hot path on a busy bus: one byte, appended without a format string.
        if (o_.json) {
            std::string& j = jsonBytes_;
            j.clear();
            // bytes_ is still the number of bytes written before this one, so the first gets no
            // comma.
            j += bytes_ == 0 ? "{\"time\": " : ", {\"time\": ";
            scale_.appendRounded(j, b.time);
            j += ", \"ack_time\": ";
            scale_.appendRounded(j, b.ack_time);
            j += ", \"value\": ";
            appendUnsigned(j, b.value);
            j += b.ack ? ", \"ack\": true" : ", \"ack\": false";
            // The key appears only on a byte that was stretched; readers of the JSON must treat it
            // as optional.
            if (stretched) {
                j += ", \"stretch_before\": ";
                scale_.appendRounded(j, *stretched);
            }
            j += '}';
            write(j);
            ++bytes_;
            // JSON needs no held line or header: the address follows the bytes, written by
            // segmentEnd() when it is known.
            return;
        }
        std::string& text = byteText_;
        text.clear();
        // The note goes in front of the byte because the gap lies before it.
        if (stretched) {
            text += " [stretched ";
            text += scale_.duration(*stretched);
            text += ']';
        }
        static constexpr char kHex[] = "0123456789abcdef";
        // The two nibbles, high one first, between spaces: 0x5a becomes " 5a " and the whole piece
        // " 5a ACK".
        const char digits[4] = {' ', kHex[(b.value >> 4) & 15U], kHex[b.value & 15U], ' '};
        text.append(digits, 4);
        text += b.ack ? "ACK" : "NACK";
        ++bytes_;
        if (!addressShown_) {
            // The mask 0xF9 ignores bits 1 and 2, which carry the address's high bits: 0xF0, 0xF2,
            // 0xF4 and 0xF6 match, while 0xF1, with the read bit set, does not. Only the segment's
            // first byte is tested, since later data may have the same value.
            const bool waitForSecond = e.byte_index == 0 && tenBitWriteHeader(b.value);
            if (waitForSecond) {
                // Returning here skips only the text. The byte has already been counted and its
                // acknowledge stored, so stretching before the second byte is still found.
                held_ = text;
                return;
            }
            // The order on the line is address, the held first byte if there was one, then the
            // current byte, which is appended below.
            line_ += addressPart(e.segment_info) + held_.value_or("");
            held_.reset();
            addressShown_ = true;
        }
        line_ += text;
        // Keeps memory bounded for a segment of any length. No newline is written, so the next
        // piece continues the same line, and segmentEnd() finishes it.
        if (line_.size() > 4096) {
            // A long segment goes out in pieces of its one line.
            write(line_);
            line_.clear();
        }
    }

    // The largest 32-bit value has ten digits, so twelve characters are enough. format_to_n writes
    // no terminator; the length comes from where it stopped.
    static void appendUnsigned(std::string& out, unsigned x) {
        char buffer[12];
        const auto end = fmt::format_to_n(buffer, sizeof buffer, "{}", x);
        out.append(buffer, static_cast<std::size_t>(end.out - buffer));
    }

    static std::string addressPart(const korvel_decode_segment& s) {
        if (!s.has_address) {
            return "(no address) |";
        }
        return fmt::format("{} {} |", addressText(s.address, s.ten_bit != 0), s.read ? "R" : "W");
    }

    void segmentEnd(const korvel_decode_event& e) {
        // Reached for a segment that started after the window and was therefore never opened.
        if (!open_) {
            return;
        }
        open_ = false;
        if (!shown_) {
            pending_.clear();
            return;
        }
        const korvel_decode_segment& s = e.segment_info;
        // Counts shown segments only. finish() uses it for a window and takes the library's count
        // otherwise.
        stopsSeen_ += s.end == KORVEL_DECODE_END_STOP ? 1 : 0;
        if (picture_ != nullptr && s.end == KORVEL_DECODE_END_STOP) {
            picture_->markers.push_back({e.time, "P"});
        }
        if (o_.json) {
            Json address = s.has_address ? Json(s.address) : Json(nullptr);
            // The address as it stands on the wire with the read bit: 0x50 read gives 0xA1, 0x50
            // written gives 0xA0. A 10-bit address does not fit that form and gets null.
            Json address8 = s.has_address && !s.ten_bit
                                ? Json((s.address << 1) | (s.read ? 1U : 0U))
                                : Json(nullptr);
            // The leading bracket closes the "bytes" array that segmentStart() opened, and the
            // last brace closes the segment's element.
            write(
                fmt::format(R"(], "end": {}, "ended_by": "{}", "address": {}, "address_8bit": {}, )"
                            R"("ten_bit": {}, "read": {}, "trailing_bits": {}}})",
                            jsonTime(e.time), segmentEndWord(s.end), dumpJson(address),
                            dumpJson(address8), s.ten_bit != 0, s.read != 0, s.trailing_bits));
        } else {
            // The header is still missing when the segment had no bytes, or only the first byte of
            // a 10-bit write. That byte is still in held_ and would be lost without this.
            if (!addressShown_) {
                line_ += addressPart(s) + held_.value_or("");
                held_.reset();
            }
            write(line_ + fmt::format("  {}\n", endMark(s.end)));
            line_.clear();
        }
        // What happened inside the segment comes after its line, in time order.
        for (const std::string& p : pending_) {
            // The stored texts were already formatted for the chosen output; JSON ones still need
            // event() for their commas.
            o_.json ? event(p) : write(p);
        }
        pending_.clear();
    }

    void busError(const korvel_decode_event& e) {
        // The second test drops an error whose own time is in the window but whose segment began
        // before it, as that segment has no line to follow.
        if (!o_.window.contains(e.time) || (open_ && !shown_)) {
            return;
        }
        ++errors_;
        // The name can be null for a kind the library does not know, which prints as a question
        // mark. JSON uses busErrorWord() instead.
        const char* name = korvel_decode_bus_error_name(e.bus_error.kind);
        std::string text =
            o_.json
                ? fmt::format(R"({{"type": "bus_error", "time": {}, "kind": "{}", "bits": {}}})",
                              jsonTime(e.time), busErrorWord(e.bus_error.kind), e.bus_error.bits)
                : fmt::format("{:>14}  bus error: {} ({} {})\n", scale_.time(e.time),
                              name != nullptr ? name : "?", e.bus_error.bits,
                              errorBitsWord(e.bus_error));
        later(std::move(text));
    }

    // The count has two meanings: clock pulses seen before the capture's first START for a capture
    // that began inside a transaction, lost bits for the other kinds.
    static const char* errorBitsWord(const korvel_decode_bus_error& error) {
        if (error.kind == KORVEL_DECODE_BUS_ERROR_CAPTURE_BEGAN_INSIDE) {
            return error.bits == 1 ? "clock pulse before it" : "clock pulses before it";
        }
        return error.bits == 1 ? "bit lost" : "bits lost";
    }

    // Counts and prints one timing violation. The filters match those of busError(), with the
    // addition that nothing is done without --timing.
    void violation(const korvel_decode_event& e) {
        if (!o_.timing || !o_.window.contains(e.time) || (open_ && !shown_)) {
            return;
        }
        // Counted before the limit on listed lines is applied: with a limit of 20 and 35
        // violations in the window, 20 are listed and the total says 35.
        ++violations_;
        if (shownViolations_ >= o_.violationsShown) {
            return;
        }
        ++shownViolations_;
        const korvel_decode_violation& v = e.violation;
        std::string missed;
        Json missedJson = Json::array();
        for (int m = 0; m < KORVEL_DECODE_MODE_COUNT; ++m) {
            // Bit m of modes is set when mode m's limit is missed: a value of 3 lists modes 0 and
            // 1. The text and the JSON list are filled together, and only one of them is used.
            if (((v.modes >> m) & 1U) != 0) {
                missed +=
                    fmt::format("{}{} {}", missed.empty() ? "" : ", ", korvel_decode_mode_name(m),
                                valueText(scale_, v.parameter, v.limit[m]));
                missedJson.push_back(modeWord(m));
            }
        }
        const char* name = korvel_decode_parameter_name(v.parameter);
        // A measured frequency is rounded to whole hertz and any other parameter is written as a
        // time. The limits are given for every mode, the misses only for those whose bit is set.
        std::string text =
            o_.json
                ? fmt::format(
                      R"({{"type": "violation", "time": {}, "parameter": "{}", "measured": {}, )"
                      R"("limits": {}, "misses": {}}})",
                      jsonTime(e.time), parameterWord(v.parameter),
                      v.parameter == KORVEL_DECODE_T_SCL_FREQUENCY
                          ? dumpJson(std::round(v.measured))
                          : jsonTime(v.measured),
                      dumpJson(limitsJson(v.limit)), dumpJson(missedJson))
                : fmt::format("{:>14}  timing: {} {}, misses {}\n", scale_.time(e.time),
                              name != nullptr ? name : "?",
                              valueText(scale_, v.parameter, v.measured), missed);
        later(std::move(text));
    }

    std::string jsonTime(double t) const {
        std::string text;
        scale_.appendRounded(text, t);
        return text;
    }

    // Inside a segment an event waits for the segment's line; outside it goes now.
    void later(std::string text) {
        // In JSON the segment's element is still open inside its "bytes" array, and in text its
        // line is unfinished; writing now would land in the middle of either.
        if (open_ && shown_) {
            pending_.push_back(std::move(text));
        } else if (o_.json) {
            event(text);
        } else {
            write(text);
        }
    }

    void event(const std::string& json) {
        // The comma goes before an element, not after, because whether another will follow is
        // unknown while events are still arriving.
        write(fmt::format("{}\n      {}", events_ == 0 ? "" : ",", json));
        ++events_;
    }

    void write(const std::string& text) { out_.write(text); }

    // A value inside "bus", two levels down: pretty-printed and indented to its place.
    static std::string indented(const Json& j) {
        // The first line gets no indentation, as it follows its key. JSON escapes newlines inside
        // strings, so each newline found here is layout and may be followed by spaces.
        const std::string text = dumpJson(j, 2);
        std::string out;
        for (const char ch : text) {
            out.push_back(ch);
            if (ch == '\n') {
                out += "    ";
            }
        }
        return out;
    }

    std::string stretchText() const {
        // Dereferences the period without a check: call this only when stretchPeriod is set, as
        // finishText() does.
        const std::string period = scale_.duration(*o_.stretchPeriod);
        if (stretchCount_ == 0) {
            return fmt::format("no clock stretching (no gap after an acknowledge clock longer "
                               "than the {} clock period)\n",
                               period);
        }
        return fmt::format("clock stretched at {} byte boundar{}, longest {} (beyond the {} clock "
                           "period)\n",
                           stretchCount_, stretchCount_ == 1 ? "y" : "ies",
                           scale_.duration(longestStretch_), period);
    }

    // Writes the totals in one line, then the stretching and timing parts if asked for. Without a
    // result the timing part is left out.
    void finishText(const korvel_decode_result* result, const korvel_decode_summary& s) {
        // A decode that ended with its window knows no sample count of the capture.
        std::string out =
            fmt::format("bus decoder: {}{} segments, {} STARTs, {} STOPs, {} bus error{}{}\n",
                        s.sample_count > 0 ? fmt::format("{} samples, ", s.sample_count) : "",
                        s.segment_count, s.start_count, s.stop_count, s.bus_error_count,
                        s.bus_error_count == 1 ? "" : "s", o_.window.any() ? " in the window" : "");
        if (o_.stretchPeriod) {
            out += stretchText();
        }
        if (o_.timing && result != nullptr) {
            out += timingText(result, s);
        }
        write(out);
    }

    std::string timingText(const korvel_decode_result* result, const korvel_decode_summary& s) {
        if (scale_.sampleNumbers()) {
            // Without a rate nothing says how long a sample is: no verdict can be given.
            return "timing: not judged: the session gives no sample rate, so its times are sample "
                   "numbers that cannot be held against limits in seconds\n";
        }
        korvel_decode_timing t{};
        if (korvel_decode_get_timing(result, &t) != KORVEL_DECODE_OK) {
            return "timing: not measured\n";
        }
        // Uses the resolution the decoder measured. The printer's own scale has none for analog
        // captures, whose sample rate is not given.
        const TimeScale scale(t.resolution, false);
        std::string out = fmt::format(
            "timing{}, known to one sample ({}): a value within one sample of its limit cannot be "
            "told\n",
            o_.window.any() ? " of the whole capture" : "", scale.sample());
        out += fmt::format("  fSCL {} (from the median clock period inside bytes)\n",
                           frequencyText(t.scl_frequency));
        // A parameter of -1 asks for the mode's verdict as a whole; the table below asks again for
        // each parameter.
        for (int m = 0; m < KORVEL_DECODE_MODE_COUNT; ++m) {
            out += fmt::format("  {:<15} {}\n", korvel_decode_mode_name(m),
                               verdictText(korvel_decode_timing_verdict(result, -1, m)));
        }
        out += fmt::format("  {:<9} {:>7} {:>11} {:>11} {:>11}   {:<37} {}\n", "parameter", "count",
                           "min", "mean", "max", "limit standard / fast / fast-plus",
                           "verdict standard / fast / fast-plus");
        for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
            korvel_decode_measurement m{};
            // Parameters that never occurred in the capture get no row rather than a row of zeros.
            if (korvel_decode_get_measurement(result, p, &m) != KORVEL_DECODE_OK || m.count == 0) {
                continue;
            }
            std::string limits, verdicts;
            for (int mode = 0; mode < KORVEL_DECODE_MODE_COUNT; ++mode) {
                // Joined in mode order, which must stay standard, fast, fast-plus to agree with
                // the column titles above.
                limits +=
                    fmt::format("{}{}", mode ? " / " : "", valueText(scale, p, m.limit[mode]));
                verdicts +=
                    fmt::format("{}{}", mode ? " / " : "",
                                shortVerdict(korvel_decode_timing_verdict(result, p, mode)));
            }
            out += fmt::format("  {:<9} {:>7} {:>11} {:>11} {:>11}   {:<37} {}\n",
                               korvel_decode_parameter_name(p), m.count, valueText(scale, p, m.min),
                               valueText(scale, p, m.mean), valueText(scale, p, m.max), limits,
                               verdicts);
        }
        // The measurements above cover the whole capture even with a window, but the violations
        // listed are those of the window, so the total follows the list.
        const std::size_t count = o_.window.any() ? s.violation_count : t.violation_count;
        out += fmt::format(
            "  {} timing violation{}{}\n", count, count == 1 ? "" : "s",
            shownViolations_ > 0
                ? fmt::format(", the first {} listed above in time order", shownViolations_)
                : "");
        return out;
    }

    static const char* shortVerdict(int verdict) {
        switch (verdict) {
        case KORVEL_DECODE_VERDICT_MEETS:
            return "meets";
        case KORVEL_DECODE_VERDICT_MISSES:
            return "MISSES";
        case KORVEL_DECODE_VERDICT_CANNOT_TELL:
            return "cannot tell";
        default:
            return "-";
        }
    }

    static const char* verdictText(int verdict) {
        switch (verdict) {
        case KORVEL_DECODE_VERDICT_MEETS:
            return "meets its limits";
        case KORVEL_DECODE_VERDICT_MISSES:
            return "misses its limits";
        case KORVEL_DECODE_VERDICT_CANNOT_TELL:
            return "cannot tell at this sample rate";
        default:
            return "nothing measured";
        }
    }

    // Closes the events array, adds the summary and the optional parts beside it, and closes the
    // "bus" object. The object around it is left for the caller to close.
    void finishJson(const korvel_decode_result* result, const korvel_decode_summary& s) {
        // An unknown count becomes null, so it cannot be read as an empty capture.
        Json summary = {{"samples", s.sample_count > 0 ? Json(s.sample_count) : Json(nullptr)},
                        {"segments", s.segment_count},
                        {"starts", s.start_count},
                        {"stops", s.stop_count},
                        {"bus_errors", s.bus_error_count}};
        std::string out = fmt::format("\n    ],\n    \"summary\": {}", indented(summary));
        if (o_.stretchPeriod) {
            // With no stretched gap the longest is null, not zero.
            Json stretch = {{"period", *o_.stretchPeriod},
                            {"count", stretchCount_},
                            {"longest", stretchCount_ > 0 ? Json(scale_.rounded(longestStretch_))
                                                          : Json(nullptr)}};
            out += fmt::format(",\n    \"stretch\": {}", indented(stretch));
        }
        // The key is missing when timing was not asked for or there is no result, and null when it
        // was asked for but could not be given.
        if (o_.timing && result != nullptr) {
            out += fmt::format(",\n    \"timing\": {}", indented(timingJson(result, s)));
        }
        write(out + "\n  }");
    }

    // The same figures as timingText(), as an object. A null comes back when times are sample
    // numbers or the library has no timing for the result.
    Json timingJson(const korvel_decode_result* result, const korvel_decode_summary& s) {
        korvel_decode_timing t{};
        if (scale_.sampleNumbers()) {
            return nullptr;
        }
        if (korvel_decode_get_timing(result, &t) != KORVEL_DECODE_OK) {
            return nullptr;
        }
        const TimeScale scale(t.resolution, false);
        Json verdicts = Json::object();
        for (int m = 0; m < KORVEL_DECODE_MODE_COUNT; ++m) {
            verdicts[modeWord(m)] = verdictWord(korvel_decode_timing_verdict(result, -1, m));
        }
        Json params = Json::object();
        for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
            korvel_decode_measurement m{};
            // Parameters without measurements are left out, so a reader cannot count on every name
            // being present.
            if (korvel_decode_get_measurement(result, p, &m) != KORVEL_DECODE_OK || m.count == 0) {
                continue;
            }
            Json v = Json::object();
            for (int mode = 0; mode < KORVEL_DECODE_MODE_COUNT; ++mode) {
                v[modeWord(mode)] = verdictWord(korvel_decode_timing_verdict(result, p, mode));
            }
            // Frequencies go to whole hertz and times through the scale's rounding, since the
            // scale works on durations and a frequency is not one.
            const auto value = [&](double x) {
                return p == KORVEL_DECODE_T_SCL_FREQUENCY ? std::round(x) : scale.rounded(x);
            };
            params[parameterWord(p)] = {
                {"count", m.count},    {"min", value(m.min)},           {"mean", value(m.mean)},
                {"max", value(m.max)}, {"limits", limitsJson(m.limit)}, {"verdicts", v}};
        }
        // With a window, violation_count covers the window while resolution, verdicts and
        // parameters still describe the whole capture.
        return {{"resolution", t.resolution},
                {"scl_frequency", std::round(t.scl_frequency)},
                {"verdicts", verdicts},
                {"parameters", params},
                {"violation_count", o_.window.any() ? s.violation_count : t.violation_count},
                {"violations_listed", shownViolations_}};
    }

    const BusReportOptions& o_;
    ReportOut& out_;
    BusPicture* picture_;
    korvel_decode_capture_info info_{};
    // A placeholder until capture() sets the real scale; no time should be printed before that.
    TimeScale scale_{0.0, false};
    bool open_ = false;  // a segment has started and not ended
    bool shown_ = false; // and lies in the window
    bool repeated_ = false;
    bool addressShown_ = false;
    std::size_t bytes_ = 0;
    std::string line_;
    std::string byteText_;             // reused for each byte
    std::string jsonBytes_;            // likewise
    std::optional<std::string> held_;  // the first byte of a 10-bit write, until the second
    std::optional<double> lastAck_;    // for the stretch after it
    std::vector<std::string> pending_; // what happened inside the open segment
    std::size_t events_ = 0;           // JSON elements written
    // Segments shown, which for a window is also its count of STARTs.
    std::size_t segments_ = 0;
    std::size_t stopsSeen_ = 0;
    std::size_t errors_ = 0;
    // Violations that passed the window filter, listed or not; shownViolations_ below stops at the
    // configured limit.
    std::size_t violations_ = 0;
    std::size_t shownViolations_ = 0;
    std::size_t stretchCount_ = 0;
    double longestStretch_ = 0.0;
};

// Runs the printer from a C callback: nothing may be thrown through the library, so a failure
// (a write that failed) stops the decode and is thrown again once the library has returned.
struct CallbackContext {
    BusPrinter* printer;
    std::exception_ptr failure;
};

// Returns nonzero to stop the decode, either because the printer needs no more or because
// something was thrown.
int onEvent(void* context, const korvel_decode_event* e) {
    auto& c = *static_cast<CallbackContext*>(context);
    try {
        if (e->type == KORVEL_DECODE_EVENT_CAPTURE) {
            // A source without a format is passed on as null, so capture() then writes neither a
            // channel note nor channel details.
            c.printer->capture(e->capture, e->source.format != nullptr ? &e->source : nullptr);
            return 0;
        }
        return c.printer->onEvent(*e) ? 1 : 0;
    } catch (...) {
        // Caught by catch-all so that any exception type survives the trip; whoever started the
        // decode must check failure after the call.
        c.failure = std::current_exception();
        return 1;
    }
}

} // namespace

// The returned options hold pointers into choice's strings, so choice must live as long as they
// are used. The init call comes first, because choose() sets only the name and index fields.
korvel_decode_capture_options captureOptions(const CaptureChoice& choice) {
    korvel_decode_capture_options options;
    korvel_decode_capture_options_init(&options);
    choose(choice.scl, options.scl_name, options.scl_index);
    choose(choice.sda, options.sda_name, options.sda_index);
    choose(choice.time, options.time_name, options.time_index);
    return options;
}

// A null or empty message gets a general text. The path is put in front only if the message does
// not already contain it: "no such channel" for a.csv becomes "a.csv: no such channel".
std::string readerMessage(const std::string& path, const char* message) {
    const std::string text =
        message != nullptr && *message != '\0' ? message : "cannot read the capture";
    return text.find(path) != std::string::npos ? text : fmt::format("{}: {}", path, text);
}

// Text below the threshold stays in the buffer, so the end of a report is not out until flush() or
// finish() is called.
void ReportOut::write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushAt) {
        flush();
    }
}

// The buffer is cleared only after it has been handed over, so its text is still there if the
// write throws.
void ReportOut::flush() {
    if (sink_ != nullptr) {
        sink_->append(buffer_);
    } else {
        writeStdout(buffer_);
    }
    buffer_.clear();
}

// To be called once after the last write. Only standard output has a closing step; a string sink
// needs just the flush.
void ReportOut::finish() {
    flush();
    if (sink_ == nullptr) {
        finishStdout();
    }
}

void writeBusReport(const BusReportOptions& options, ReportOut& out, BusPicture* picture) {
    // Borrows its names from options.choice, which the caller keeps alive for the whole call.
    const korvel_decode_capture_options capture = captureOptions(options.choice);
    BusPrinter printer(options, out, picture);
    char message[512] = {};
    // Two ways to the same output: this branch decodes everything and then replays it, the other
    // prints during the decode.
    if (options.hold) {
        // Everything held first: the capture's description from the reader, every result from
        // korvel_decode_file, then the same printer over the results replayed in time order.
        korvel_decode_capture* raw = nullptr;
        if (korvel_decode_open(options.path.c_str(), &capture, &raw, message, sizeof message) !=
            KORVEL_DECODE_OK) {
            throw CliError(readerMessage(options.path, message));
        }
        // Takes ownership at once, so the capture is released even if the decode below fails and
        // throws.
        const std::unique_ptr<korvel_decode_capture, CaptureFree> opened(raw);
        korvel_decode_capture_info info{};
        korvel_decode_capture_get_info(opened.get(), &info);
        korvel_decode_source source{};
        korvel_decode_capture_get_source(opened.get(), &source);
        korvel_decode_result* held = nullptr;
        // Passes null for the settings, where the streaming branch fills them in from the options.
        if (korvel_decode_file(options.path.c_str(), &capture, nullptr, &held, message,
                               sizeof message) != KORVEL_DECODE_OK) {
            throw CliError(readerMessage(options.path, message));
        }
        const ResultPtr result(held);
        // Must precede the replay: it fixes the time scale and opens the JSON array that the
        // events are added to.
        printer.capture(info, &source);
        CallbackContext context{&printer, nullptr};
        korvel_decode_result_events(result.get(), onEvent, &context);
        // The exception was kept back while the library was on the stack; it goes on from here,
        // before finish() could close a broken report as if it were whole.
        if (context.failure) {
            std::rethrow_exception(context.failure);
        }
        printer.finish(result.get(), info.sample_count);
        return;
    }
    korvel_decode_settings settings;
    korvel_decode_settings_init(&settings);
    settings.timing = options.timing ? 1 : 0;
    settings.threads = options.threads;
    CallbackContext context{&printer, nullptr};
    korvel_decode_result* summary = nullptr;
    // Events reach the printer while this call runs, the capture's description among them, so
    // there is no separate capture() call here.
    const int status = korvel_decode_file_events(options.path.c_str(), &capture, &settings, onEvent,
                                                 &context, &summary, message, sizeof message);
    // Owned before any of the throws below, so the summary is freed on those paths too.
    const ResultPtr result(summary);
    // Checked before the status: a failure also stops the decode, and a stopped status is accepted
    // below, so the error would otherwise be lost.
    if (context.failure) {
        std::rethrow_exception(context.failure);
    }
    // Being stopped is a normal ending here: the printer asks for it once the window is over.
    if (status != KORVEL_DECODE_OK && status != KORVEL_DECODE_STOPPED) {
        throw CliError(readerMessage(options.path, message));
    }
    // No separate sample count is at hand in this branch; the summary supplies it.
    printer.finish(result.get(), 0);
}

void writeLogicReport(const BusReportOptions& options, std::span<const std::uint8_t> samples,
                      unsigned unitSize, unsigned sclBit, unsigned sdaBit, double sampleRate,
                      ReportOut& out) {
    BusPrinter printer(options, out, nullptr);
    CallbackContext context{&printer, nullptr};
    // Whole samples only: 7 bytes at 2 bytes a sample give 3, and the odd byte is not decoded. A
    // unit size of zero gives no samples instead of a division by zero.
    const std::size_t count = unitSize > 0 ? samples.size() / unitSize : 0;
    char message[512] = {};
    korvel_decode_result* raw = nullptr;
    if (options.hold) {
        if (korvel_decode_logic(samples.data(), count, unitSize, sclBit, sdaBit, sampleRate,
                                nullptr, &raw, message, sizeof message) != KORVEL_DECODE_OK) {
            // There is no file here, so the library's message goes out without a path in front.
            throw CliError(message);
        }
        const ResultPtr result(raw);
        // No reader describes samples in memory, so the description is put together here for the
        // replay.
        korvel_decode_capture_info info{};
        info.kind = KORVEL_DECODE_KIND_LOGIC;
        info.sample_rate = sampleRate;
        info.sample_count = count;
        // Each bit of a sample is a channel: 2 bytes a sample make 16.
        info.channel_count = 8 * unitSize;
        printer.capture(info, nullptr);
        korvel_decode_result_events(result.get(), onEvent, &context);
        if (context.failure) {
            std::rethrow_exception(context.failure);
        }
        printer.finish(result.get(), count);
        return;
    }
    // Streams the samples; here the capture's description has to come through the callback.
    korvel_decode_settings settings;
    korvel_decode_settings_init(&settings);
    settings.timing = options.timing ? 1 : 0;
    const int status =
        korvel_decode_logic_events(samples.data(), count, unitSize, sclBit, sdaBit, sampleRate,
                                   &settings, onEvent, &context, &raw, message, sizeof message);
    const ResultPtr result(raw);
    // The same order as for a file: the kept exception first, then the status, where a requested
    // stop counts as success.
    if (context.failure) {
        std::rethrow_exception(context.failure);
    }
    if (status != KORVEL_DECODE_OK && status != KORVEL_DECODE_STOPPED) {
        throw CliError(message);
    }
    printer.finish(result.get(), 0);
}

std::string captureText(const std::string& name, const korvel_decode_capture_info& info,
                        const korvel_decode_source* source) {
    const char* kind = info.kind == KORVEL_DECODE_KIND_LOGIC     ? "logic"
                       : info.kind == KORVEL_DECODE_KIND_CHANGES ? "level-change (VCD)"
                                                                 : "analog";
    // Tested before the rate, since times in samples rule out any statement in seconds.
    if (source != nullptr && source->times_in_samples != 0) {
        return fmt::format("{}: {} capture without a sample rate: every time is a sample number\n",
                           name, kind);
    }
    if (info.sample_rate > 0) {
        const TimeScale scale(1.0 / info.sample_rate, false);
        // Megahertz from 1e6 upwards and kilohertz below: 24000000 reads "24 MHz", 500000 reads
        // "500 kHz" and 500 reads "0.5 kHz".
        return fmt::format("{}: {} capture, {} ({} a sample)\n", name, kind,
                           info.sample_rate >= 1e6
                               ? fmt::format("{:g} MHz", info.sample_rate / 1e6)
                               : fmt::format("{:g} kHz", info.sample_rate / 1e3),
                           scale.sample());
    }
    return fmt::format("{}: {} capture with its own sample times\n", name, kind);
}

// The channel keys are present only with a source, and "time" only if a time column was chosen. A
// rate that is not positive becomes null.
Json captureJson(const korvel_decode_capture_info& info, const korvel_decode_source* source) {
    Json j = {{"kind", captureKindWord(info.kind)},
              {"sample_rate", info.sample_rate > 0 ? Json(info.sample_rate) : Json(nullptr)},
              {"channels", info.channel_count}};
    if (source != nullptr) {
        j["times_in_samples"] = source->times_in_samples != 0;
        const auto pick = [](int index, int reason, const char* name) {
            return Json{{"index", index},
                        {"name", name != nullptr ? Json(name) : Json(nullptr)},
                        {"chosen", choiceWord(reason)}};
        };
        j["scl"] = pick(source->scl_index, source->scl_reason, source->scl_name);
        j["sda"] = pick(source->sda_index, source->sda_reason, source->sda_name);
        if (source->time_reason != KORVEL_DECODE_CHOSEN_NONE) {
            j["time"] = pick(source->time_index, source->time_reason, source->time_name);
        }
    }
    return j;
}

const char* choiceWord(int reason) {
    switch (reason) {
    case KORVEL_DECODE_CHOSEN_BY_NAME:
        return "by_name";
    case KORVEL_DECODE_CHOSEN_BY_INDEX:
        return "by_index";
    case KORVEL_DECODE_CHOSEN_NAME_FORM:
        return "name_form";
    case KORVEL_DECODE_CHOSEN_GUESSED:
        return "guessed";
    default:
        return "none";
    }
}

std::string channelsText(const korvel_decode_source& source) {
    // The format may be null, which strcmp does not accept, so that is tested first.
    const bool csv = source.format != nullptr && std::strcmp(source.format, "csv") == 0;
    const auto why = [csv](int reason) {
        switch (reason) {
        case KORVEL_DECODE_CHOSEN_BY_NAME:
            return "named with the option";
        case KORVEL_DECODE_CHOSEN_BY_INDEX:
            return "its index given with the option";
        case KORVEL_DECODE_CHOSEN_NAME_FORM:
            return "by its name";
        case KORVEL_DECODE_CHOSEN_GUESSED:
            return csv ? "guessed: no column is named so" : "guessed: no channel is named so";
        default:
            return "";
        }
    };
    const char* unit = csv ? "column" : "channel";
    // Builds a piece such as "SCL is channel 0 'CLK' (by its name)"; the quoted name is left out
    // when it is null or empty.
    const auto one = [&](const char* line, int index, int reason, const char* name) {
        return fmt::format("{} is {} {}{} ({})", line, unit, index,
                           name != nullptr && *name != '\0' ? fmt::format(" '{}'", name) : "",
                           why(reason));
    };
    std::string text = one("SCL", source.scl_index, source.scl_reason, source.scl_name) + ", " +
                       one("SDA", source.sda_index, source.sda_reason, source.sda_name);
    if (csv && source.time_reason != KORVEL_DECODE_CHOSEN_NONE) {
        text += ", " + one("time", source.time_index, source.time_reason, source.time_name);
    }
    // The hint appears when either bus line was guessed. A guessed time column alone does not
    // bring it up.
    if (source.scl_reason == KORVEL_DECODE_CHOSEN_GUESSED ||
        source.sda_reason == KORVEL_DECODE_CHOSEN_GUESSED) {
        text += csv ? "; choose others with --scl, --sda and --time"
                    : "; choose others with --scl and --sda";
    }
    return text;
}

// The replace handler swaps invalid UTF-8 for the replacement character. With the library's
// default handler a badly encoded channel name would throw and end the report.
std::string dumpJson(const Json& j, int indent) {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

const char* busErrorWord(int kind) {
    switch (kind) {
    case KORVEL_DECODE_BUS_ERROR_START_INSIDE_BYTE:
        return "start_inside_byte";
    case KORVEL_DECODE_BUS_ERROR_STOP_INSIDE_BYTE:
        return "stop_inside_byte";
    case KORVEL_DECODE_BUS_ERROR_CAPTURE_BEGAN_INSIDE:
        return "capture_began_inside_transaction";
    case KORVEL_DECODE_BUS_ERROR_CAPTURE_ENDED_INSIDE:
        return "capture_ended_inside_transaction";
    default:
        return "unknown";
    }
}

// Unknown codes also read "capture_end" here, whereas the text report's endMark() prints a
// question mark for them.
const char* segmentEndWord(int end) {
    switch (end) {
    case KORVEL_DECODE_END_STOP:
        return "stop";
    case KORVEL_DECODE_END_REPEATED_START:
        return "repeated_start";
    default:
        return "capture_end";
    }
}

const char* parameterWord(int p) {
    // Indexed by parameter code, so the order must follow the library's constants. The size is
    // fixed by the count: a surplus word fails to compile, but a missing one would leave a null
    // pointer.
    static constexpr const char* kWords[KORVEL_DECODE_T_COUNT] = {
        "f_scl",    "t_low",    "t_high",   "t_hd_sta", "t_su_sta",
        "t_su_dat", "t_hd_dat", "t_su_sto", "t_buf"};
    return p >= 0 && p < KORVEL_DECODE_T_COUNT ? kWords[p] : "unknown";
}

const char* modeWord(int mode) {
    // Indexed by mode. These words are the JSON keys of limits and verdicts, so changing one
    // changes the output format.
    static constexpr const char* kWords[KORVEL_DECODE_MODE_COUNT] = {"standard", "fast",
                                                                     "fast_plus"};
    return mode >= 0 && mode < KORVEL_DECODE_MODE_COUNT ? kWords[mode] : "unknown";
}

const char* verdictWord(int verdict) {
    switch (verdict) {
    case KORVEL_DECODE_VERDICT_MEETS:
        return "meets";
    case KORVEL_DECODE_VERDICT_MISSES:
        return "misses";
    case KORVEL_DECODE_VERDICT_CANNOT_TELL:
        return "cannot_tell";
    // Covers a parameter or mode with nothing to judge as well as any unknown code.
    default:
        return "not_measured";
    }
}

const char* captureKindWord(int kind) {
    switch (kind) {
    case KORVEL_DECODE_KIND_LOGIC:
        return "logic";
    case KORVEL_DECODE_KIND_CHANGES:
        return "changes";
    default:
        return "analog";
    }
}

} // namespace Korvel::Cli
