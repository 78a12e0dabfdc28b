// I2C bus decoder: turns the two bus lines into the transactions that crossed the bus, with
// bus errors and a timing report. Pure computation on caller-owned samples; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Korvel::Bus {

inline constexpr std::uint8_t kSclBit = 1; // bit of LineChange::lines that holds SCL
inline constexpr std::uint8_t kSdaBit = 2; // bit of LineChange::lines that holds SDA

// The levels of both lines from `sample` on; one entry per sample at which a line changed.
struct LineChange {
    double time;
    std::uint64_t sample;
    std::uint8_t lines;
};

// A capture reduced to its line changes. `initial` holds the levels at the first sample.
struct LineTrace {
    std::uint8_t initial = kSclBit | kSdaBit;
    std::vector<LineChange> changes;
    double startTime = 0.0;
    double endTime = 0.0;
    // Uncertainty of every measured time: one sample period, or the finest sample spacing.
    double resolution = 0.0;
};

struct AnalogOptions {
    // Bus voltage; 0 finds it from the samples.
    double busVoltage = 0.0;
    // Low below this fraction of the bus voltage, high above `highFraction`.
    double lowFraction = 0.3;
    double highFraction = 0.7;
};

// Analog samples to line changes, with hysteresis so that slow edges and ringing cross once.
LineTrace linesFromAnalog(std::span<const double> times, std::span<const double> scl,
                          std::span<const double> sda, const AnalogOptions& options = {});

// The bus voltage that `linesFromAnalog` uses when none is given.
double estimateBusVoltage(std::span<const double> scl, std::span<const double> sda);

// Packed logic samples (`unitSize` bytes per sample, bit k of the sample = channel k) to line
// changes. Only the samples where SCL or SDA changes cost more than a few instructions.
LineTrace linesFromLogic(std::span<const std::uint8_t> samples, unsigned unitSize, unsigned sclBit,
                         unsigned sdaBit, double sampleRate);

// Pulses of either line shorter than `minWidth` (in the unit of the times) are removed.
void removeGlitches(LineTrace& trace, double minWidth);

enum class SegmentEnd : std::uint8_t {
    Stop,          // closed by a STOP condition
    RepeatedStart, // closed by a repeated START, which opens the next segment
    CaptureEnd,    // the capture ended inside it
};

struct DecodedByte {
    double time;    // SCL rising edge of the first bit
    double ackTime; // SCL rising edge of the acknowledge bit
    std::uint8_t value;
    bool ack; // SDA low at the ninth clock
    // SCL low time beyond the nominal low time, at the byte's longest low phase (0 when none).
    double stretch = 0.0;
};

// From a START or repeated START to the next START, STOP or the end of the capture. The first
// byte (two for a 10-bit write) is the address; `bytes` holds address bytes and data alike.
struct Segment {
    double startTime;
    double endTime; // time of the STOP or repeated START that closed it; capture end otherwise
    bool repeatedStart;
    SegmentEnd end;
    bool tenBit = false;
    bool read = false;
    bool hasAddress = false; // false when no whole byte followed the START
    std::uint16_t address = 0;
    std::uint8_t addressBytes = 0;
    // Clock pulses after the last whole byte, not counting the one that holds the closing
    // START or STOP.
    std::uint8_t trailingBits = 0;
    std::vector<DecodedByte> bytes;
};

enum class BusErrorKind : std::uint8_t {
    // A START or STOP after 1 to 7 clock pulses of a byte (besides the pulse it sits in); the
    // bits of those pulses are dropped.
    StartInsideByte,
    StopInsideByte,
    CaptureBeganInsideTransaction, // clock pulses or a STOP before the first START
    CaptureEndedInsideTransaction, // no STOP after the last START
};

struct BusError {
    double time;
    BusErrorKind kind;
    std::uint8_t bits; // bits dropped (inside-byte errors) or pulses ignored (capture began)
};

enum class BusMode : std::uint8_t { Standard, Fast, FastPlus };
inline constexpr std::size_t kBusModeCount = 3;

enum class TimingParameter : std::uint8_t {
    SclFrequency, // Hz, from one SCL rising edge to the next inside a byte
    LowPeriod,    // tLOW
    HighPeriod,   // tHIGH
    StartHold,    // tHD;STA, START or repeated START to the next SCL falling edge
    StartSetup,   // tSU;STA, SCL rising edge to a repeated START
    DataSetup,    // tSU;DAT, SDA change to the SCL rising edge that samples it
    DataHold,     // tHD;DAT, SCL falling edge to the next SDA change
    StopSetup,    // tSU;STO, SCL rising edge to the STOP
    BusFree,      // tBUF, STOP to the next START
};
inline constexpr std::size_t kTimingParameterCount = 9;

// Limit of `parameter` in `mode`: the maximum for SclFrequency, the minimum for the others.
double timingLimit(TimingParameter parameter, BusMode mode);
const char* timingParameterName(TimingParameter parameter);
const char* busModeName(BusMode mode);

struct Measurement {
    std::size_t count = 0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double worstTime = 0.0; // where the smallest duration (or highest frequency) was measured
};

// One measured value that misses the limit of one or more modes; busy captures hold millions
// of values, so one record serves all the modes it misses.
struct Violation {
    double time; // start of the measured interval
    double measured;
    TimingParameter parameter;
    std::uint8_t modes; // bit m set: misses the limit of BusMode m

    bool misses(BusMode mode) const { return (modes >> static_cast<unsigned>(mode)) & 1U; }
    double limit(BusMode mode) const;
};

struct ByteStretch {
    double time; // SCL rising edge of the byte's first bit
    double duration;
    std::size_t segment;
    std::size_t byte;
};

struct TimingReport {
    std::array<Measurement, kTimingParameterCount> measurements{};
    double sclFrequency = 0.0; // from the median clock period inside bytes
    double nominalLow = 0.0;   // median tLOW inside bytes, the base of the stretch figures
    double resolution = 0.0;
    // A value is a violation only when it misses its limit by more than `resolution`, so that
    // sampling alone never produces one. In the order found, that is by the end of the
    // measured interval.
    std::vector<Violation> violations;
    std::array<std::size_t, kBusModeCount> violationsPerMode{};
    std::array<bool, kBusModeCount> compliant{};
    std::vector<ByteStretch> stretches; // bytes whose clock was stretched, in time order
};

struct DecodeResult {
    std::vector<Segment> segments;
    std::vector<BusError> errors;
    std::size_t startCount = 0;
    std::size_t stopCount = 0;
    TimingReport timing;
};

DecodeResult decode(const LineTrace& trace);

// Packed logic straight to transactions, without keeping the line changes: the fast path for
// logic-analyser captures (no glitch filter; use linesFromLogic and removeGlitches for one).
DecodeResult decodeLogic(std::span<const std::uint8_t> samples, unsigned unitSize, unsigned sclBit,
                         unsigned sdaBit, double sampleRate);

class BusDecoder;

// Packed logic that arrives in pieces (the chunks of a sigrok session), decoded as it comes;
// a sample split between two pieces is joined. Pieces need not be kept.
class LogicDecoder {
public:
    LogicDecoder(unsigned unitSize, unsigned sclBit, unsigned sdaBit, double sampleRate);
    ~LogicDecoder();
    LogicDecoder(const LogicDecoder&) = delete;
    LogicDecoder& operator=(const LogicDecoder&) = delete;

    void feed(std::span<const std::uint8_t> bytes);
    DecodeResult finish();

private:
    void scan(const std::uint8_t* samples, std::size_t count);

    unsigned unitSize_;
    unsigned sclBit_;
    unsigned sdaBit_;
    double sampleRate_;
    bool usable_;
    std::unique_ptr<BusDecoder> decoder_; // from the first sample on
    std::uint8_t last_ = 0;               // the scan's level of the last sample
    std::uint64_t next_ = 0;              // capture index of the next sample
    std::vector<std::uint8_t> partial_;
};

// The decoder fed one line change at a time, for input that arrives in pieces.
class BusDecoder {
public:
    BusDecoder(std::uint8_t initialLines, double resolution);
    ~BusDecoder();
    BusDecoder(const BusDecoder&) = delete;
    BusDecoder& operator=(const BusDecoder&) = delete;

    // The levels of both lines from `time` on; call only when one of them changed.
    void feed(double time, std::uint8_t lines);
    DecodeResult finish(double endTime);

private:
    class State;
    std::unique_ptr<State> state_;
};

// Bytes as text: one packet per STOP (repeated STARTs stay inside it), bytes separated by a
// space, each as two lowercase hex digits, a space and the acknowledge bit ("0" ACK, "1" NACK).
// A STOP that closes a segment without a byte does not end the packet, and bytes after the
// last STOP are left out, as common decoders print it; the segments keep both.
std::string packetText(const DecodeResult& result);

} // namespace Korvel::Bus
