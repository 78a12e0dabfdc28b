// Whole results as arrays (korvel_decode_copy_*) against the per-record accessors, and the
// packet-text length of the chain's own packet decoding against the text it writes.
#include "korvel/decode.h"
#include "support/captures.h"
#include "waveform/waveform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace wf = Korvel::Waveform;
using Korvel::Testing::kSharedCaptures;

// Owns one decode result, which the decode calls put into p through &r.p. The destructor frees it
// even when a failed ASSERT leaves the test early. A handle must not be copied, as both copies
// would free the same pointer.
struct ResultHandle {
    korvel_decode_result* p = nullptr;
    ~ResultHandle() { korvel_decode_result_free(p); }
};

TEST(ResultArrays, CopiesEqualTheAccessorsOnEverySharedCapture) {
    ASSERT_TRUE(Korvel::Testing::haveCaptures()) << "the real captures are missing";
    for (const auto& capture : kSharedCaptures) {
        SCOPED_TRACE(capture.name);
        ResultHandle r;
        char error[256];
        const std::string path = Korvel::Testing::capturePath(capture, ".sr").string();
        ASSERT_EQ(korvel_decode_file(path.c_str(), nullptr, nullptr, &r.p, error, sizeof error),
                  KORVEL_DECODE_OK)
            << error;
        const std::size_t segments = korvel_decode_segment_count(r.p);
        // A null buffer with capacity 0 only asks for the count, so a caller can size its array
        // first and copy with a second call.
        ASSERT_EQ(korvel_decode_copy_segments(r.p, nullptr, 0), static_cast<int64_t>(segments));
        std::vector<korvel_decode_segment> copied(segments);
        ASSERT_EQ(korvel_decode_copy_segments(r.p, copied.data(), copied.size()),
                  static_cast<int64_t>(segments));
        // The byte array has no segment boundaries of its own: it holds the bytes of segment 0,
        // then those of segment 1, and so on, which is the order the loop below walks.
        const std::size_t total = korvel_decode_byte_total(r.p);
        std::vector<korvel_decode_byte> bytes(total);
        ASSERT_EQ(korvel_decode_copy_bytes(r.p, bytes.data(), bytes.size()),
                  static_cast<int64_t>(total));
        // Position in the flat byte array, carried on from one segment to the next. With segments
        // of 3 and 2 bytes, byte 0 of segment 1 is compared with bytes[3].
        std::size_t at = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            korvel_decode_segment s{};
            ASSERT_EQ(korvel_decode_get_segment(r.p, i, &s), KORVEL_DECODE_OK);
            // A comparison of memory, so it covers every field, and any padding between fields,
            // without naming them.
            EXPECT_EQ(std::memcmp(&s, &copied[i], sizeof s), 0) << "segment " << i;
            for (std::size_t k = 0; k < s.byte_count; ++k, ++at) {
                korvel_decode_byte b{};
                ASSERT_EQ(korvel_decode_get_byte(r.p, i, k, &b), KORVEL_DECODE_OK);
                EXPECT_EQ(std::memcmp(&b, &bytes[at], sizeof b), 0) << "byte " << k << " of " << i;
            }
        }
        // Both loops end at the byte counts of the segments, so this catches a total that counts
        // bytes belonging to no segment.
        EXPECT_EQ(at, total);
        korvel_decode_timing timing{};
        ASSERT_EQ(korvel_decode_get_timing(r.p, &timing), KORVEL_DECODE_OK);
        // For violations, stretches and bus errors only the counts are compared, by the same
        // null-buffer query; their records are not copied here.
        EXPECT_EQ(korvel_decode_copy_violations(r.p, nullptr, 0),
                  static_cast<int64_t>(timing.violation_count));
        EXPECT_EQ(korvel_decode_copy_stretches(r.p, nullptr, 0),
                  static_cast<int64_t>(timing.stretch_count));
        EXPECT_EQ(korvel_decode_copy_bus_errors(r.p, nullptr, 0),
                  static_cast<int64_t>(korvel_decode_bus_error_count(r.p)));
    }
}

TEST(ResultArrays, ACapacityBelowTheCountCopiesOnlyThatMany) {
    // SDA falls at t = 3 while SCL is high, a START, and rises at t = 7 while SCL is high again, a
    // STOP. The capture therefore holds at least one segment.
    const std::vector<double> t{1, 2, 3, 4, 5, 6, 7}, scl{3.3, 3.3, 3.3, 0, 0, 3.3, 3.3},
        sda{3.3, 3.3, 0, 0, 0, 0, 3.3};
    ResultHandle r;
    ASSERT_EQ(
        korvel_decode_analog(t.data(), scl.data(), sda.data(), t.size(), nullptr, &r.p, nullptr, 0),
        KORVEL_DECODE_OK);
    const int64_t count = korvel_decode_copy_segments(r.p, nullptr, 0);
    ASSERT_GE(count, 1);
    // One element more than the capacity passed below. The marker in guard[1] would change if the
    // copy ran over.
    korvel_decode_segment guard[2]{};
    guard[1].byte_count = 12345;
    // The return value is the full count and not the number copied, so a caller can tell that its
    // array was too small.
    EXPECT_EQ(korvel_decode_copy_segments(r.p, guard, 1), count);
    EXPECT_EQ(guard[1].byte_count, 12345u); // nothing past the capacity
    EXPECT_EQ(korvel_decode_copy_segments(nullptr, guard, 1), KORVEL_DECODE_BAD_ARGUMENT);
    // A null buffer is accepted only as a count query; with a capacity above 0 it is an error.
    EXPECT_EQ(korvel_decode_copy_bytes(r.p, nullptr, 3), KORVEL_DECODE_BAD_ARGUMENT);
    EXPECT_EQ(korvel_decode_copy_violations(nullptr, nullptr, 0), KORVEL_DECODE_BAD_ARGUMENT);
    EXPECT_EQ(korvel_decode_byte_total(nullptr), 0u);
}

// Random START, STOP and edge arrays, unsorted and with marked edges among them: the length the
// decode library gives is the length of the text the chain writes.
TEST(PacketsTextLength, IsTheLengthOfTheTextPacketDecodingWrites) {
    // The seed is fixed, so a failing trial number can be run again.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> time(0.0, 50.0);
    const auto hex = [](const std::int32_t* b, std::int32_t k) {
        return wf::convertBinaryToHex(b, k);
    };
    for (int trial = 0; trial < 2000; ++trial) {
        // Draws from 0 to most, both included, so trials without any START, STOP or edge occur as
        // well.
        const auto count = [&](int most) {
            return static_cast<std::int32_t>(std::uniform_int_distribution<int>(0, most)(random));
        };
        const std::int32_t starts = count(4), stops = count(6), edges = count(60);
        // The extra element keeps data() non-null when a count is 0. Null arrays are refused even
        // with zero counts, as the last check of this test shows.
        std::vector<double> startTimes(static_cast<std::size_t>(starts) + 1, 0.0),
            stopTimes(static_cast<std::size_t>(stops) + 1, 0.0),
            edgeTimes(static_cast<std::size_t>(edges) + 1, 0.0);
        for (std::int32_t i = 0; i < starts; ++i) {
            startTimes[static_cast<std::size_t>(i)] = time(random);
        }
        for (std::int32_t i = 0; i < stops; ++i) {
            stopTimes[static_cast<std::size_t>(i)] = time(random);
        }
        for (std::int32_t i = 0; i < edges; ++i) {
            // About one edge in ten is marked with -1, which lies outside the 0 to 50 range of the
            // drawn times.
            edgeTimes[static_cast<std::size_t>(i)] = count(9) == 0 ? -1.0 : time(random);
        }
        // The length function is not given the bits, so the length it returns cannot depend on
        // them.
        std::vector<std::int32_t> bits(static_cast<std::size_t>(edges) + 1, 1);
        const int64_t length = korvel_decode_packets_text_length(
            startTimes.data(), starts, stopTimes.data(), stops, edgeTimes.data(), edges);
        ASSERT_GE(length, 0);
        // One byte more than the length, for the terminator. The non-zero fill makes sure that the
        // terminator strlen finds was written by getPackets.
        std::vector<char> text(static_cast<std::size_t>(length) + 1, '\x7f');
        // At least one element, so that data() is not null in a trial without STOPs.
        std::vector<double> windows(static_cast<std::size_t>(std::max(stops, 1)));
        ASSERT_EQ(wf::getPackets(startTimes.data(), starts, stopTimes.data(), stops,
                                 edgeTimes.data(), bits.data(), edges, text.data(), windows.data(),
                                 hex),
                  1);
        EXPECT_EQ(std::strlen(text.data()), static_cast<std::size_t>(length)) << "trial " << trial;
    }
    EXPECT_EQ(korvel_decode_packets_text_length(nullptr, 0, nullptr, 0, nullptr, 0),
              KORVEL_DECODE_BAD_ARGUMENT);
}

} // namespace
