// korvel-decode's entry points that hand results over as they are found, in time order, and
// the summaries and verdicts that go with them. Every entry point catches everything.
#include "korvel/decode.h"

#include "bus/bus_decoder.h"
#include "bus/line_stream.h"
#include "bus/whole_samples.h"
#include "capture/capture.h"
#include "capture/capture_lines.h"
#include "capture/input.h"
#include "capture/sigrok_session.h"
#include "capture/text_readers.h"
#include "decode_api/capture_info.h"
#include "decode_api/entry_guard.h"
#include "decode_api/parallel_chunks.h"
#include "decode_api/result_handle.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bus = Korvel::Bus;
namespace cap = Korvel::Capture;
using namespace Korvel::DecodeApi;

// Drives the bus decoder over a file, packed logic or analog arrays, and hands what it finds
// either to a callback as events or to a collector that builds a whole result. A decoding entry
// point checks its arguments, makes one Run inside guarded, announces the capture, sends the
// samples down the path for their kind and publishes last. The Run carries what those paths share:
// the settings, the chosen sink, and the summary that done() must store before result() reads it.
// The remaining functions replay, summarise or judge a finished result.
korvel_decode_segment segmentInfo(const bus::Segment& s, std::size_t byteCount) {
    korvel_decode_segment out{};
    out.start_time = s.startTime;
    out.end_time = s.endTime;
    out.repeated_start = s.repeatedStart ? 1 : 0;
    out.end = static_cast<int>(s.end);
    out.has_address = s.hasAddress ? 1 : 0;
    out.ten_bit = s.tenBit ? 1 : 0;
    out.read = s.read ? 1 : 0;
    out.address = s.address;
    out.address_bytes = s.addressBytes;
    out.trailing_bits = s.trailingBits;
    out.byte_count = byteCount;
    return out;
}

// Turns what the decoder finds into events for the caller's callback.
class CallbackSink final : public bus::DecodeSink {
public:
    CallbackSink(korvel_decode_event_fn onEvent, void* context)
        : onEvent_(onEvent), context_(context) {}

    // `c`, when the samples came from a file, names the channels taken and why.
    void capture(const korvel_decode_capture_info& info, const cap::Capture* c) {
        korvel_decode_event e{};
        e.type = KORVEL_DECODE_EVENT_CAPTURE;
        // A capture event belongs to no segment, and 0 would name the first one.
        e.segment = -1;
        e.capture = info;
        if (c != nullptr) {
            Korvel::DecodeApi::describeSource(*c, e.source);
        } else {
            // Samples handed over in memory have no source channels. Left zeroed, these fields
            // would read as channel index 0.
            e.source.scl_index = -1;
            e.source.sda_index = -1;
            e.source.time_index = -1;
        }
        deliver(e);
    }

    void segmentStarted(const bus::Segment& segment, std::size_t index) override {
        korvel_decode_event e{};
        e.type = KORVEL_DECODE_EVENT_SEGMENT_START;
        e.time = segment.startTime;
        e.segment = static_cast<int64_t>(index);
        e.segment_info = segmentInfo(segment, 0);
        deliver(e);
    }
    void byteDecoded(const bus::Segment& segment, std::size_t index, std::size_t byteIndex,
                     const bus::DecodedByte& b) override {
        // The most frequent event: one struct kept for it, whose other parts stay zero, and
        // only its own fields written.
        korvel_decode_event& e = byteEvent_;
        e.type = KORVEL_DECODE_EVENT_BYTE;
        e.time = b.time;
        e.segment = static_cast<int64_t>(index);
        e.byte_index = byteIndex;
        // The count includes the byte being reported, so the event for byte index 0 already says
        // 1.
        e.segment_info = segmentInfo(segment, byteIndex + 1);
        e.byte = korvel_decode_byte{b.time, b.ackTime, 0.0, b.value, b.ack ? 1 : 0};
        deliver(e);
    }
    void segmentEnded(const bus::Segment& segment, std::size_t index,
                      std::size_t byteCount) override {
        korvel_decode_event e{};
        e.type = KORVEL_DECODE_EVENT_SEGMENT_END;
        e.time = segment.endTime;
        e.segment = static_cast<int64_t>(index);
        e.segment_info = segmentInfo(segment, byteCount);
        deliver(e);
    }
    void busError(const bus::BusError& error, std::ptrdiff_t segment) override {
        korvel_decode_event e{};
        e.type = KORVEL_DECODE_EVENT_BUS_ERROR;
        e.time = error.time;
        e.segment = segment;
        e.bus_error = korvel_decode_bus_error{error.time, static_cast<int>(error.kind), error.bits};
        deliver(e);
    }
    void violation(const bus::Violation& v, std::ptrdiff_t segment) override {
        korvel_decode_event e{};
        e.type = KORVEL_DECODE_EVENT_VIOLATION;
        e.time = v.time;
        e.segment = segment;
        e.violation.parameter = static_cast<int>(v.parameter);
        e.violation.modes = v.modes;
        e.violation.time = v.time;
        e.violation.measured = v.measured;
        // The limit of each mode is copied, not just of those flagged in modes, so the receiver
        // can compare the measured value with any of them.
        for (std::size_t mode = 0; mode < bus::kBusModeCount; ++mode) {
            e.violation.limit[mode] = v.limit(static_cast<bus::BusMode>(mode));
        }
        deliver(e);
    }

private:
    // A nonzero return from the callback unwinds the decoder by exception, so no later event is
    // sent. The exception must stay inside guarded, which turns it into KORVEL_DECODE_STOPPED.
    void deliver(const korvel_decode_event& e) {
        if (onEvent_(context_, &e) != 0) {
            throw StoppedByCallback{};
        }
    }

    korvel_decode_event_fn onEvent_;
    void* context_;
    korvel_decode_event byteEvent_{};
};

// Starts from the defaults and lays the caller's bytes over them, so a null pointer or a size too
// small to hold even the size field leaves the defaults untouched.
korvel_decode_settings settingsOf(const korvel_decode_settings* given) {
    korvel_decode_settings s;
    korvel_decode_settings_init(&s);
    if (given == nullptr) {
        return s;
    }
    // Kept apart because the copy below may overwrite part of a field when the caller's struct
    // ends inside it.
    const korvel_decode_settings defaults = s;
    // A caller built against an older, shorter struct passes its own size: take what it has.
    const std::size_t n = std::min(given->size, sizeof s);
    if (n >= sizeof(std::size_t)) {
        std::memcpy(&s, given, n);
    }
    // The copy brought in the caller's size, which may be shorter or longer than this struct.
    s.size = sizeof s;
    // The limit counts as given only if the caller's struct reaches its last byte. A struct that
    // ends earlier, or an explicit 0, gets the default.
    if (n < offsetof(korvel_decode_settings, max_memory) + sizeof s.max_memory ||
        s.max_memory == 0) {
        s.max_memory = defaults.max_memory;
    }
    // Unlike max_memory, a zero passed here is kept; the default of 1 applies only when the
    // caller's struct ends before the field does.
    if (n < offsetof(korvel_decode_settings, threads) + sizeof s.threads) {
        s.threads = defaults.threads;
    }
    return s;
}

// One decode: where its results go and what it measures.
class Run {
public:
    // Whether a callback was given fixes the mode for the whole run: sink(), capture() and
    // result() all branch on callback_. Without one, the decoder options other than timing keep
    // their own defaults.
    Run(const korvel_decode_settings* settings, korvel_decode_event_fn onEvent, void* context)
        : settings_(settingsOf(settings)) {
        options_.timing = settings_.timing != 0;
        if (onEvent != nullptr) {
            callback_.emplace(onEvent, context);
            // A violation is found at the end of the interval it measures: hold results back
            // until nothing earlier can come. The stretch figures need the whole capture.
            options_.timeOrdered = options_.timing;
            options_.stretches = false;
        }
    }

    bus::DecodeSink& sink() {
        if (callback_) {
            return *callback_;
        }
        return collector_;
    }
    const bus::DecodeOptions& options() const { return options_; }
    double glitchWidth() const { return settings_.glitch_width; }
    std::uint64_t maxMemory() const { return settings_.max_memory; }
    // Caps the caller's request: 200 becomes 64, while 8 stays 8.
    unsigned threads() const { return std::min(settings_.threads, 64U); }
    double busVoltage() const { return settings_.bus_voltage; }

    // Must run before the decode starts so that the capture event is the first one a callback
    // sees. For samples in memory the pointer is null, and the result then has no layout.
    void capture(const cap::Capture* c, const korvel_decode_capture_info& info) {
        if (c != nullptr) {
            layout_ = cap::layoutOf(*c);
        }
        if (callback_) {
            callback_->capture(info, c);
        }
    }

    // Packed logic in memory or from a file.
    void logic(std::span<const std::uint8_t> bytes, unsigned unitSize, unsigned sclBit,
               unsigned sdaBit, double sampleRate) {
        // The glitch filter works on line changes, so the samples are first turned into a trace
        // and filtered. Without a filter the packed bytes go straight to the logic decoder and no
        // trace is built.
        if (glitchWidth() > 0) {
            bus::LineTrace trace = bus::linesFromLogic(bytes, unitSize, sclBit, sdaBit, sampleRate);
            bus::removeGlitches(trace, glitchWidth());
            // Bytes become samples here: 4096 bytes of 2-byte units are 2048 samples. The lower
            // bound of 1 keeps the division defined for a unit size of 0.
            lines(trace, bytes.size() / std::max(unitSize, 1U));
            return;
        }
        bus::LogicDecoder decoder(unitSize, sclBit, sdaBit, sampleRate, sink(), options_);
        decoder.feed(bytes);
        decoder.finish();
        done(decoder.summary(), decoder.sampleCount());
    }

    // Decodes a trace as it stands. Glitch removal has to happen before this call, and the sample
    // count is passed along because the trace holds changes rather than samples.
    void lines(const bus::LineTrace& trace, std::uint64_t samples) {
        done(bus::decode(trace, sink(), options_), samples);
    }

    // Each decode path ends here. If it were skipped, result() would report a default summary and
    // zero samples.
    void done(const bus::DecodeSummary& summary, std::uint64_t samples) {
        summary_ = summary;
        samples_ = samples;
    }

    // Call it once, after done(): it finishes the collector and gives up ownership of the new
    // object. The unique_ptr frees the object if building the result or its text throws.
    korvel_decode_result* result() {
        auto out = std::make_unique<korvel_decode_result>();
        out->timing = options_.timing;
        out->sampleCount = samples_;
        out->counts = summary_;
        out->layout = layout_;
        // With a callback the segments went out as events and the collector stayed empty. Only the
        // totals and timing are kept, and summaryOnly tells korvel_decode_get_summary to take its
        // counts from the summary instead of from the lists.
        if (callback_) {
            out->summaryOnly = true;
            out->result.timing = summary_.timing;
            out->result.startCount = summary_.startCount;
            out->result.stopCount = summary_.stopCount;
        } else {
            out->result = collector_.finish(summary_);
            out->text = bus::packetText(out->result);
        }
        return out.release();
    }

private:
    korvel_decode_settings settings_;
    bus::DecodeOptions options_;
    std::optional<CallbackSink> callback_;
    bus::ResultCollector collector_;
    bus::DecodeSummary summary_;
    std::uint64_t samples_ = 0;
    std::optional<cap::Capture> layout_; // what was read, for a file
};

// A capture read whole, decoded by its kind.
void decodeHeld(Run& run, const cap::Capture& c) {
    // The capture is announced before anything is decoded, so its event precedes the first
    // segment.
    run.capture(&c, Korvel::DecodeApi::captureInfo(c));
    if (c.kind == cap::CaptureKind::Logic) {
        run.logic(c.samples, c.unitSize, c.sclBit, c.sdaBit, c.sampleRate);
        return;
    }
    cap::LineOptions options;
    options.analog.busVoltage = run.busVoltage();
    options.glitchWidth = run.glitchWidth();
    // The glitch width went into the line options above, so the trace arrives already filtered and
    // run.lines() adds no filter of its own.
    run.lines(cap::linesFromCapture(c, options), c.sampleCount());
}

// What a CSV streamed needs before its decode: the count, times and finest spacing that
// linesFromAnalog finds over the whole capture, and the bus voltage when none is given.
class CsvSurvey final : public cap::SampleSink {
public:
    void layout(const cap::Capture& c) override { layout_ = cap::layoutOf(c); }
    void row(double time, double scl, double sda) override {
        if (count_ == 0) {
            first_ = time;
        } else {
            // Equal or backward times do not count towards the spacing, which therefore stays
            // above zero. Times 0, 2, 2, 5 give steps 2, 0 and 3, so finest_ ends at 2.
            const double dt = time - last_;
            if (dt > 0 && dt < finest_) {
                finest_ = dt;
            }
            // Repeated times still count as ordered. Once a time goes back the flag stays false
            // for the rest of the survey.
            ordered_ = ordered_ && time >= last_;
        }
        last_ = time;
        ++count_;
        if (estimator_) {
            estimator_->add(scl, sda);
        }
    }
    void initialLines(std::uint8_t) override {}
    void change(std::uint64_t, std::uint8_t) override {}

    // Prepares a second pass over the same rows. Resetting count_ makes the next row count as the
    // first again, so last_ from the earlier pass is not taken for its predecessor, and lets the
    // caller compare both row counts.
    void estimateOver(std::uint64_t count) {
        estimator_.emplace(count);
        count_ = 0;
    }

    cap::Capture layout_;
    std::uint64_t count_ = 0;
    double first_ = 0.0;
    double last_ = 0.0;
    // Stays infinite when no time was later than the one before it, as with fewer than two rows;
    // decodeCsvStreamed turns that into 0.
    double finest_ = std::numeric_limits<double>::infinity();
    bool ordered_ = true; // times never go back
    std::optional<bus::BusVoltageEstimator> estimator_;
};

// Rows of a CSV to line changes to the decoder, as linesFromAnalog and removeGlitches make
// them from the whole capture.
class CsvLines final : public cap::SampleSink {
public:
    CsvLines(double bus, const bus::AnalogOptions& options, bus::ChangeDecoder& decoder)
        : levels_(bus, options), decoder_(decoder) {}
    void layout(const cap::Capture&) override {}
    void row(double time, double scl, double sda) override {
        // The first row only sets the starting levels. The decoder needs them through begin()
        // before it can be fed a change.
        if (count_ == 0) {
            decoder_.begin(levels_.start(scl, sda));
        } else {
            bool changed = false;
            const std::uint8_t lines = levels_.step(scl, sda, changed);
            if (changed) {
                // count_ is still the index of this row because it is incremented only at the end,
                // so a change on the third row carries sample 2.
                decoder_.feed(bus::LineChange{time, count_, lines});
            }
        }
        last_ = time;
        ++count_;
    }
    void initialLines(std::uint8_t) override {}
    void change(std::uint64_t, std::uint8_t) override {}

    std::uint64_t count_ = 0;
    double last_ = 0.0;

private:
    bus::AnalogLevels levels_;
    // Held by reference: the decoder must outlive this object, and the caller finishes it itself
    // with last_.
    bus::ChangeDecoder& decoder_;
};

void readCsvPass(const std::string& path, const cap::ReadOptions& read, cap::SampleSink& sink,
                 std::uint64_t& count) {
    // Opening the file again for each pass starts the reading from its first row.
    const auto input = cap::openTextFile(path);
    cap::withPath(path, [&] { return cap::readCsvText(*input, read, sink, count); });
}

// A CSV read twice (three times to estimate the bus voltage) rather than held: once for what
// the decode needs to know first, once to decode. False when that cannot match the held
// decode: a pipe cannot be read again, and times that go back leave the glitch filter no
// bound on what it holds.
bool decodeCsvStreamed(Run& run, const std::string& path, const cap::ReadOptions& read) {
    if (!cap::isRegularFile(path)) {
        return false;
    }
    CsvSurvey survey;
    std::uint64_t count = 0;
    readCsvPass(path, read, survey, count);
    // This check and the one for a regular file come before run.capture(), so when the caller
    // falls back to the held decode the capture event is still sent just once.
    if (run.glitchWidth() > 0 && !survey.ordered_) {
        return false;
    }
    const std::uint64_t rows = survey.count_;
    const auto changed = [&] {
        return cap::CaptureError(path + ": the file changed while it was read");
    };
    bus::AnalogOptions analog;
    analog.busVoltage = run.busVoltage();
    // This local shares its name with the namespace alias. Names before :: skip variables, so
    // bus::ChangeDecoder below still finds the namespace.
    double bus = analog.busVoltage;
    // Written as a negation so that NaN, like zero or a negative voltage, leads to an estimate.
    if (!(bus > 0)) {
        survey.estimateOver(rows);
        readCsvPass(path, read, survey, count);
        // The estimator was set up for the row count of the first pass, so a different count now
        // means its figure cannot be used.
        if (survey.count_ != rows) {
            throw changed();
        }
        bus = survey.estimator_->estimate();
    }
    korvel_decode_capture_info info = captureInfo(survey.layout_);
    // The survey kept only the layout, so the count and the duration are filled in from what it
    // measured. An empty file gives 0 for both.
    info.sample_count = rows;
    info.duration = survey.last_ - survey.first_;
    run.capture(&survey.layout_, info);
    const double resolution = std::isfinite(survey.finest_) ? survey.finest_ : 0.0;
    bus::ChangeDecoder decoder(resolution, run.glitchWidth(), run.sink(), run.options());
    CsvLines lines(bus, analog, decoder);
    readCsvPass(path, read, lines, count);
    // The capture event already announced this row count and the resolution came from those rows,
    // so a differing count ends the run with an error instead of a result.
    if (lines.count_ != rows) {
        throw changed();
    }
    run.done(decoder.finish(lines.last_), rows);
    return true;
}

// A VCD decoded in one pass as its changes are read.
class VcdLines final : public cap::SampleSink {
public:
    VcdLines(Run& run) : run_(run) {}
    // Has to come before the other calls that use decoder_: the decoder needs the tick length and
    // does not exist until this runs. Dereferencing the empty optional would be undefined.
    void layout(const cap::Capture& c) override {
        tickSeconds_ = c.tickSeconds;
        run_.capture(&c, captureInfo(c));
        decoder_.emplace(c.tickSeconds, run_.glitchWidth(), run_.sink(), run_.options());
    }
    void row(double, double, double) override {}
    void initialLines(std::uint8_t lines) override { decoder_->begin(lines); }
    void change(std::uint64_t tick, std::uint8_t lines) override {
        // Time is worked out from the absolute tick, so rounding does not build up from change to
        // change. With a tick of 1e-9 seconds, tick 2500 becomes 2.5e-6 seconds.
        decoder_->feed(bus::LineChange{static_cast<double>(tick) * tickSeconds_, tick, lines});
    }

    void finish(std::uint64_t endTick, std::uint64_t count) {
        run_.done(decoder_->finish(static_cast<double>(endTick) * tickSeconds_), count);
    }

private:
    Run& run_;
    double tickSeconds_ = 0.0;
    std::optional<bus::ChangeDecoder> decoder_;
};

void decodeVcdStreamed(Run& run, const std::string& path, const cap::ReadOptions& read) {
    VcdLines lines(run);
    std::uint64_t count = 0;
    const auto input = cap::openTextFile(path);
    const cap::Capture end =
        cap::withPath(path, [&] { return cap::readVcdText(*input, read, lines, count); });
    // The end tick is known only once the reader returns, and closing the decoder with it accounts
    // for the time after the last change.
    lines.finish(end.endTick, count);
}

// A sigrok logic session through the glitch filter: each piece's changes found by the fast
// scan, numbered on from the samples before it.
void decodeLogicFiltered(Run& run, const std::string& path, const cap::ReadOptions& read,
                         const cap::SigrokSession& session) {
    const cap::Capture& c = session.layout;
    bus::ChangeDecoder decoder(1.0 / c.sampleRate, run.glitchWidth(), run.sink(), run.options());
    std::vector<std::uint8_t> partial;
    std::uint64_t next = 0; // capture index of the next sample
    std::uint8_t last = 0;
    // Works on whole samples and carries next and last from piece to piece, so it must see the
    // pieces in capture order, one at a time.
    const auto scan = [&](const std::uint8_t* samples, std::size_t n) {
        if (n == 0) {
            return;
        }
        const bus::LineTrace piece = bus::linesFromLogic({samples, n * c.unitSize}, c.unitSize,
                                                         c.sclBit, c.sdaBit, c.sampleRate);
        if (next == 0) {
            // Only the very first samples set the initial levels. The empty-piece check above
            // ensures that next is 0 just this once.
            decoder.begin(piece.initial);
        } else if (piece.initial != last) {
            // A change falling exactly between two pieces shows in neither trace, since each
            // begins with its own initial levels. It is fed here, at the index of the new piece's
            // first sample.
            decoder.feed(
                bus::LineChange{static_cast<double>(next) / c.sampleRate, next, piece.initial});
        }
        last = piece.initial;
        for (const bus::LineChange& change : piece.changes) {
            // Indices in the piece count from its own start. With 1000 samples before it, a change
            // at 24 is sample 1024, and its time is worked out anew from that index.
            const std::uint64_t i = next + change.sample;
            decoder.feed(bus::LineChange{static_cast<double>(i) / c.sampleRate, i, change.lines});
            last = change.lines;
        }
        next += n;
    };
    // partial lives outside the callback so that it lasts from one piece to the next, and scan
    // receives a count of samples, not bytes.
    Korvel::DecodeApi::inflateInOrder(path, read, session, run.threads(),
                                      [&](std::span<const std::uint8_t> bytes) {
                                          bus::feedWholeSamples(bytes, c.unitSize, partial, scan);
                                      });
    // The capture ends at the time of its last sample, not one period later: 1000 samples at 1 MHz
    // end at 999 microseconds. With no samples, next - 1 would wrap around, hence the test.
    const double end = next > 0 ? static_cast<double>(next - 1) / c.sampleRate : 0.0;
    run.done(decoder.finish(end), next);
}

// Only the path's end is lowered, so the extension must be passed in lower case: "A.VCD" matches
// ".vcd". The unsigned char parameter matters because tolower is undefined for negative values
// other than EOF.
bool hasExtension(const std::string& path, std::string_view extension) {
    if (path.size() < extension.size()) {
        return false;
    }
    std::string end = path.substr(path.size() - extension.size());
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return end == extension;
}

bool isSigrokPath(const std::string& path) {
    return hasExtension(path, ".sr");
}

// As readCapture tells the formats.
bool isVcdPath(const std::string& path) {
    return hasExtension(path, ".vcd");
}

// Runs last in an entry point, so a decode that fails or is stopped leaves the caller's pointer at
// the null it was set to. On success the caller owns the object.
void publish(Run& run, korvel_decode_result** result) {
    if (result != nullptr) {
        *result = run.result();
    }
}

} // namespace

extern "C" {

KORVEL_DECODE_API void korvel_decode_settings_init(korvel_decode_settings* settings) {
    if (settings != nullptr) {
        *settings = korvel_decode_settings{sizeof(korvel_decode_settings),   0.0, 0.0, 0,
                                           KORVEL_DECODE_DEFAULT_MAX_MEMORY, 1};
    }
}

KORVEL_DECODE_API int
korvel_decode_file_events(const char* path, const korvel_decode_capture_options* capture_options,
                          const korvel_decode_settings* settings, korvel_decode_event_fn on_event,
                          void* context, korvel_decode_result** result, char* error,
                          size_t error_size) {
    if (result != nullptr) {
        *result = nullptr;
    }
    if (path == nullptr) {
        setError(error, error_size, "no path");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    // The path is converted to a string and the settings are read inside the guard, so a failed
    // allocation there also becomes a code.
    return guarded(error, error_size, [&] {
        Run run(settings, on_event, context);
        const cap::ReadOptions read = readOptions(capture_options, run.maxMemory());
        if (!isSigrokPath(path)) {
            if (isVcdPath(path)) {
                decodeVcdStreamed(run, path, read);
            } else if (!decodeCsvStreamed(run, path, read)) {
                decodeHeld(run, cap::readCapture(path, read));
            }
            publish(run, result);
            return KORVEL_DECODE_OK;
        }
        // A logic session, decoded piece by piece as it is inflated.
        const cap::SigrokSession session(cap::openFileSource(path), read);
        const cap::Capture& layout = session.layout;
        // An analog session has no packed samples to feed piece by piece, so it is read whole and
        // takes the held path.
        if (layout.kind != cap::CaptureKind::Logic) {
            decodeHeld(run, session.read(read, nullptr));
            publish(run, result);
            return KORVEL_DECODE_OK;
        }
        korvel_decode_capture_info info = Korvel::DecodeApi::captureInfo(layout);
        // The event goes out before the pieces are decoded, so it carries zeros for these two. The
        // real sample count reaches the caller through the result.
        info.sample_count = 0;
        info.duration = 0.0;
        run.capture(&layout, info);
        if (run.glitchWidth() > 0) {
            decodeLogicFiltered(run, path, read, session);
            publish(run, result);
            return KORVEL_DECODE_OK;
        }
        bus::LogicDecoder decoder(layout.unitSize, layout.sclBit, layout.sdaBit, layout.sampleRate,
                                  run.sink(), run.options());
        Korvel::DecodeApi::inflateInOrder(
            path, read, session, run.threads(),
            [&](std::span<const std::uint8_t> piece) { decoder.feed(piece); });
        // Must follow the last piece and precede summary(), since it closes the decode.
        decoder.finish();
        run.done(decoder.summary(), decoder.sampleCount());
        publish(run, result);
        return KORVEL_DECODE_OK;
    });
}

KORVEL_DECODE_API int korvel_decode_logic_events(const uint8_t* samples, size_t sample_count,
                                                 unsigned unit_size, unsigned scl_bit,
                                                 unsigned sda_bit, double sample_rate,
                                                 const korvel_decode_settings* settings,
                                                 korvel_decode_event_fn on_event, void* context,
                                                 korvel_decode_result** result, char* error,
                                                 size_t error_size) {
    if (result != nullptr) {
        *result = nullptr;
    }
    // The order matters: a unit size of 0 is refused before it is used as a divisor. That division
    // keeps sample_count * unit_size below from overflowing, and !(sample_rate > 0) also refuses
    // NaN.
    if ((sample_count > 0 && samples == nullptr) || unit_size == 0 || !(sample_rate > 0) ||
        scl_bit >= 8 * unit_size || sda_bit >= 8 * unit_size ||
        sample_count > SIZE_MAX / unit_size) {
        setError(error, error_size,
                 "bad logic arguments: samples, unit size, sample rate or channel bits");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        Run run(settings, on_event, context);
        korvel_decode_capture_info info{};
        info.kind = KORVEL_DECODE_KIND_LOGIC;
        info.sample_count = sample_count;
        info.sample_rate = sample_rate;
        // Measured from the first sample to the last: 1001 samples at 1 kHz last 1 second. The
        // test keeps 0 - 1 from wrapping around.
        info.duration = sample_count > 0 ? static_cast<double>(sample_count - 1) / sample_rate : 0;
        info.channel_count = 8 * unit_size;
        run.capture(nullptr, info);
        run.logic({samples, sample_count * unit_size}, unit_size, scl_bit, sda_bit, sample_rate);
        publish(run, result);
        return KORVEL_DECODE_OK;
    });
}

KORVEL_DECODE_API int korvel_decode_analog_events(const double* times, const double* scl,
                                                  const double* sda, size_t count,
                                                  const korvel_decode_settings* settings,
                                                  korvel_decode_event_fn on_event, void* context,
                                                  korvel_decode_result** result, char* error,
                                                  size_t error_size) {
    if (result != nullptr) {
        *result = nullptr;
    }
    // Null arrays are accepted when count is 0, which decodes an empty capture.
    if (count > 0 && (times == nullptr || scl == nullptr || sda == nullptr)) {
        setError(error, error_size, "missing sample arrays");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        Run run(settings, on_event, context);
        korvel_decode_capture_info info{};
        info.kind = KORVEL_DECODE_KIND_ANALOG;
        info.sample_count = count;
        info.duration = count > 0 ? times[count - 1] - times[0] : 0.0;
        info.channel_count = 2;
        run.capture(nullptr, info);
        bus::AnalogOptions analog;
        analog.busVoltage = run.busVoltage();
        bus::LineTrace trace =
            bus::linesFromAnalog({times, count}, {scl, count}, {sda, count}, analog);
        // Done here because run.lines() does not filter.
        bus::removeGlitches(trace, run.glitchWidth());
        run.lines(trace, count);
        publish(run, result);
        return KORVEL_DECODE_OK;
    });
}

KORVEL_DECODE_API int korvel_decode_result_events(const korvel_decode_result* result,
                                                  korvel_decode_event_fn on_event, void* context) {
    if (result == nullptr || on_event == nullptr) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    // There is no error buffer to fill, so the caller learns of a stop or failure from the code
    // alone.
    return guarded(nullptr, 0, [&] {
        CallbackSink sink(on_event, context);
        bus::replay(result->result, sink);
        return KORVEL_DECODE_OK;
    });
}

KORVEL_DECODE_API int korvel_decode_get_summary(const korvel_decode_result* result,
                                                korvel_decode_summary* summary) {
    if (result == nullptr || summary == nullptr) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    *summary = korvel_decode_summary{};
    summary->sample_count = result->sampleCount;
    summary->timing = result->timing ? 1 : 0;
    const bus::DecodeResult& r = result->result;
    // A result made with a callback has no lists to count, so its totals come from the decoder's
    // summary. Otherwise they are counted from the lists the result holds.
    if (result->summaryOnly) {
        const bus::DecodeSummary& c = result->counts;
        summary->segment_count = c.segmentCount;
        summary->byte_count = c.byteCount;
        summary->bus_error_count = c.errorCount;
        summary->violation_count = c.violationCount;
    } else {
        summary->segment_count = r.segments.size();
        for (const bus::Segment& s : r.segments) {
            summary->byte_count += s.bytes.size();
        }
        summary->bus_error_count = r.errors.size();
        summary->violation_count = r.timing.violations.size();
    }
    // Valid for both kinds, because Run::result() copies these two counts into a summary-only
    // result as well.
    summary->start_count = r.startCount;
    summary->stop_count = r.stopCount;
    return KORVEL_DECODE_OK;
}

KORVEL_DECODE_API int korvel_decode_timing_verdict(const korvel_decode_result* result,
                                                   int parameter, int mode) {
    // A result decoded without timing has nothing to judge and is refused. The range checks also
    // make the enum casts below valid; -1 is the one negative parameter allowed and asks for the
    // verdict on the mode as a whole.
    if (result == nullptr || !result->timing || mode < 0 || mode >= KORVEL_DECODE_MODE_COUNT ||
        parameter < -1 || parameter >= KORVEL_DECODE_T_COUNT) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const auto m = static_cast<bus::BusMode>(mode);
    const bus::Verdict v =
        parameter < 0
            ? bus::verdict(result->result.timing, m)
            : bus::verdict(result->result.timing, static_cast<bus::TimingParameter>(parameter), m);
    switch (v) {
    case bus::Verdict::Meets:
        return KORVEL_DECODE_VERDICT_MEETS;
    case bus::Verdict::Misses:
        return KORVEL_DECODE_VERDICT_MISSES;
    case bus::Verdict::CannotTell:
        return KORVEL_DECODE_VERDICT_CANNOT_TELL;
    case bus::Verdict::NotMeasured:
        return KORVEL_DECODE_VERDICT_NOT_MEASURED;
    }
    // Reached only if the verdict is none of the four named values.
    return KORVEL_DECODE_FAILED;
}

} // extern "C"
