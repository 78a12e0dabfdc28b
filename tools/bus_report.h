// What crossed the bus according to korvel-decode's own I2C decoder, printed as it is found:
// one line per segment (a START or repeated START up to the next START or STOP) with its
// address in both forms and each byte, bus errors and (with --timing) the first timing
// violations between them in time order, then the counts and the timing summary. Text or
// JSON; memory stays bounded whatever the capture's length.
#pragma once

#include "decode_units.h"

#include <korvel/decode.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel::Cli {

struct CaptureChoice {
    std::string scl, sda, time; // a column or channel name, or a zero-based index as digits
};

// korvel-decode's capture options for a choice; the pointers point into `choice`.
korvel_decode_capture_options captureOptions(const CaptureChoice& choice);

// The capture reader's one-line message, led by the file's name unless it names it already.
std::string readerMessage(const std::string& path, const char* message);

// Standard output written as the report goes, through the tool's checked writes: a failed
// write ends the command with an error rather than a report cut short that exits 0.
class ReportOut {
public:
    ReportOut() = default;
    // Into a string instead (for tests and fuzzing).
    explicit ReportOut(std::string& sink) : sink_(&sink) {}
    // Text is gathered and written in pieces of about kFlushAt bytes.
    void write(std::string_view text);
    void flush();
    void finish();

private:
    static constexpr std::size_t kFlushAt = 64 * 1024;
    std::string* sink_ = nullptr;
    std::string buffer_;
};

// A time window of the capture: events before `from` or after `to` are left out.
struct TimeWindow {
    std::optional<double> from;
    std::optional<double> to;
    bool contains(double t) const { return (!from || t >= *from) && (!to || t <= *to); }
    bool any() const { return from || to; }
};

struct BusReportOptions {
    std::string path;
    std::string name; // the file's name as the report shows it
    CaptureChoice choice;
    bool timing = false;
    std::optional<double> stretchPeriod; // seconds
    TimeWindow window;
    bool json = false;
    // Begin with the capture's description (a line, or the JSON key "capture").
    bool header = true;
    // Say on standard error which channels are SCL and SDA.
    bool noteChannels = true;
    // Decode with every result held first (korvel_decode_file), then print: the reference the
    // streamed report must equal.
    bool hold = false;
    std::size_t violationsShown = 5;
    // Threads that inflate a sigrok session ahead of the decoder.
    unsigned threads = 1;
};

// A byte as the plot draws it.
struct PlotByte {
    double time;
    double ackTime;
    unsigned value;
    bool ack;
    bool address;      // the first byte of a segment
    bool tenBitHeader; // the first byte of a 10-bit address
};

// START, repeated START and STOP positions and the bytes: what a plot of the bus shows.
struct BusPicture {
    std::vector<PlotByte> bytes;
    std::vector<std::pair<double, const char*>> markers; // time, "S", "Sr" or "P"
};

// Decodes `options.path` and writes the report to `out`. With `json`, it writes the keys
// "capture" (with `header`) and "bus" of the command's object, and the caller what surrounds
// them. With a picture, what lies inside the window is kept for it. Throws CliError with the
// reader's message when the file cannot be decoded.
void writeBusReport(const BusReportOptions& options, ReportOut& out, BusPicture* picture);

// The same report of packed logic in memory (one byte or more a sample, as korvel_decode_logic
// takes it): what the tests and the fuzz harness compare held and streamed on.
void writeLogicReport(const BusReportOptions& options, std::span<const std::uint8_t> samples,
                      unsigned unitSize, unsigned sclBit, unsigned sdaBit, double sampleRate,
                      ReportOut& out);

// The header line of a capture: "x.sr: logic capture, 4 MHz (250 ns a sample)"; with JSON
// the object of the key "capture". `source`, for a file, adds the channels and whether the
// times are sample numbers.
std::string captureText(const std::string& name, const korvel_decode_capture_info& info,
                        const korvel_decode_source* source = nullptr);
nlohmann::ordered_json captureJson(const korvel_decode_capture_info& info,
                                   const korvel_decode_source* source = nullptr);
// "SCL is channel 1 'SCL' (by its name), SDA channel 0 ..." for standard error.
std::string channelsText(const korvel_decode_source& source);

// JSON dumped as the decode command writes it: invalid UTF-8 in texts replaced, never thrown.
std::string dumpJson(const nlohmann::ordered_json& j, int indent = -1);

// Machine words of the library's enumerations.
const char* busErrorWord(int kind);    // "start_inside_byte", ...
const char* segmentEndWord(int end);   // "stop", "repeated_start", "capture_end"
const char* parameterWord(int p);      // "f_scl", "t_low", "t_hd_sta", ...
const char* modeWord(int mode);        // "standard", "fast", "fast_plus"
const char* verdictWord(int verdict);  // "meets", "misses", "cannot_tell"
const char* captureKindWord(int kind); // "analog", "logic", "changes"
const char* choiceWord(int reason);    // "by_name", "by_index", "name_form", "guessed"

} // namespace Korvel::Cli
