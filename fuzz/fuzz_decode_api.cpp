// The korvel_decode_* reading and decoding entry points, called as a C host calls them, with
// every output buffer allocated at exactly the size the interface promises (so that
// AddressSanitizer sees one byte too many) and error buffers of every small size. Oracles: a
// file decoded in one streaming call and read whole then decoded agree; logic samples decode
// like the analog samples of them; a measured capture has the size it is read with.
#include "korvel/decode.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decode library: %s\n", what);
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// The error buffer holds a terminated text of whole UTF-8 characters.
void checkError(const char* error, std::size_t size) {
    // Size 0 goes with a null error pointer, which strnlen must not read.
    if (size == 0) {
        return;
    }
    // strnlen returns size itself when it finds no terminator, so n < size proves there is one.
    const std::size_t n = strnlen(error, size);
    expect(n < size, "error text not terminated inside its buffer");
    for (std::size_t i = 0; i < n;) {
        const auto lead = static_cast<unsigned char>(error[i]);
        // The lead byte gives the length of the character: 0xC3 means 2 bytes, 0xE2 means 3, 0xF0
        // means 4. In a text of 5 bytes, 0xE2 at index 3 would need 6 and fails.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (lead >= 0x80 && i + length > n) {
            fail("error text cut inside a character");
        }
        i += length;
    }
}

// Owns the handle that a decode call stores through &p and frees it on every normal scope exit,
// also when p is still null after a refusal. It must not be copied, since both copies would free
// the same handle.
struct Result {
    korvel_decode_result* p = nullptr;
    ~Result() { korvel_decode_result_free(p); }
};
// Owns a capture handle under the same rules as Result, including the ban on copies.
struct Capture {
    korvel_decode_capture* p = nullptr;
    ~Capture() { korvel_decode_capture_free(p); }
};

// make_unique zeroes the struct, and its own heap block lets AddressSanitizer see a write past its
// end. Used as a temporary in a call, it lives until that full expression ends.
template <class T> std::unique_ptr<T> one() {
    return std::make_unique<T>(); // exactly one struct on the heap
}

// Every accessor of a result, each output exactly as large as promised; returns its text.
std::string walk(const korvel_decode_result* r, std::size_t shortText) {
    const std::size_t segments = korvel_decode_segment_count(r);
    for (std::size_t s = 0; s < segments; ++s) {
        const auto seg = one<korvel_decode_segment>();
        expect(korvel_decode_get_segment(r, s, seg.get()) == KORVEL_DECODE_OK, "segment");
        for (std::size_t b = 0; b < seg->byte_count; ++b) {
            const auto byte = one<korvel_decode_byte>();
            expect(korvel_decode_get_byte(r, s, b, byte.get()) == KORVEL_DECODE_OK, "byte");
        }
        // An index equal to the count is the first invalid one and must be refused, also in a
        // segment with no bytes.
        expect(korvel_decode_get_byte(r, s, seg->byte_count, one<korvel_decode_byte>().get()) ==
                   KORVEL_DECODE_BAD_ARGUMENT,
               "byte past the end");
    }
    expect(korvel_decode_get_segment(r, segments, one<korvel_decode_segment>().get()) ==
               KORVEL_DECODE_BAD_ARGUMENT,
           "segment past the end");
    for (std::size_t e = 0; e < korvel_decode_bus_error_count(r); ++e) {
        expect(korvel_decode_get_bus_error(r, e, one<korvel_decode_bus_error>().get()) ==
                   KORVEL_DECODE_OK,
               "bus error");
    }
    const auto timing = one<korvel_decode_timing>();
    expect(korvel_decode_get_timing(r, timing.get()) == KORVEL_DECODE_OK, "timing");
    for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
        expect(korvel_decode_get_measurement(r, p, one<korvel_decode_measurement>().get()) ==
                   KORVEL_DECODE_OK,
               "measurement");
    }
    // violation_count and stretch_count come from the timing struct filled above, so that call has
    // to precede both loops.
    for (std::size_t v = 0; v < timing->violation_count; ++v) {
        expect(korvel_decode_get_violation(r, v, one<korvel_decode_violation>().get()) ==
                   KORVEL_DECODE_OK,
               "violation");
    }
    for (std::size_t v = 0; v < timing->stretch_count; ++v) {
        expect(korvel_decode_get_stretch(r, v, one<korvel_decode_stretch>().get()) ==
                   KORVEL_DECODE_OK,
               "stretch");
    }
    // A null buffer of size 0 asks for the length without the terminator; the second call must
    // then fill length + 1 bytes exactly.
    const std::size_t length = korvel_decode_packet_text(r, nullptr, 0);
    const auto text = std::make_unique<char[]>(length + 1);
    expect(korvel_decode_packet_text(r, text.get(), length + 1) == length, "text length");
    expect(std::strlen(text.get()) == length, "text terminated");
    // With shortText 3 and a text of 10 characters, a buffer of 3 must hold the first two and a
    // terminator. A shortText of 0 skips this check, and an empty text leaves a buffer of one byte
    // for the terminator alone.
    const std::size_t cut = std::min(shortText, length + 1);
    if (cut > 0) {
        const auto part = std::make_unique<char[]>(cut);
        korvel_decode_packet_text(r, part.get(), cut);
        expect(std::strncmp(part.get(), text.get(), cut - 1) == 0 && part[cut - 1] == '\0',
               "a cut text");
    }
    // The full text is returned whatever shortText was, so callers can compare two results walked
    // with different cuts.
    return std::string(text.get(), length);
}

// Logic samples as the analog arrays of 0 V and 3.3 V, with their times.
std::string asAnalog(const std::vector<std::uint8_t>& samples, std::size_t count, unsigned unit,
                     unsigned sclBit, unsigned sdaBit, double rate) {
    std::vector<double> t(count), scl(count), sda(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = samples.data() + i * unit;
        t[i] = static_cast<double>(i) / rate;
        scl[i] = (s[sclBit / 8] >> (sclBit % 8)) & 1U ? 3.3 : 0.0;
        sda[i] = (s[sdaBit / 8] >> (sdaBit % 8)) & 1U ? 3.3 : 0.0;
    }
    const korvel_decode_options options{3.3, 0.0};
    Result r;
    expect(korvel_decode_analog(t.data(), scl.data(), sda.data(), count, &options, &r.p, nullptr,
                                0) == KORVEL_DECODE_OK,
           "analog twin refused");
    return walk(r.p, 0);
}

// The process id keeps fuzzers running side by side from overwriting each other's files.
std::string tempPath(const char* extension) {
    return "/tmp/korvel-fuzz-api-" + std::to_string(::getpid()) + extension;
}

// Runs through atexit, which std::abort bypasses, so the file of a failing input stays on disk.
// The result of remove is ignored because an extension may never have been used.
void removeTempFiles() {
    for (const char* e : {".csv", ".vcd", ".sr"}) {
        std::remove(tempPath(e).c_str());
    }
}

// Writes the remaining bytes to a temporary file, then measures, opens and stream-decodes that
// same file. Opening decides what is required: once it succeeds, measuring, the streaming decode
// and the decode of the opened capture must succeed and agree.
void fuzzFile(FuzzedDataProvider& in, char* error, std::size_t errorSize) {
    static const char* const kExtensions[] = {".csv", ".vcd", ".sr"};
    const std::string path = tempPath(kExtensions[in.ConsumeIntegralInRange(0, 2)]);
    const std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();
    // Mode "wb" truncates, so nothing of an earlier, longer input remains in the reused path.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);

    const auto size = one<korvel_decode_capture_size>();
    const int measured = korvel_decode_measure(path.c_str(), nullptr, size.get(), error, errorSize);
    checkError(error, errorSize);
    Capture c;
    const int opened = korvel_decode_open(path.c_str(), nullptr, &c.p, error, errorSize);
    checkError(error, errorSize);
    Result streamed;
    const int decoded =
        korvel_decode_file(path.c_str(), nullptr, nullptr, &streamed.p, error, errorSize);
    checkError(error, errorSize);
    expect((opened == KORVEL_DECODE_OK) == (c.p != nullptr), "capture handle");
    // For a file that does not open, the statuses of the other two calls are left unchecked; their
    // error texts have been checked by then.
    if (opened != KORVEL_DECODE_OK) {
        return;
    }
    expect(measured == KORVEL_DECODE_OK, "measured refused what opened");
    const auto info = one<korvel_decode_capture_info>();
    expect(korvel_decode_capture_get_info(c.p, info.get()) == KORVEL_DECODE_OK, "info");
    expect(info->sample_count == size->sample_count, "measured and read sample counts");
    // Runs one index past the last channel, where the name must be null.
    for (unsigned i = 0; i <= info->channel_count; ++i) {
        const char* name = korvel_decode_capture_channel_name(c.p, i);
        expect((name != nullptr) == (i < info->channel_count), "channel name");
    }
    const auto source = one<korvel_decode_source>();
    expect(korvel_decode_capture_get_source(c.p, source.get()) == KORVEL_DECODE_OK, "source");
    // strlen reads each name up to its terminator, so a dangling or unterminated string is noticed
    // here; the bound is 1048576 characters in total.
    expect(std::strlen(source->scl_name) + std::strlen(source->sda_name) +
                   std::strlen(source->time_name) + std::strlen(source->format) <
               (std::size_t{1} << 20),
           "source names");

    // Null arrays with capacity 0 ask for the number of entries, which must match what measuring
    // announced.
    const std::int64_t n =
        korvel_decode_capture_get_samples(c.p, 3.3, nullptr, nullptr, nullptr, 0);
    expect(n >= 0 && static_cast<std::uint64_t>(n) == size->array_count, "array count");
    // The limit keeps the three arrays together below 24 MiB.
    if (n > 0 && n < (1 << 20)) {
        const auto count = static_cast<std::size_t>(n);
        std::vector<double> t(count), scl(count), sda(count);
        expect(korvel_decode_capture_get_samples(c.p, 3.3, t.data(), scl.data(), sda.data(),
                                                 count) == n,
               "samples");
        // The arrays are one entry too small and the capacity says so. The return value is
        // ignored, as the point is that nothing is written past count - 1 entries.
        std::vector<double> t1(count - 1), scl1(count - 1), sda1(count - 1);
        korvel_decode_capture_get_samples(c.p, 3.3, t1.data(), scl1.data(), sda1.data(), count - 1);
    }
    Result whole;
    expect(korvel_decode_run(c.p, nullptr, &whole.p, error, errorSize) == KORVEL_DECODE_OK,
           "an opened capture did not decode");
    checkError(error, errorSize);
    expect(decoded == KORVEL_DECODE_OK, "the streaming call refused what opened");
    // 3 and 5 just vary the size of the cut text buffer; the strings compared are the complete
    // packet texts.
    expect(walk(whole.p, 3) == walk(streamed.p, 5), "streamed and whole decode differently");
    const auto fromResult = one<korvel_decode_source>();
    expect(korvel_decode_result_get_source(streamed.p, fromResult.get()) == KORVEL_DECODE_OK &&
               fromResult->scl_index == source->scl_index &&
               fromResult->sda_index == source->sda_index,
           "the result's source");
}

} // namespace

// Draws the size of the error buffer, then one of three routes: packed logic samples, raw analog
// arrays, or a capture file. Each route takes its own parameters first and uses the remaining
// bytes as data, so the order of the draws fixes how a saved input is read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Initialising a static registers the cleanup once per process rather than once per input.
    static const bool cleanup = std::atexit(removeTempFiles) == 0;
    (void)cleanup;
    FuzzedDataProvider in(data, size);
    const auto errorSize = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    const auto errorBuffer = std::make_unique<char[]>(std::max<std::size_t>(errorSize, 1));
    // Size 0 is passed as a null pointer, the form a host uses when it wants no error text.
    char* error = errorSize > 0 ? errorBuffer.get() : nullptr;
    // The first three rates are valid; the other four must be refused.
    static const double kRates[] = {1e6,
                                    4e6,
                                    1.0,
                                    0.0,
                                    -1.0,
                                    std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
        const unsigned unit = in.ConsumeIntegralInRange<unsigned>(0, 3);
        const unsigned sclBit = in.ConsumeIntegralInRange<unsigned>(0, 25);
        const unsigned sdaBit = in.ConsumeIntegralInRange<unsigned>(0, 25);
        const double rate = kRates[in.ConsumeIntegralInRange<std::size_t>(0, 6)];
        const std::vector<std::uint8_t> samples = in.ConsumeRemainingBytes<std::uint8_t>();
        // Bytes that do not fill a whole sample are dropped: 8 bytes with unit 3 make 2 samples.
        // Unit 0 must not reach the division.
        const std::size_t count = unit > 0 ? samples.size() / unit : samples.size();
        Result r;
        const int status = korvel_decode_logic(samples.data(), count, unit, sclBit, sdaBit, rate,
                                               nullptr, &r.p, error, errorSize);
        checkError(error, errorSize);
        const bool valid =
            unit > 0 && sclBit < 8 * unit && sdaBit < 8 * unit && rate > 0 && std::isfinite(rate);
        expect((status == KORVEL_DECODE_OK) == valid, "logic arguments");
        if (status == KORVEL_DECODE_OK) {
            // A result decoded from the caller's arrays has no capture behind it, so asking for
            // its source must be refused.
            expect(korvel_decode_result_get_source(r.p, one<korvel_decode_source>().get()) ==
                       KORVEL_DECODE_BAD_ARGUMENT,
                   "a source for caller arrays");
            expect(walk(r.p, 4) == asAnalog(samples, count, unit, sclBit, sdaBit, rate),
                   "logic and its analog samples decode differently");
        }
        break;
    }
    case 1: {
        // Braced initialisers are evaluated from left to right, which fixes the order of these
        // draws.
        const korvel_decode_options options{in.ConsumeFloatingPoint<double>(),
                                            in.ConsumeBool() ? in.ConsumeFloatingPoint<double>()
                                                             : 0.0};
        const std::vector<std::uint8_t> raw = in.ConsumeRemainingBytes<std::uint8_t>();
        // A sample takes 24 bytes, so 100 bytes give 4 samples and leave 4 unused. All times come
        // first, then all SCL values, then all SDA values.
        const std::size_t count = raw.size() / (3 * sizeof(double));
        std::vector<double> t(count), scl(count), sda(count);
        if (count > 0) {
            std::memcpy(t.data(), raw.data(), count * sizeof(double));
            std::memcpy(scl.data(), raw.data() + count * sizeof(double), count * sizeof(double));
            std::memcpy(sda.data(), raw.data() + 2 * count * sizeof(double),
                        count * sizeof(double));
        }
        Result r;
        // The doubles can have any bit pattern, so refusal is allowed too; just an accepted input
        // has a result to walk.
        if (korvel_decode_analog(t.data(), scl.data(), sda.data(), count, &options, &r.p, error,
                                 errorSize) == KORVEL_DECODE_OK) {
            walk(r.p, 2);
        }
        checkError(error, errorSize);
        break;
    }
    default:
        fuzzFile(in, error, errorSize);
    }
    return 0;
}
