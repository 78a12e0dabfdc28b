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

// What a decode works out besides the segments and bus errors. The timing statistics cost
// more than the decoding itself on a busy bus, so a caller that shows no timing report turns
// them off; the per-byte stretch figures need every byte's low phases until the end (the
// nominal low time is a median over the whole capture), so only a held result has them.
struct DecodeOptions {
    bool timing = true;
    bool stretches = true; // with timing
    // Hand results to the sink in EventOrder (below) rather than as found: with timing, a
    // violation is found at the end of the interval it measures, after later events. At most
    // 65536 results are held back for it (more only when SCL stays high through that many
    // STARTs and STOPs: then the earliest goes first).
    bool timeOrdered = false;
};

// Where a decoder hands over what it finds, in the order it finds it. Segments are numbered
// from 0 in capture order; `segment` passed along holds its start, whether a repeated START
// opened it and the address as far as it is known, and no bytes. A bus error or violation
// names the segment it belongs to (-1 before the first), by the rule of EventOrder below.
class DecodeSink {
public:
    virtual void segmentStarted(const Segment& segment, std::size_t index) = 0;
    virtual void byteDecoded(const Segment& segment, std::size_t index, std::size_t byteIndex,
                             const DecodedByte& byte) = 0;
    // The segment with its end, address and trailing bits; `byteCount` bytes were handed over.
    virtual void segmentEnded(const Segment& segment, std::size_t index, std::size_t byteCount) = 0;
    virtual void busError(const BusError& error, std::ptrdiff_t segment) = 0;
    virtual void violation(const Violation& violation, std::ptrdiff_t segment) = 0;
    // Only with DecodeOptions::stretches, once the capture has ended.
    virtual void byteStretched(const ByteStretch&) {}

protected:
    ~DecodeSink() = default;
};

// The counts and the timing of a decode whose segments, errors and violations went to a sink
// (timing.violations and timing.stretches stay empty; violationsPerMode counts them).
struct DecodeSummary {
    std::size_t segmentCount = 0;
    std::size_t byteCount = 0;
    std::size_t errorCount = 0;
    std::size_t violationCount = 0;
    std::size_t startCount = 0;
    std::size_t stopCount = 0;
    TimingReport timing;
};

// A sink that keeps everything: what a held result is built from.
class ResultCollector final : public DecodeSink {
public:
    void segmentStarted(const Segment& segment, std::size_t index) override;
    void byteDecoded(const Segment& segment, std::size_t index, std::size_t byteIndex,
                     const DecodedByte& byte) override;
    void segmentEnded(const Segment& segment, std::size_t index, std::size_t byteCount) override;
    void busError(const BusError& error, std::ptrdiff_t segment) override;
    void violation(const Violation& violation, std::ptrdiff_t segment) override;
    void byteStretched(const ByteStretch& stretch) override;
    // The collected result with the decode's counts and timing.
    DecodeResult finish(const DecodeSummary& summary);

private:
    DecodeResult result_;
};

// Whether a capture shows that a mode's limit is met, missed, or neither: a value is known only
// to within the resolution (one sample), so one whose margin to the limit is smaller than that
// cannot tell. A parameter never measured has no verdict; a mode is judged on the parameters
// that were.
enum class Verdict : std::uint8_t { Meets, Misses, CannotTell, NotMeasured };
Verdict verdict(const TimingReport& timing, TimingParameter parameter, BusMode mode);
// The worst verdict over every parameter.
Verdict verdict(const TimingReport& timing, BusMode mode);

// The order in which results are delivered in time: by time; at equal times by the segment
// an event belongs to; within one segment its START, its bytes, timing violations, bus errors,
// then its end. A bus error belongs to the segment it ends (-1 when it comes before the first
// START); a violation to the last segment that began at or before its time, except that the
// bus free time after a STOP belongs to the segment its START opens.
enum class EventKind : std::uint8_t { SegmentStart, Byte, Violation, BusError, SegmentEnd };

struct EventOrder {
    double time;
    std::ptrdiff_t segment;
    EventKind kind;

    bool operator<(const EventOrder& other) const {
        if (time != other.time) {
            return time < other.time;
        }
        if (segment != other.segment) {
            return segment < other.segment;
        }
        return kind < other.kind;
    }
};

// The segment a violation belongs to, given the start times of the segments in capture order.
std::ptrdiff_t violationSegment(const Violation& violation, std::span<const double> segmentStarts);

// A held result replayed through a sink in the order above, as a streamed decode of the same
// capture delivers it (for captures whose times only grow).
void replay(const DecodeResult& result, DecodeSink& sink);

DecodeResult decode(const LineTrace& trace);
// The same, handed to `sink` as found; returns the counts and the timing.
DecodeSummary decode(const LineTrace& trace, DecodeSink& sink, const DecodeOptions& options);

// Packed logic straight to transactions, without keeping the line changes: the fast path for
// logic-analyser captures (no glitch filter; use linesFromLogic and removeGlitches for one).
DecodeResult decodeLogic(std::span<const std::uint8_t> samples, unsigned unitSize, unsigned sclBit,
                         unsigned sdaBit, double sampleRate);

class BusDecoder;
class LogicBlockDecoder;

// Packed logic that arrives in pieces (the chunks of a sigrok session), decoded as it comes;
// a sample split between two pieces is joined. Pieces need not be kept.
// Without timing, packed logic is decoded a block of samples at a time (LogicBlockDecoder),
// which only looks at the samples where SCL rises or a START or STOP happens; with timing,
// every line change goes through the BusDecoder.
class LogicDecoder {
public:
    LogicDecoder(unsigned unitSize, unsigned sclBit, unsigned sdaBit, double sampleRate);
    // Hands what it finds to `sink` (which must outlive the decoder); finish() then returns an
    // empty result and summary() the counts and timing.
    LogicDecoder(unsigned unitSize, unsigned sclBit, unsigned sdaBit, double sampleRate,
                 DecodeSink& sink, const DecodeOptions& options);
    ~LogicDecoder();
    LogicDecoder(const LogicDecoder&) = delete;
    LogicDecoder& operator=(const LogicDecoder&) = delete;

    void feed(std::span<const std::uint8_t> bytes);
    DecodeResult finish();
    const DecodeSummary& summary() const { return summary_; }
    // Samples fed so far.
    std::uint64_t sampleCount() const { return next_; }

private:
    void scan(const std::uint8_t* samples, std::size_t count);

    unsigned unitSize_;
    unsigned sclBit_;
    unsigned sdaBit_;
    double sampleRate_;
    bool usable_;
    DecodeSink* sink_ = nullptr;
    DecodeOptions options_;
    std::unique_ptr<BusDecoder> decoder_;     // from the first sample on, with timing
    std::unique_ptr<LogicBlockDecoder> fast_; // from the first sample on, without
    std::uint8_t last_ = 0;                   // the scan's level of the last sample
    std::uint64_t next_ = 0;                  // capture index of the next sample
    std::vector<std::uint8_t> partial_;
    DecodeSummary summary_;
};

// The decoder fed one line change at a time, for input that arrives in pieces.
class BusDecoder {
public:
    BusDecoder(std::uint8_t initialLines, double resolution);
    // Hands what it finds to `sink`; finish() then returns an empty result.
    BusDecoder(std::uint8_t initialLines, double resolution, DecodeSink& sink,
               const DecodeOptions& options);
    ~BusDecoder();
    BusDecoder(const BusDecoder&) = delete;
    BusDecoder& operator=(const BusDecoder&) = delete;

    // The levels of both lines from `time` on; call only when one of them changed.
    void feed(double time, std::uint8_t lines);
    // Line changes of logic sampled at `sampleRate`, many per call: the same as
    // feed(samples[k] / sampleRate, lines[k]) for each k below `count`.
    void feedSamples(const std::uint64_t* samples, const std::uint8_t* lines, std::size_t count,
                     double sampleRate);
    DecodeResult finish(double endTime);
    // With a sink: the counts and the timing, once finish() has run.
    const DecodeSummary& summary() const;
    // No event found after this point can lie earlier in time (only ever grows for captures
    // whose times grow); what a sink holds back for time order up to it can go.
    double horizon() const;

private:
    class State;
    struct Held;
    std::unique_ptr<Held> held_; // without a sink of the caller's
    std::unique_ptr<State> state_;
};

// The packed-logic decoder for one-byte and wider samples without timing: 64 samples are
// turned into bit masks of SCL high, SDA high and their changes, and only the rising SCL edges
// and the START and STOP conditions among them are visited. Finds exactly what BusDecoder
// finds in the same samples (segments, bytes, bus errors, counts), in the same order.
class LogicBlockDecoder {
public:
    LogicBlockDecoder(std::uint8_t initialLines, double sampleRate, DecodeSink& sink);
    ~LogicBlockDecoder();
    LogicBlockDecoder(const LogicBlockDecoder&) = delete;
    LogicBlockDecoder& operator=(const LogicBlockDecoder&) = delete;

    // `count` samples whose first has capture index `first` (the first call starts at 1: the
    // sample at 0 gave the initial lines).
    void feed(const std::uint8_t* samples, std::size_t count, std::uint64_t first,
              unsigned unitSize, unsigned sclBit, unsigned sdaBit);
    DecodeSummary finish(double endTime);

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
