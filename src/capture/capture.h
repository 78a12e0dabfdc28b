// Readers for the capture files that oscilloscopes and logic analysers write: CSV, sigrok
// session files (.sr) and value-change dumps (VCD). Each failure is a CaptureError whose
// message is one line naming what was wrong and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel::Capture {

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A column or channel, by name when `name` is set (case is ignored), else by zero-based index;
// with neither, the reader picks its usual choice.
struct Channel {
    std::string name;
    int index = -1;
};

struct ReadOptions {
    Channel time; // CSV only
    Channel scl;
    Channel sda;
};

enum class CaptureKind : std::uint8_t {
    Analog,  // a time and two voltages per sample
    Logic,   // packed logic samples at a fixed rate
    Changes, // line levels at the ticks where they change (VCD)
};

struct LevelChange {
    std::uint64_t tick;
    std::uint8_t lines; // bit 0 SCL, bit 1 SDA
};

struct Capture {
    CaptureKind kind = CaptureKind::Analog;
    std::string format; // "csv", "sr" or "vcd"

    // Analog
    std::vector<double> times;
    std::vector<double> scl;
    std::vector<double> sda;

    // Logic: `unitSize` bytes per sample, bit k of a sample is channel k
    std::vector<std::uint8_t> samples;
    unsigned unitSize = 1;
    double sampleRate = 0.0;
    unsigned sclBit = 0;
    unsigned sdaBit = 1;

    // Changes
    double tickSeconds = 0.0;
    std::uint8_t initialLines = 3;
    std::uint64_t endTick = 0;
    std::vector<LevelChange> changes;

    std::vector<std::string> channelNames;

    std::size_t sampleCount() const;
};

// By extension: .sr, .vcd, anything else is read as CSV.
Capture readCapture(const std::string& path, const ReadOptions& options = {});

// CSV: header lines are skipped, commas or semicolons separate fields (with semicolons a
// decimal comma is accepted). Without a choice the columns named like time, SCL and SDA are
// used, else the first three.
Capture readCsv(const std::string& path, const ReadOptions& options = {});
Capture parseCsv(std::string_view text, const ReadOptions& options = {});

// Whether this build reads sigrok session files (it needs libzip).
bool sigrokSupported();

// Sigrok session: SCL and SDA are the channels named so, else channels 0 and 1. Logic and
// analog channels are both read.
Capture readSigrok(const std::string& path, const ReadOptions& options = {});

// Like readSigrok, but a logic session's samples go to `onChunk` one chunk at a time (whole
// samples are not promised at chunk ends) and the returned capture's `samples` stay empty;
// `layout` carries the unit size, channel bits and rate. Analog sessions are read whole.
using ChunkSink = std::function<void(const Capture& layout, std::span<const std::uint8_t> samples)>;
Capture streamSigrok(const std::string& path, const ReadOptions& options, const ChunkSink& onChunk);

// VCD: SCL and SDA are the wires named so, else the first two one-bit wires.
Capture readVcd(const std::string& path, const ReadOptions& options = {});
Capture parseVcd(std::string_view text, const ReadOptions& options = {});

} // namespace Korvel::Capture
