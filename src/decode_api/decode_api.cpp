// The C interface of korvel-decode. Every entry point catches everything: no exception may
// cross into a C, ctypes or CLI caller.
#include "korvel/decode.h"

#include "bus/bus_decoder.h"
#include "capture/capture.h"
#include "capture/capture_lines.h"
#include "capture/text_util.h"
#include "decode_api/capture_info.h"
#include "decode_api/entry_guard.h"
#include "decode_api/result_handle.h"

#if KORVEL_DECODE_WITH_EXPORTED_CHAIN
#include "waveform/waveform.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The opaque handle behind korvel_decode_open. Channel names and source descriptions given to the
// caller point into this object, so they end with korvel_decode_capture_free.
struct korvel_decode_capture {
    Korvel::Capture::Capture capture;
};

namespace {

namespace bus = Korvel::Bus;
namespace cap = Korvel::Capture;
using namespace Korvel::DecodeApi;

// The last step of every decode here: builds the result handle and passes its ownership to the
// caller. The packet text is rendered now, so later text queries only copy it. The caller's
// pointer is set after everything that can throw, and until then the unique_ptr frees a half-built
// handle. `layout` is given only when the samples came from a capture, and it is what
// korvel_decode_result_get_source describes.
int publish(bus::DecodeResult decoded, korvel_decode_result** result,
            std::optional<cap::Capture> layout = std::nullopt) {
    auto out = std::make_unique<korvel_decode_result>();
    out->result = std::move(decoded);
    out->text = bus::packetText(out->result);
    out->layout = std::move(layout);
    *result = out.release();
    return KORVEL_DECODE_OK;
}

// Analog leaves the switch and shares the final return with any value outside the enumeration, so
// the function always yields one of the three codes.
int kindCode(cap::CaptureKind kind) {
    switch (kind) {
    case cap::CaptureKind::Analog:
        break;
    case cap::CaptureKind::Logic:
        return KORVEL_DECODE_KIND_LOGIC;
    case cap::CaptureKind::Changes:
        return KORVEL_DECODE_KIND_CHANGES;
    }
    return KORVEL_DECODE_KIND_ANALOG;
}

// The path for line traces. Glitches have to go before bus::decode runs, because the decoder sees
// only what is left in the trace. The trace is taken by value, so the filtering changes this
// function's copy. Null options mean no filtering.
int publish(bus::LineTrace trace, const korvel_decode_options* options,
            korvel_decode_result** result) {
    if (options != nullptr) {
        bus::removeGlitches(trace, options->glitch_width);
    }
    return publish(bus::decode(trace), result);
}

#if KORVEL_DECODE_WITH_EXPORTED_CHAIN
namespace wf = Korvel::Waveform;
#endif

// The exported chain on these samples, as I2C_GetPacket_Direct runs it: its text length, and
// the text itself into `buffer` when one is given (cut to `size`, terminated).
int64_t exportedText(const double* times, const double* scl, const double* sda, int32_t count,
                     char* buffer, std::size_t size) {
#if KORVEL_DECODE_WITH_EXPORTED_CHAIN
    // Terminated before anything can fail, so the buffer holds an empty string on every error
    // return, and also when the chain ends without reaching the packet step.
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    // A negative count must be turned away here: cast to size_t below it would ask for enormous
    // arrays. Null arrays are accepted only with a count of 0.
    if (count < 0 || (count > 0 && (times == nullptr || scl == nullptr || sda == nullptr))) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    try {
        // Direct extraction itself, with packet decoding replaced by the text's exact length
        // (and the text, at that length, when it is asked for). Its caller's arrays: START and
        // STOP arrays of sampleCount entries, zero-filled; edges, at most sampleCount / 2.
        const auto n = static_cast<std::size_t>(count);
        // Never shorter than one element, so data() has room for an entry even for 0 or 1 samples.
        // For 5 samples there is room for 2 edges and for 5 STARTs and 5 STOPs.
        std::vector<double> edgeTimes(std::max<std::size_t>(n / 2, 1));
        std::vector<double> startTimes(std::max<std::size_t>(n, 1), 0.0);
        std::vector<double> stopTimes(std::max<std::size_t>(n, 1), 0.0);
        // `length` and `failed` carry the outcome out of the packet step, which captures them by
        // reference. If that step is never called they stay at 0 and false, and the result is an
        // empty text of length 0.
        std::size_t length = 0;
        bool failed = false;
        const auto getEdges = [](const double* t, const double* c, const double* d, std::int32_t k,
                                 double* starts, double* stops, double* edges, double* levels,
                                 std::int32_t* edgeCount) {
            return wf::getEdges(t, c, d, k, starts, stops, edges, levels, edgeCount);
        };
        const auto toBits = [](double* edges, const double* starts, const double* levels,
                               const std::int32_t* edgeCount, std::int32_t startCount,
                               double threshold, std::int32_t* bits) {
            return wf::convertYdataToBinary(edges, starts, levels, edgeCount, startCount, threshold,
                                            bits);
        };
        // Stands in for the chain's packet step. It measures the text first, then renders it into
        // a vector of exactly that length, so the caller's buffer size never limits what
        // getPackets writes. The unnamed char* is the chain's own text buffer, which is ignored
        // here and passed as null below.
        const auto packets = [&](const double* starts, std::int32_t startCount, const double* stops,
                                 std::int32_t stopCount, const double* edges,
                                 const std::int32_t* bits, std::int32_t edgeCount, char*,
                                 double* windowStarts) {
            length = wf::packetTextLength(starts, startCount, stops, stopCount, edges, edgeCount);
            // Only the length was asked for, so the text is not rendered; 1 is the same success
            // value that the full path returns.
            if (buffer == nullptr || size == 0) {
                return 1;
            }
            // One more than the length, for the terminator.
            std::vector<char> text(length + 1, '\0');
            const auto toHex = [](const std::int32_t* b, std::int32_t k) {
                return wf::convertBinaryToHex(b, k);
            };
            if (wf::getPackets(starts, startCount, stops, stopCount, edges, bits, edgeCount,
                               text.data(), windowStarts, toHex) != 1) {
                failed = true;
                return 0;
            }
            // Keeps one byte for the terminator: with size 10 and a text of 25 characters, 9 are
            // copied, buffer[9] ends the string and the function still returns 25. `size` is at
            // least 1 here, so the subtraction cannot wrap.
            const std::size_t copied = std::min(size - 1, length);
            std::memcpy(buffer, text.data(), copied);
            buffer[copied] = '\0';
            return 1;
        };
        const wf::DirectSteps steps{getEdges, toBits, packets};
        std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
        // The return value is not used: a rendering failure arrives through `failed`, and the
        // length through the capture of the packet step. The null is the text buffer that this
        // packet step does not touch.
        wf::getPacketDirect(times, scl, sda, count, edgeTimes.data(), &edgeCount, startTimes.data(),
                            &startCount, stopTimes.data(), &stopCount, nullptr, steps);
        if (failed) {
            return KORVEL_DECODE_FAILED;
        }
        // The full length without the terminator, even when the buffer received less, so a caller
        // can detect a cut by comparing it with the buffer's size.
        return static_cast<int64_t>(length);
    } catch (const std::bad_alloc&) {
        return KORVEL_DECODE_NO_MEMORY;
    } catch (...) {
        return KORVEL_DECODE_FAILED;
    }
#else
    (void)times;
    (void)scl;
    (void)sda;
    (void)count;
    // Without the exported chain the buffer is still terminated, so a caller that prints it before
    // looking at the return code reads an empty string.
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    return KORVEL_DECODE_FAILED;
#endif
}

} // namespace

extern "C" {

// Gives each name its null and each index its -1. Callers should start from this and not from
// zeroed memory, because an index of 0 is not the same value as the -1 set here.
KORVEL_DECODE_API void korvel_decode_capture_options_init(korvel_decode_capture_options* options) {
    if (options != nullptr) {
        *options = korvel_decode_capture_options{nullptr, -1, nullptr, -1, nullptr, -1};
    }
}

KORVEL_DECODE_API int korvel_decode_open(const char* path,
                                         const korvel_decode_capture_options* options,
                                         korvel_decode_capture** capture, char* error,
                                         size_t error_size) {
    return korvel_decode_open_limited(path, options, KORVEL_DECODE_DEFAULT_MAX_MEMORY, capture,
                                      error, error_size);
}

KORVEL_DECODE_API int korvel_decode_open_limited(const char* path,
                                                 const korvel_decode_capture_options* options,
                                                 uint64_t max_memory,
                                                 korvel_decode_capture** capture, char* error,
                                                 size_t error_size) {
    // Cleared before the arguments are checked, so after any failure the caller holds null and not
    // a stale handle, and may pass it to korvel_decode_capture_free.
    if (capture != nullptr) {
        *capture = nullptr;
    }
    if (path == nullptr || capture == nullptr) {
        setError(error, error_size, "no path or no place for the capture");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        // The handle stays owned here while the file is read. If readCapture throws, it is
        // destroyed and the caller's pointer remains null; only a complete capture is released to
        // the caller.
        auto out = std::make_unique<korvel_decode_capture>();
        out->capture = cap::readCapture(path, readOptions(options, max_memory));
        *capture = out.release();
        return KORVEL_DECODE_OK;
    });
}

// Reports how large a capture is without handing out a handle, so there is nothing to free
// afterwards. The struct is zeroed first and filled only once measureCapture has returned, so a
// failed measurement leaves zeros and not a partial answer.
KORVEL_DECODE_API int korvel_decode_measure(const char* path,
                                            const korvel_decode_capture_options* options,
                                            korvel_decode_capture_size* size, char* error,
                                            size_t error_size) {
    if (size != nullptr) {
        *size = korvel_decode_capture_size{};
    }
    if (path == nullptr || size == nullptr) {
        setError(error, error_size, "no path or no place for the size");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        const cap::CaptureSize measured = cap::measureCapture(path, readOptions(options));
        size->kind = kindCode(measured.kind);
        size->sample_count = measured.sampleCount;
        size->capture_bytes = measured.heldBytes;
        // korvel_decode_capture_get_samples gives a VCD's first levels as a sample of their own.
        size->array_count = measured.sampleCount + (measured.kind == cap::CaptureKind::Changes);
        return KORVEL_DECODE_OK;
    });
}

// The name pointers placed in `source` belong to the capture, so they must not be freed and must
// not be used after the capture is.
KORVEL_DECODE_API int korvel_decode_capture_get_source(const korvel_decode_capture* capture,
                                                       korvel_decode_source* source) {
    if (capture == nullptr || source == nullptr) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    Korvel::DecodeApi::describeSource(capture->capture, *source);
    return KORVEL_DECODE_OK;
}

// Needs the layout stored by publish. Results of korvel_decode_run and the korvel_decode_file
// calls have one; those of korvel_decode_analog and korvel_decode_logic come from bare arrays,
// have none and get KORVEL_DECODE_BAD_ARGUMENT. The names point into the result's own layout, so
// they last as long as the result, whatever happens to the capture handle.
KORVEL_DECODE_API int korvel_decode_result_get_source(const korvel_decode_result* result,
                                                      korvel_decode_source* source) {
    if (result == nullptr || source == nullptr || !result->layout) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    Korvel::DecodeApi::describeSource(*result->layout, *source);
    return KORVEL_DECODE_OK;
}

// Null is accepted, as delete ignores it. Strings obtained from the capture end here.
KORVEL_DECODE_API void korvel_decode_capture_free(korvel_decode_capture* capture) {
    delete capture;
}

KORVEL_DECODE_API int korvel_decode_capture_get_info(const korvel_decode_capture* capture,
                                                     korvel_decode_capture_info* info) {
    if (capture == nullptr || info == nullptr) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    *info = Korvel::DecodeApi::captureInfo(capture->capture);
    return KORVEL_DECODE_OK;
}

// The string belongs to the capture. An index past the last channel gives null, so a caller can
// walk the names from 0 until null without asking for the count.
KORVEL_DECODE_API const char*
korvel_decode_capture_channel_name(const korvel_decode_capture* capture, unsigned index) {
    if (capture == nullptr || index >= capture->capture.channelNames.size()) {
        return nullptr;
    }
    return capture->capture.channelNames[index].c_str();
}

// Expands any kind of capture into three parallel arrays of time, SCL and SDA. The return value is
// the number of samples the capture yields, not the number stored: calling with a capacity of 0,
// where the arrays may be null, gives the size to allocate for a second call. `high_volts` is the
// level written for a high line of logic and change captures; analog voltages pass through
// unchanged.
KORVEL_DECODE_API int64_t korvel_decode_capture_get_samples(const korvel_decode_capture* capture,
                                                            double high_volts, double* times,
                                                            double* scl, double* sda,
                                                            size_t capacity) {
    if (capture == nullptr ||
        (capacity > 0 && (times == nullptr || scl == nullptr || sda == nullptr))) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const cap::Capture& c = capture->capture;
    std::size_t count = 0;
    // Counts every sample but stores only those that fit: with a capacity of 100 and 250 samples,
    // the first 100 are written and 250 is returned.
    const auto put = [&](double t, double s, double d) {
        if (count < capacity) {
            times[count] = t;
            scl[count] = s;
            sda[count] = d;
        }
        ++count;
    };
    switch (c.kind) {
    case cap::CaptureKind::Analog:
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            put(c.times[i], c.scl[i], c.sda[i]);
        }
        break;
    case cap::CaptureKind::Logic: {
        const std::size_t n = c.sampleCount();
        for (std::size_t i = 0; i < n; ++i) {
            // Each sample takes unitSize bytes, with channel bits numbered from the lowest bit of
            // the first byte. With a unit of 2 bytes, sample 3 starts at byte 6, and channel bit
            // 10 is bit 2 of its second byte.
            const std::uint8_t* s = c.samples.data() + i * c.unitSize;
            const bool sclHigh = (s[c.sclBit / 8] >> (c.sclBit % 8)) & 1U;
            const bool sdaHigh = (s[c.sdaBit / 8] >> (c.sdaBit % 8)) & 1U;
            // The time is computed from the index and not by adding up a period, so rounding
            // errors do not build up over a long capture.
            put(static_cast<double>(i) / c.sampleRate, sclHigh ? high_volts : 0.0,
                sdaHigh ? high_volts : 0.0);
        }
        break;
    }
    case cap::CaptureKind::Changes: {
        std::uint8_t lines = c.initialLines;
        // Reads `lines` by reference, so the loop must assign it before calling put. Bit value 1
        // is SCL and bit value 2 is SDA: with lines equal to 2, SCL is 0 V and SDA is at
        // high_volts.
        const auto level = [&](unsigned bit) { return (lines & bit) ? high_volts : 0.0; };
        // The levels before the first change get a sample at time 0. Without it the arrays would
        // not show what the first change started from, and a capture with no changes would come
        // out empty.
        put(0.0, level(1), level(2));
        for (const cap::LevelChange& ch : c.changes) {
            lines = ch.lines;
            put(static_cast<double>(ch.tick) * c.tickSeconds, level(1), level(2));
        }
        break;
    }
    }
    return static_cast<int64_t>(count);
}

KORVEL_DECODE_API int korvel_decode_run(const korvel_decode_capture* capture,
                                        const korvel_decode_options* options,
                                        korvel_decode_result** result, char* error,
                                        size_t error_size) {
    if (result != nullptr) {
        *result = nullptr;
    }
    if (capture == nullptr || result == nullptr) {
        setError(error, error_size, "no capture or no place for the result");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        // The layout is stored in the result as an object of its own, so the source of the result
        // can be described after the capture handle is gone.
        return publish(cap::decodeCapture(capture->capture, lineOptions(options)), result,
                       cap::layoutOf(capture->capture));
    });
}

KORVEL_DECODE_API int korvel_decode_file(const char* path,
                                         const korvel_decode_capture_options* capture_options,
                                         const korvel_decode_options* options,
                                         korvel_decode_result** result, char* error,
                                         size_t error_size) {
    return korvel_decode_file_limited(path, capture_options, options,
                                      KORVEL_DECODE_DEFAULT_MAX_MEMORY, result, error, error_size);
}

// Reads and decodes in one call, without a capture handle for the caller to manage. On any failure
// `*result` stays null, because publish sets it last.
KORVEL_DECODE_API int
korvel_decode_file_limited(const char* path, const korvel_decode_capture_options* capture_options,
                           const korvel_decode_options* options, uint64_t max_memory,
                           korvel_decode_result** result, char* error, size_t error_size) {
    if (result != nullptr) {
        *result = nullptr;
    }
    if (path == nullptr || result == nullptr) {
        setError(error, error_size, "no path or no place for the result");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        cap::Capture layout;
        // A statement of its own, because decodeFile fills `layout`: as an argument of publish
        // beside std::move(layout) it could be evaluated after the move, and the result would then
        // carry an empty layout.
        bus::DecodeResult decoded = cap::decodeFile(path, readOptions(capture_options, max_memory),
                                                    lineOptions(options), &layout);
        return publish(std::move(decoded), result, std::move(layout));
    });
}

// Decodes the caller's own voltage arrays, which must each hold `count` elements. Thresholding
// takes its settings from lineOptions, while the glitch width is applied afterwards by the publish
// overload for traces.
KORVEL_DECODE_API int korvel_decode_analog(const double* times, const double* scl,
                                           const double* sda, size_t count,
                                           const korvel_decode_options* options,
                                           korvel_decode_result** result, char* error,
                                           size_t error_size) {
    if (result != nullptr) {
        *result = nullptr;
    }
    if (result == nullptr ||
        (count > 0 && (times == nullptr || scl == nullptr || sda == nullptr))) {
        setError(error, error_size, "missing sample arrays or no place for the result");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        const cap::LineOptions o = lineOptions(options);
        return publish(bus::linesFromAnalog({times, count}, {scl, count}, {sda, count}, o.analog),
                       options, result);
    });
}

KORVEL_DECODE_API int korvel_decode_logic(const uint8_t* samples, size_t sample_count,
                                          unsigned unit_size, unsigned scl_bit, unsigned sda_bit,
                                          double sample_rate, const korvel_decode_options* options,
                                          korvel_decode_result** result, char* error,
                                          size_t error_size) {
    if (result != nullptr) {
        *result = nullptr;
    }
    // Widths in 64 bits: `8 * unit_size` and the byte count must not wrap into a small value.
    const std::uint64_t bits = std::uint64_t{8} * unit_size;
    // The division proves that sample_count * unit_size fits a size_t before the product is formed
    // below; with a 32-bit size_t, 0x80000000 samples of 2 bytes would otherwise wrap to 0.
    // `!(sample_rate > 0)` also turns away NaN, which `sample_rate <= 0` would let through. Bits
    // count from 0, so with a unit of 2 bytes 15 is the last one accepted.
    if (result == nullptr || (sample_count > 0 && samples == nullptr) || unit_size == 0 ||
        sample_count > std::numeric_limits<std::size_t>::max() / std::max(unit_size, 1U) ||
        !(sample_rate > 0) || !std::isfinite(sample_rate) || scl_bit >= bits || sda_bit >= bits) {
        setError(error, error_size,
                 "bad logic arguments: samples, unit size, sample rate or channel bits");
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return guarded(error, error_size, [&] {
        const std::span<const std::uint8_t> bytes(samples, sample_count * unit_size);
        // Glitch removal works on a line trace, so a positive width takes the way through
        // linesFromLogic and the trace overload of publish. Otherwise decodeLogic works from the
        // sample bytes directly and no trace is built here.
        if (options != nullptr && options->glitch_width > 0) {
            return publish(bus::linesFromLogic(bytes, unit_size, scl_bit, sda_bit, sample_rate),
                           options, result);
        }
        return publish(bus::decodeLogic(bytes, unit_size, scl_bit, sda_bit, sample_rate), result);
    });
}

// Also ends the strings that korvel_decode_result_get_source handed out, since they point into the
// result's layout. Null is accepted.
KORVEL_DECODE_API void korvel_decode_result_free(korvel_decode_result* result) {
    delete result;
}

KORVEL_DECODE_API size_t korvel_decode_segment_count(const korvel_decode_result* result) {
    return result == nullptr ? 0 : result->result.segments.size();
}

// Copies one segment's fields by value, so the struct stays usable after the result is freed. The
// bytes are not included: byte_count is the bound for the index given to korvel_decode_get_byte.
KORVEL_DECODE_API int korvel_decode_get_segment(const korvel_decode_result* result, size_t index,
                                                korvel_decode_segment* segment) {
    if (result == nullptr || segment == nullptr || index >= result->result.segments.size()) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const bus::Segment& s = result->result.segments[index];
    *segment = korvel_decode_segment{};
    segment->start_time = s.startTime;
    segment->end_time = s.endTime;
    segment->repeated_start = s.repeatedStart ? 1 : 0;
    segment->end = static_cast<int>(s.end);
    segment->has_address = s.hasAddress ? 1 : 0;
    segment->ten_bit = s.tenBit ? 1 : 0;
    segment->read = s.read ? 1 : 0;
    segment->address = s.address;
    segment->address_bytes = s.addressBytes;
    segment->trailing_bits = s.trailingBits;
    segment->byte_count = s.bytes.size();
    return KORVEL_DECODE_OK;
}

KORVEL_DECODE_API int korvel_decode_get_byte(const korvel_decode_result* result, size_t segment,
                                             size_t index, korvel_decode_byte* byte) {
    // The order matters: the segment index has to be proven before the last test uses it to reach
    // that segment's bytes.
    if (result == nullptr || byte == nullptr || segment >= result->result.segments.size() ||
        index >= result->result.segments[segment].bytes.size()) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const bus::DecodedByte& b = result->result.segments[segment].bytes[index];
    *byte = korvel_decode_byte{b.time, b.ackTime, b.stretch, b.value, b.ack ? 1 : 0};
    return KORVEL_DECODE_OK;
}

KORVEL_DECODE_API size_t korvel_decode_start_count(const korvel_decode_result* result) {
    return result == nullptr ? 0 : result->result.startCount;
}

KORVEL_DECODE_API size_t korvel_decode_stop_count(const korvel_decode_result* result) {
    return result == nullptr ? 0 : result->result.stopCount;
}

KORVEL_DECODE_API size_t korvel_decode_bus_error_count(const korvel_decode_result* result) {
    return result == nullptr ? 0 : result->result.errors.size();
}

KORVEL_DECODE_API int korvel_decode_get_bus_error(const korvel_decode_result* result, size_t index,
                                                  korvel_decode_bus_error* error) {
    if (result == nullptr || error == nullptr || index >= result->result.errors.size()) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const bus::BusError& e = result->result.errors[index];
    *error = korvel_decode_bus_error{e.time, static_cast<int>(e.kind), e.bits};
    return KORVEL_DECODE_OK;
}

// Returns string literals, which need no freeing and do not depend on any result. An unknown kind
// gives null, so check before printing.
KORVEL_DECODE_API const char* korvel_decode_bus_error_name(int kind) {
    switch (kind) {
    case KORVEL_DECODE_BUS_ERROR_START_INSIDE_BYTE:
        return "START inside a byte";
    case KORVEL_DECODE_BUS_ERROR_STOP_INSIDE_BYTE:
        return "STOP inside a byte";
    case KORVEL_DECODE_BUS_ERROR_CAPTURE_BEGAN_INSIDE:
        return "capture began inside a transaction";
    case KORVEL_DECODE_BUS_ERROR_CAPTURE_ENDED_INSIDE:
        return "capture ended inside a transaction";
    default:
        return nullptr;
    }
}

// Always returns the full text length without the terminator, so a first call with a null buffer
// tells how much to allocate: length + 1. A smaller buffer gets a terminated beginning of the
// text, and a size of 1 gets only the terminator. A null result counts as an empty text.
KORVEL_DECODE_API size_t korvel_decode_packet_text(const korvel_decode_result* result, char* buffer,
                                                   size_t size) {
    if (result == nullptr) {
        if (buffer != nullptr && size > 0) {
            buffer[0] = '\0';
        }
        return 0;
    }
    const std::string& text = result->text;
    if (buffer != nullptr && size > 0) {
        const std::size_t n = std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

KORVEL_DECODE_API int korvel_decode_get_timing(const korvel_decode_result* result,
                                               korvel_decode_timing* timing) {
    // `result->timing` says whether there is a report to give; the report itself is
    // `result->result.timing`. A result without one is answered with KORVEL_DECODE_BAD_ARGUMENT
    // and not with zeros that could pass for measurements.
    if (result == nullptr || timing == nullptr || !result->timing) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const bus::TimingReport& t = result->result.timing;
    *timing = korvel_decode_timing{};
    timing->scl_frequency = t.sclFrequency;
    timing->nominal_low = t.nominalLow;
    timing->resolution = t.resolution;
    // The arrays of the C struct are indexed by bus mode and need at least kBusModeCount elements;
    // adding a mode means enlarging them as well.
    for (std::size_t m = 0; m < bus::kBusModeCount; ++m) {
        timing->compliant[m] = t.compliant[m] ? 1 : 0;
        timing->violations_per_mode[m] = t.violationsPerMode[m];
    }
    // A summary-only result takes the number from its stored counts and not from the length of the
    // violation list.
    timing->violation_count =
        result->summaryOnly ? result->counts.violationCount : t.violations.size();
    timing->stretch_count = t.stretches.size();
    return KORVEL_DECODE_OK;
}

KORVEL_DECODE_API int korvel_decode_get_measurement(const korvel_decode_result* result,
                                                    int parameter,
                                                    korvel_decode_measurement* measurement) {
    // The range is checked on the plain int, before it becomes an enumeration value and then an
    // array index; a negative number would turn into a huge index.
    if (result == nullptr || measurement == nullptr || parameter < 0 ||
        parameter >= KORVEL_DECODE_T_COUNT || !result->timing) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const auto p = static_cast<bus::TimingParameter>(parameter);
    const bus::Measurement& m = result->result.timing.measurements[static_cast<std::size_t>(p)];
    *measurement = korvel_decode_measurement{};
    measurement->count = m.count;
    measurement->min = m.min;
    measurement->max = m.max;
    measurement->mean = m.mean;
    measurement->worst_time = m.worstTime;
    for (std::size_t mode = 0; mode < bus::kBusModeCount; ++mode) {
        // The limits come from timingLimit and not from the measurement, one for each bus mode, so
        // the caller can compare min and max with any mode.
        measurement->limit[mode] = bus::timingLimit(p, static_cast<bus::BusMode>(mode));
    }
    return KORVEL_DECODE_OK;
}

KORVEL_DECODE_API int korvel_decode_get_violation(const korvel_decode_result* result, size_t index,
                                                  korvel_decode_violation* violation) {
    if (result == nullptr || violation == nullptr ||
        index >= result->result.timing.violations.size()) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const bus::Violation& v = result->result.timing.violations[index];
    *violation = korvel_decode_violation{};
    violation->parameter = static_cast<int>(v.parameter);
    violation->modes = v.modes;
    violation->time = v.time;
    violation->measured = v.measured;
    for (std::size_t mode = 0; mode < bus::kBusModeCount; ++mode) {
        // Asked of the violation itself, unlike the limits of a measurement, which come from
        // timingLimit.
        violation->limit[mode] = v.limit(static_cast<bus::BusMode>(mode));
    }
    return KORVEL_DECODE_OK;
}

KORVEL_DECODE_API int korvel_decode_get_stretch(const korvel_decode_result* result, size_t index,
                                                korvel_decode_stretch* stretch) {
    if (result == nullptr || stretch == nullptr ||
        index >= result->result.timing.stretches.size()) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    const bus::ByteStretch& s = result->result.timing.stretches[index];
    *stretch = korvel_decode_stretch{s.time, s.duration, s.segment, s.byte};
    return KORVEL_DECODE_OK;
}

// The range check comes before the cast, so timingParameterName only receives values from 0 to
// KORVEL_DECODE_T_COUNT - 1. Anything else, the count itself included, gives null.
KORVEL_DECODE_API const char* korvel_decode_parameter_name(int parameter) {
    if (parameter < 0 || parameter >= KORVEL_DECODE_T_COUNT) {
        return nullptr;
    }
    return bus::timingParameterName(static_cast<bus::TimingParameter>(parameter));
}

KORVEL_DECODE_API const char* korvel_decode_mode_name(int mode) {
    if (mode < 0 || mode >= KORVEL_DECODE_MODE_COUNT) {
        return nullptr;
    }
    return bus::busModeName(static_cast<bus::BusMode>(mode));
}

KORVEL_DECODE_API int64_t korvel_decode_exported_text_length(const double* sample_times,
                                                             const double* scl_samples,
                                                             const double* sda_samples,
                                                             int32_t sample_count) {
    // With no buffer the same chain runs but skips rendering, so this is the length
    // korvel_decode_exported_text returns for the same samples. The text needs one byte more for
    // its terminator.
    return exportedText(sample_times, scl_samples, sda_samples, sample_count, nullptr, 0);
}

KORVEL_DECODE_API int64_t korvel_decode_exported_text(const double* sample_times,
                                                      const double* scl_samples,
                                                      const double* sda_samples,
                                                      int32_t sample_count, char* buffer,
                                                      size_t size) {
    return exportedText(sample_times, scl_samples, sda_samples, sample_count, buffer, size);
}

KORVEL_DECODE_API int64_t korvel_decode_packets_text_length(
    const double* start_times, int32_t start_count, const double* stop_times, int32_t stop_count,
    const double* edge_times, int32_t edge_count) {
#if KORVEL_DECODE_WITH_EXPORTED_CHAIN
    // start_times is required even when start_count is 0, while the STOP and edge arrays may be
    // null as long as their counts are not positive.
    if (start_times == nullptr || (stop_count > 0 && stop_times == nullptr) ||
        (edge_count > 0 && edge_times == nullptr)) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    // There is no error buffer to fill here, so exceptions become return codes on the spot.
    // bad_alloc has to be caught first, or the general handler would report it as
    // KORVEL_DECODE_FAILED.
    try {
        return static_cast<int64_t>(wf::packetTextLength(start_times, start_count, stop_times,
                                                         stop_count, edge_times, edge_count));
    } catch (const std::bad_alloc&) {
        return KORVEL_DECODE_NO_MEMORY;
    } catch (...) {
        return KORVEL_DECODE_FAILED;
    }
#else
    (void)start_times;
    (void)start_count;
    (void)stop_times;
    (void)stop_count;
    (void)edge_times;
    (void)edge_count;
    return KORVEL_DECODE_FAILED;
#endif
}

} // extern "C"
