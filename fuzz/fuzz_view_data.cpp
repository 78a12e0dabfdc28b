// The viewer's data from analog samples of any kind: whatever the times and levels (NaN,
// infinities, times that run backwards), the view must decode exactly as korvel_decode_analog
// does, its change stream must hold the announced number of changes at ticks within the
// capture, and its level streams must run forward in time and stay within their bound.
#include "korvel/decode.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// Aborting is what makes libFuzzer record the input as a crash. The noreturn attribute lets varint
// end in a call to this without returning a value.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "view data: %s\n", what);
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// Reads one number stored seven bits to a byte, lowest bits first, with the top bit set on every
// byte but the last: AC 02 gives 0x2C + (2 << 7) = 300. It moves p past the number, so the
// caller's loop continues from there.
std::uint64_t varint(const std::uint8_t*& p, const std::uint8_t* end) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; p < end; shift += 7) {
        const std::uint8_t b = *p++;
        // Checked before the shift, since shifting a 64-bit value by 64 or more is undefined. The
        // tenth byte has shift 63 and passes; an eleventh would have 70.
        expect(shift < 64, "a number longer than 64 bits");
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            return v;
        }
    }
    fail("a number cut off at the end of its stream");
}

// Style 0 gives two clean logic levels, style 1 levels around and between them, and style 2
// numbers from the whole range of double.
double value(FuzzedDataProvider& in, int style) {
    switch (style) {
    case 0:
        return in.ConsumeBool() ? 3.3 : 0.0;
    case 1:
        return in.ConsumeFloatingPointInRange(-1.0, 5.0);
    default:
        return in.ConsumeFloatingPoint<double>();
    }
}

// The first call, without a buffer, only asks for the length. One more byte makes room for the
// terminator, and the resize cuts it off again so that two texts compare by content alone.
std::string text(const korvel_decode_result* r) {
    std::string t(korvel_decode_packet_text(r, nullptr, 0) + 1, '\0');
    t.resize(korvel_decode_packet_text(r, t.data(), t.size()));
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int timeStyle = in.ConsumeIntegralInRange(0, 2);
    const int levelStyle = in.ConsumeIntegralInRange(0, 2);
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 2048);
    std::vector<double> t(n), scl(n), sda(n);
    double now = 0.0;
    // When the input runs out early, the remaining samples keep the 0.0 they were created with, so
    // time drops back to zero there even in the evenly spaced style.
    for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        if (timeStyle == 0) {
            now += 1e-6;
        } else if (timeStyle == 1) {
            // Mostly forward by up to 1 ms, but sometimes back by up to 1 µs.
            now += in.ConsumeFloatingPointInRange(-1e-6, 1e-3);
        } else {
            now = in.ConsumeFloatingPoint<double>();
        }
        t[i] = now;
        scl[i] = value(in, levelStyle);
        sda[i] = value(in, levelStyle);
    }
    korvel_decode_options options{0.0, in.ConsumeBool() ? 2e-6 : 0.0};
    korvel_decode_view* view = nullptr;
    // Refusing the samples is allowed, but the view must then still be null, which also means
    // there is nothing to free.
    if (korvel_decode_view_analog(t.data(), scl.data(), sda.data(), n, &options, &view, nullptr,
                                  0) != KORVEL_DECODE_OK) {
        expect(view == nullptr, "a failed view handed out");
        return 0;
    }
    // Decodes the same arrays with the same options, so any difference comes from the view. The
    // result taken from the view is not freed here; only the direct one is.
    korvel_decode_result* direct = nullptr;
    if (korvel_decode_analog(t.data(), scl.data(), sda.data(), n, &options, &direct, nullptr, 0) ==
        KORVEL_DECODE_OK) {
        const korvel_decode_result* mine = korvel_decode_view_result(view);
        expect(text(mine) == text(direct), "the view decodes unlike korvel_decode_analog");
        expect(korvel_decode_segment_count(mine) == korvel_decode_segment_count(direct),
               "segment counts differ");
        korvel_decode_result_free(direct);
    }
    korvel_decode_view_info info{};
    expect(korvel_decode_view_get_info(view, &info) == KORVEL_DECODE_OK, "no info");
    expect(info.end_tick <= (1ULL << 52), "more ticks than a double counts exactly");
    std::size_t bytes = 0;
    // Each number in this stream packs a change: the low two bits say which lines flip, the rest
    // is the ticks since the previous change. For example, 13 is binary 1101: mask 1, three ticks
    // later.
    const std::uint8_t* p = korvel_decode_view_changes(view, &bytes);
    const std::uint8_t* end = p + bytes;
    std::uint64_t tick = 0, changes = 0;
    while (p != nullptr && p < end) {
        const std::uint64_t v = varint(p, end);
        expect((v & 3) != 0, "a change that flips no line");
        tick += v >> 2;
        ++changes;
    }
    expect(changes == info.change_count, "change count differs from the stream");
    expect(tick <= info.end_tick, "a change after the last sample");
    expect(info.has_levels == 1, "analog samples without levels");
    for (unsigned line = 0; line < 2; ++line) {
        // Each line has its own stream, so the tick count starts again from zero. A point is a
        // tick difference followed by one code byte.
        p = korvel_decode_view_levels(view, line, &bytes);
        end = p + bytes;
        std::uint64_t points = 0;
        tick = 0;
        while (p != nullptr && p < end) {
            tick += varint(p, end);
            // Must come before p is advanced over the code, or a truncated point would carry p
            // beyond end.
            expect(p < end, "a level point without its code");
            ++p;
            ++points;
        }
        expect(tick <= info.end_tick, "a level point after the last sample");
        // For three samples at most seven points are accepted.
        expect(points <= 2 * n + 1, "more level points than samples allow");
        expect(n == 0 || points >= 1, "a line without its first point");
    }
    korvel_decode_measurement m[KORVEL_DECODE_T_COUNT];
    // The two ends of the span are drawn independently, so they may be reversed or far outside the
    // capture; a refusal as a bad argument is accepted for that reason.
    const double a = in.ConsumeFloatingPoint<double>();
    const double b = in.ConsumeFloatingPoint<double>();
    const int status = korvel_decode_view_span_timing(view, a, b, m);
    expect(status == KORVEL_DECODE_OK || status == KORVEL_DECODE_BAD_ARGUMENT,
           "span timing failed");
    // Freed last, because the result and the streams checked above were obtained from the view.
    korvel_decode_view_free(view);
    return 0;
}
