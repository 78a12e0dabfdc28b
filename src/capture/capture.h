// Readers for the capture files that oscilloscopes and logic analysers write: CSV, sigrok
// session files (.sr) and value-change dumps (VCD). Each failure is a CaptureError whose
// message is one line naming the file, the entry or line, and the field that was wrong.
//
// Files come from anywhere, so nothing a file declares is trusted: every size is checked
// against what the file can hold before it is used, text is read as a stream with bounded
// lines and tokens, and a capture held whole never grows beyond `ReadOptions::maxMemory`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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

// A capture that would need more memory, held whole, than the caller allowed.
class CaptureTooLarge : public CaptureError {
public:
    using CaptureError::CaptureError;
};

inline constexpr std::uint64_t kNoMemoryLimit = std::numeric_limits<std::uint64_t>::max();

// Longest line of a CSV and longest token of a VCD that the readers take.
inline constexpr std::size_t kMaxCsvLine = 1 << 20;
inline constexpr std::size_t kMaxVcdToken = 1 << 16;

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
    // Bytes that the samples of a capture read whole may take; a larger capture is refused
    // with CaptureTooLarge before it is allocated (sigrok) or as soon as it grows past the
    // limit (CSV, VCD). The streaming paths hold no samples and ignore it.
    std::uint64_t maxMemory = kNoMemoryLimit;
};

enum class CaptureKind : std::uint8_t {
    Analog,  // a time and two voltages per sample
    Logic,   // packed logic samples at a fixed rate
    Changes, // line levels at the ticks where they change (VCD)
};

// Why a reader took a channel.
enum class ChoiceReason : std::uint8_t {
    None,     // not chosen (the time column of a file that has none)
    ByName,   // the caller named it
    ByIndex,  // the caller gave its index
    NameForm, // its name is a usual form of the line's name: SCL, I2C_SCL, PB6/SCL, scl0
    Guessed,  // nothing told: the first channels not otherwise taken
};

struct ChannelPick {
    int index = -1; // into Capture::channelNames
    ChoiceReason reason = ChoiceReason::None;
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
    ChannelPick sclPick;
    ChannelPick sdaPick;
    ChannelPick timePick; // CSV only
    // A sigrok session without a sample rate: times are sample numbers (`sampleRate` is 1).
    bool timesInSamples = false;

    std::size_t sampleCount() const;
};

// Everything of `capture` but its samples: what was read and how.
Capture layoutOf(const Capture& capture);

// By extension: .sr, .vcd, anything else is read as CSV.
Capture readCapture(const std::string& path, const ReadOptions& options = {});

// What reading a file whole would hold, found without holding it: the declared sizes of a
// sigrok session, one pass that counts for CSV and VCD.
struct CaptureSize {
    CaptureKind kind = CaptureKind::Analog;
    std::uint64_t sampleCount = 0; // as Capture::sampleCount counts them
    std::uint64_t heldBytes = 0;   // the samples' memory in a Capture
};
CaptureSize measureCapture(const std::string& path, const ReadOptions& options = {});

// CSV: header lines are skipped, commas or semicolons separate fields (with semicolons a
// decimal comma is accepted). Without a choice the columns named like time, SCL and SDA are
// used, else the first three.
Capture readCsv(const std::string& path, const ReadOptions& options = {});
Capture parseCsv(std::string_view text, const ReadOptions& options = {});

// Whether this build reads sigrok session files.
bool sigrokSupported();

// Sigrok session: SCL and SDA are the channels named so (or a usual form of the names), else
// the first two logic channels. Logic and analog channels are both read.
Capture readSigrok(const std::string& path, const ReadOptions& options = {});

// Like readSigrok, but a logic session's samples go to `onChunk` in pieces of at most
// kSigrokPiece bytes as they are inflated (whole samples are not promised at piece ends), and
// the returned capture's `samples` stay empty; `layout` carries the unit size, channel bits
// and rate. Analog sessions are read whole.
inline constexpr std::size_t kSigrokPiece = 256 * 1024;
using ChunkSink = std::function<void(const Capture& layout, std::span<const std::uint8_t> samples)>;
Capture streamSigrok(const std::string& path, const ReadOptions& options, const ChunkSink& onChunk);

// VCD: SCL and SDA are the wires named so (or a usual form of the names), else the first two
// one-bit wires.
Capture readVcd(const std::string& path, const ReadOptions& options = {});
Capture parseVcd(std::string_view text, const ReadOptions& options = {});

} // namespace Korvel::Capture
