// The worked examples and edge cases of the waveform behaviour, run against both the fast
// implementation and the oracle, so that the oracle is itself pinned to the behaviour.
#include "waveform/impls.h"
#include "waveform/waveform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace waveform_test;
using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Short alias that keeps the expected-value lists below readable.
constexpr double S = kSentinel;

// Empty fixture: it exists so that each TYPED_TEST below is built and run once for Fast and once
// for Oracle, reached in the test body as TypeParam.
template <class Impl> class WorkedExamples : public ::testing::Test {};
using Impls = ::testing::Types<Fast, Oracle>;
TYPED_TEST_SUITE(WorkedExamples, Impls);

// The sample count is held apart from the vectors so that a case can pass a negative count along
// with empty arrays.
struct EdgeCase {
    const char* name;
    Vec times, scl, sda;
    std::int32_t count;
    std::int32_t edgeCount;
    Vec edges, levels, starts, stops; // expected first entries; the rest must stay sentinel
};

// In the worked example SCL goes from 0.0 to 3.3 between times 4 and 5, giving the edge at 5 with
// SDA at 0.0. SDA falls at 2 and rises at 6 while SCL is high on both sides, giving the START and
// the STOP. The cases with shared times expect the later level, 0.5, for both edges.
std::vector<EdgeCase> edgeCases() {
    const Vec seven = {0, 1, 2, 3, 4, 5, 6};
    return {
        {"worked example",
         seven,
         {3.3, 3.3, 3.3, 0.0, 0.0, 3.3, 3.3},
         {3.3, 3.3, 0.0, 0.0, 0.0, 0.0, 3.3},
         7,
         1,
         {5},
         {0.0},
         {2},
         {6}},
        {"exactly 2.4 is neither low nor high",
         {0, 1, 2},
         {1.0, 2.4, 3.3},
         {0, 0, 0},
         3,
         0,
         {},
         {},
         {},
         {}},
        {"NaN is neither low nor high",
         {0, 1, 2},
         {1.0, kNaN, 3.3},
         {0, 0, 0},
         3,
         0,
         {},
         {},
         {},
         {}},
        {"SDA through 2.4 under high SCL is no START",
         {0, 1, 2},
         {3.3, 3.3, 3.3},
         {3.3, 2.4, 0.0},
         3,
         0,
         {},
         {},
         {},
         {}},
        {"SDA moving with SCL rising gives only the edge",
         {0, 1},
         {0.0, 3.3},
         {3.3, 0.0},
         2,
         1,
         {1},
         {0.0},
         {},
         {}},
        {"SDA moving with SCL falling is no event",
         {0, 1},
         {3.3, 0.0},
         {3.3, 0.0},
         2,
         0,
         {},
         {},
         {},
         {}},
        {"repeated edge times take the later level",
         {0, 1, 0, 1},
         {0, 3.3, 0, 3.3},
         {0, 3.3, 0, 0.5},
         4,
         2,
         {1, 1},
         {0.5, 0.5},
         {},
         {}},
        {"-0.0 and 0.0 are one time",
         {5, -0.0, 1, 0.0},
         {0, 3.3, 0, 3.3},
         {0, 3.3, 0, 0.5},
         4,
         2,
         {-0.0, 0.0},
         {0.5, 0.5},
         {},
         {}},
        {"NaN times are one time",
         {0, kNaN, 1, kNaN},
         {0, 3.3, 0, 3.3},
         {0, 3.3, 0, 0.5},
         4,
         2,
         {kNaN, kNaN},
         {0.5, 0.5},
         {},
         {}},
        {"three STARTs",
         {0, 1, 2, 3, 4, 5, 6},
         {3.3, 3.3, 3.3, 3.3, 3.3, 3.3, 3.3},
         {3.3, 0, 3.3, 0, 3.3, 0, 0},
         7,
         0,
         {},
         {},
         {1, 3, 5},
         {2, 4}},
        {"one sample", {0}, {0}, {0}, 1, 0, {}, {}, {}, {}},
        {"no samples", {}, {}, {}, 0, 0, {}, {}, {}, {}},
        {"negative count", {}, {}, {}, -5, 0, {}, {}, {}, {}},
        {"smallest count", {}, {}, {}, INT_MIN, 0, {}, {}, {}, {}},
    };
}

// Walks the whole actual array, not just the expected part, so a write past the expected entries
// shows up as a lost sentinel. The actual array must be at least as long as the expected one for
// the whole expected list to be compared.
void expectPrefix(const Vec& actual, const Vec& expected, const char* what) {
    for (std::size_t k = 0; k < actual.size(); ++k) {
        const double want = k < expected.size() ? expected[k] : S;
        // Compares bits because some cases expect NaN or tell -0.0 from 0.0.
        EXPECT_TRUE(sameBits(actual[k], want))
            << what << "[" << k << "] = " << actual[k] << ", expected " << want;
    }
}

TYPED_TEST(WorkedExamples, EdgeExtraction) {
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        // The two spare entries leave something to check for stray writes even when a case has no
        // samples.
        const std::size_t room = c.times.size() + 2;
        Vec starts(room, S), stops(room, S), edges(room, S), levels(room, S);
        // A value no case expects, so a count of 0 has to be really written to pass.
        std::int32_t count = -99;
        EXPECT_EQ(TypeParam::getEdges(c.times.data(), c.scl.data(), c.sda.data(), c.count,
                                      starts.data(), stops.data(), edges.data(), levels.data(),
                                      &count),
                  1);
        EXPECT_EQ(count, c.edgeCount);
        expectPrefix(edges, c.edges, "edgeTimes");
        expectPrefix(levels, c.levels, "edgeLevels");
        expectPrefix(starts, c.starts, "startTimes");
        expectPrefix(stops, c.stops, "stopTimes");
    }
}

// Holds the edge times as they should look after marking, and bits that are fewer than the edges
// when some were dropped.
struct BitCase {
    const char* name;
    Vec edges, levels, starts;
    std::int32_t startCount;
    double threshold;
    Vec markedEdges;
    std::vector<std::int32_t> bits;
};

// In "a lost level reads 0.0" the threshold is -1.0 to make the loss visible. The START at 3 drops
// the first edge and with it the level stored for time 1, so the last edge reads 0.0 and gives 1,
// where its own level of -2.0 would have given 0. In "both twins can drop" the START at 3 lies
// both between 1 and 5 and between 1 and 7, so both gaps lose their first edge.
std::vector<BitCase> bitCases() {
    const Vec four = {1, 2, 3, 4};
    const Vec levels = {3.3, 0.0, 0.0, 3.3};
    return {
        {"worked example", four, levels, {2.5}, 1, 2.4, {1, -1, 3, 4}, {1, 0, 1}},
        {"START at an edge time drops nothing", four, levels, {2}, 1, 2.4, four, {1, 0, 0, 1}},
        {"START outside the edges drops nothing",
         four,
         levels,
         {0.5, 9},
         2,
         2.4,
         four,
         {1, 0, 0, 1}},
        {"two STARTs in one gap drop once",
         four,
         levels,
         {2.2, 2.7},
         2,
         2.4,
         {1, -1, 3, 4},
         {1, 0, 1}},
        {"START count zero drops nothing", four, levels, {2.5}, 0, 2.4, four, {1, 0, 0, 1}},
        {"neighbouring drops", four, levels, {1.5, 2.5}, 2, 2.4, {-1, -1, 3, 4}, {0, 1}},
        {"unordered STARTs meet a mark",
         four,
         levels,
         {2.5, 1.5},
         2,
         2.4,
         {1, -1, 3, 4},
         {1, 0, 1}},
        {"one edge never drops", {1}, {3.3}, {0.5, 1.5}, 2, 2.4, {1}, {1}},
        {"level at the threshold is 0", {1, 2}, {2.4, kNaN}, {}, 0, 2.4, {1, 2}, {0, 0}},
        {"dropping an edge drops its twin's level",
         {1, 5, 9, 1},
         {3.3, 3.3, 3.3, 3.3},
         {3},
         1,
         2.4,
         {-1, 5, 9, 1},
         {1, 1, 0}},
        {"a lost level reads 0.0",
         {1, 5, 9, 1},
         {0.5, 0.5, 0.5, -2.0},
         {3},
         1,
         -1.0,
         {-1, 5, 9, 1},
         {1, 1, 1}},
        {"both twins can drop",
         {1, 5, 1, 7},
         {3.3, 3.3, 3.3, 3.3},
         {3},
         1,
         2.4,
         {-1, 5, -1, 7},
         {1, 1}},
        {"a real -1.0 time drops like any edge",
         {-1, 2, 3},
         {3.3, 0, 3.3},
         {0},
         1,
         2.4,
         {-1, 2, 3},
         {0, 1}},
    };
}

TYPED_TEST(WorkedExamples, LevelToBit) {
    for (const BitCase& c : bitCases()) {
        SCOPED_TRACE(c.name);
        // Worked on as a copy, since the call writes marks into the edge times.
        Vec edges = c.edges;
        std::vector<std::int32_t> bits(edges.size() + 2, kBitSentinel);
        const std::int32_t count = static_cast<std::int32_t>(edges.size());
        EXPECT_EQ(TypeParam::toBits(edges.data(), c.starts.data(), c.levels.data(), &count,
                                    c.startCount, c.threshold, bits.data()),
                  1);
        // Dropping edges must not lower the count: marked entries still take up their places.
        EXPECT_EQ(count, static_cast<std::int32_t>(c.edges.size()));
        expectPrefix(edges, c.markedEdges, "edgeTimes");
        // Beyond the kept edges the sentinel must survive, which shows that the bits are packed at
        // the front and the tail is left alone.
        for (std::size_t k = 0; k < bits.size(); ++k) {
            EXPECT_EQ(bits[k], k < c.bits.size() ? c.bits[k] : kBitSentinel) << "bit " << k;
        }
    }
}

// Besides plain bits, covers values other than 0 and 1: {2, 0, 0, 0} reads as 1000 and gives 8,
// and the group {-3, 1, 0, 1} reads as 1101 and gives d.
TYPED_TEST(WorkedExamples, BitToHex) {
    struct Case {
        std::vector<std::int32_t> bits;
        std::int32_t count;
        std::string digits;
    };
    const std::vector<Case> cases = {
        {{1, 0, 1, 0, 0, 0, 0, 1}, 8, "a1"},
        {{2, 0, 0, 0}, 4, "8"},
        {{1, 1, 1, 1, -3, 1, 0, 1}, 8, "fd"},
        {{1, 1, 1, 1, 1, 1}, 6, "f"}, // the trailing two bits are dropped
        {{1}, 0, ""},
        {{1}, -7, ""},
        {{1}, INT_MIN, ""},
    };
    for (const Case& c : cases) {
        // Takes ownership, so the array is released with delete[] even if an assertion below ends
        // the test.
        const std::unique_ptr<char[]> text(TypeParam::toHex(c.bits.data(), c.count));
        ASSERT_NE(text, nullptr);
        // Compared by length because the digits carry no terminator. For counts of zero or less
        // this compares nothing, and the non-null check above is what counts.
        EXPECT_EQ(std::string(text.get(), c.digits.size()), c.digits);
    }
}

// Nine edges per byte: eight data bits, most significant first, then the acknowledge bit.
void appendByte(Vec& times, std::vector<std::int32_t>& bits, double& t, unsigned value, int ack) {
    // Edges are spaced one time unit apart and t is left at the next free time, so consecutive
    // calls make consecutive bytes: starting at 10, the first takes 10 to 18 and the next begins
    // at 19.
    for (int b = 7; b >= 0; --b) {
        times.push_back(t++);
        bits.push_back(static_cast<std::int32_t>((value >> b) & 1u));
    }
    times.push_back(t++);
    bits.push_back(ack);
}

// Gathers the outputs of one decoding call so that the tests can compare them after the working
// buffers are gone.
struct PacketResult {
    std::int32_t result;
    std::string text;
    Vec windowStarts;
};

template <class Impl>
PacketResult decode(const Vec& starts, std::int32_t startCount, const Vec& stops,
                    std::int32_t stopCount, const Vec& edges, const std::vector<std::int32_t>& bits,
                    std::int32_t edgeCount) {
    // Filled with a character that packet text does not contain, so a missing terminator would
    // leave a run of # in the result.
    std::vector<char> text(4096, kTextSentinel);
    // One entry per STOP plus two spare ones, which have to keep the sentinel.
    Vec windowStarts(stops.size() + 2, S);
    PacketResult r;
    r.result = Impl::packets(starts.data(), startCount, stops.data(), stopCount, edges.data(),
                             bits.data(), edgeCount, text.data(), windowStarts.data());
    // Copies up to the first terminator, so the call must have written one, even for an empty
    // text.
    r.text = text.data();
    r.windowStarts = windowStarts;
    return r;
}

// The first three bytes take the edges 10 to 36, inside the window from 5 to 50; the other two
// take 100 to 117, inside the window from 90 to 150. That gives two packets joined by a comma,
// each byte followed by its acknowledge bit.
TYPED_TEST(WorkedExamples, PacketDecodingExample) {
    Vec edges;
    std::vector<std::int32_t> bits;
    double t = 10;
    appendByte(edges, bits, t, 0xa0, 0);
    appendByte(edges, bits, t, 0x12, 0);
    appendByte(edges, bits, t, 0x34, 1);
    // Jumps past the first STOP at 50 and the second START at 90, so the next bytes fall in the
    // second window.
    t = 100;
    appendByte(edges, bits, t, 0xa1, 0);
    appendByte(edges, bits, t, 0xff, 1);
    const Vec starts = {5, 90};
    const Vec stops = {50, 150};
    const auto n = static_cast<std::int32_t>(edges.size());
    const PacketResult r = decode<TypeParam>(starts, 2, stops, 2, edges, bits, n);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.text, "a0 0 12 0 34 1,a1 0 ff 1");
    expectPrefix(r.windowStarts, {5, 90}, "packetStartTimes");
}

// One byte is kept fixed while the STARTs and STOPs around it vary, so the differences between
// cases come from the choice of window alone.
TYPED_TEST(WorkedExamples, PacketWindows) {
    Vec edges;
    std::vector<std::int32_t> bits;
    double t = 10;
    appendByte(edges, bits, t, 0xa0, 0); // edges 10..18
    const auto n = static_cast<std::int32_t>(edges.size());
    struct Case {
        const char* name;
        Vec starts;
        std::int32_t startCount;
        Vec stops;
        std::int32_t stopCount;
        std::string text;
        Vec windowStarts;
    };
    // In "short window gives an empty packet" the window 5 to 13 holds three edges and 14 to 30
    // holds four, neither a full group of nine, so two empty texts are joined into a single comma.
    // In the last case the STOP at 9 finds no edge and keeps START 5; after the STOP at 30 the
    // search meets 35 before 31 and takes it.
    const std::vector<Case> cases = {
        {"no STOP", {5}, 1, {30}, 0, "", {}},
        {"STOP before the first START", {5}, 1, {1, 30}, 2, "a0 0", {5, 5}},
        {"no later START repeats the window", {5}, 1, {30, 40}, 2, "a0 0,a0 0", {5, 5}},
        {"START count zero keeps the first START", {5, 20}, 0, {30, 40}, 2, "a0 0,a0 0", {5, 5}},
        {"edges at the bounds are outside", {10}, 1, {18}, 1, "", {10}},
        {"short window gives an empty packet", {5, 14}, 2, {13, 30}, 2, ",", {5, 14}},
        {"START equal to the STOP is not next", {5, 30, 31}, 3, {30, 40}, 2, "a0 0", {5, 31}},
        {"first START after the STOP in array order",
         {5, 35, 31},
         3,
         {9, 30, 40},
         3,
         "a0 0",
         {5, 5, 35}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacketResult r =
            decode<TypeParam>(c.starts, c.startCount, c.stops, c.stopCount, edges, bits, n);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.text, c.text);
        // The window starts have one entry per STOP, including those whose window held no edges.
        expectPrefix(r.windowStarts, c.windowStarts, "packetStartTimes");
    }
}

// Checks how the edge times are turned into the list that the bits are paired with: marks, zeros
// and repeated times.
TYPED_TEST(WorkedExamples, PacketEdgeList) {
    struct Case {
        const char* name;
        Vec edges;
        std::vector<std::int32_t> bits;
        std::string text;
    };
    // The bits 1010 0101 of a5, followed by an acknowledge bit of 0.
    const std::vector<std::int32_t> byteA5 = {1, 0, 1, 0, 0, 1, 0, 1, 0};
    std::vector<std::int32_t> withTail = byteA5;
    withTail.push_back(1);
    // With a shared time, the first and tenth entries are both at 1, so the later bit, 1, serves
    // for both; with the earlier bit the byte would read 25 instead of a5. In the case with a zero
    // at the ninth place, eight entries are left, one short of a group, so the text is empty.
    const std::vector<Case> cases = {
        {"a mark gives its place to the next entry",
         {1, -1, 2, 3, 4, 5, 6, 7, 8, 9},
         byteA5,
         "a5 0"},
        {"a zero after the first ends the list", {1, 2, 3, 4, 5, 6, 7, 8, 0, 9}, byteA5, ""},
        {"a zero first is a real time", {0, 1, 2, 3, 4, 5, 6, 7, 8}, byteA5, "a5 0"},
        {"two marks keep the second", {-1, -1, 2, 3, 4, 5, 6, 7, 8, 9}, byteA5, "a5 0"},
        {"values other than 0 and 1 are 1",
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {5, 0, -2, 0, 0, 9, 0, 1, 3},
         "a5 1"},
        {"a shared time takes the later bit",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 1},
         {0, 0, 1, 0, 0, 1, 0, 1, 0, 1},
         "a5 0"},
        {"trailing mark takes nothing", {1, 2, 3, 4, 5, 6, 7, 8, 9, -1}, byteA5, "a5 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = static_cast<std::int32_t>(c.edges.size());
        // The window starts below -1.0, so marks kept in the list fall into it.
        const PacketResult r = decode<TypeParam>({-2}, 1, {100}, 1, c.edges, c.bits, n);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.text, c.text);
    }
}

// A gap is measured from each ninth edge in a window to the one after it, so nine edges alone
// measure nothing and a tenth is needed.
TYPED_TEST(WorkedExamples, ClockStretching) {
    struct Case {
        const char* name;
        Vec edges;
        Vec starts;
        std::int32_t startCount;
        Vec stops;
        std::int32_t stopCount;
        Vec durations;
    };
    Vec nine = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    // Copies the nine base edges and appends more, leaving the base unchanged for the other cases.
    auto with = [&](std::initializer_list<double> more) {
        Vec v = nine;
        v.insert(v.end(), more);
        return v;
    };
    // With nineteen edges the gaps are 90 to 125 and 205 to 230, that is 35 and 25, and less the
    // period of 10 they store 25 and 15. In the last case the second mark stays in the list as an
    // entry, which makes 80 the ninth and 95 the tenth; the gap of 15 stores 5. Without that entry
    // there would be no tenth edge and nothing to measure.
    const std::vector<Case> cases = {
        {"worked example", with({125}), {5}, 1, {200}, 1, {25}},
        {"a gap of one period is not stretched", with({100}), {5}, 1, {200}, 1, {}},
        {"nine edges measure nothing", nine, {5}, 1, {200}, 1, {}},
        {"eighteen edges measure one gap",
         with({125, 135, 145, 155, 165, 175, 185, 195, 205}),
         {5},
         1,
         {300},
         1,
         {25}},
        {"nineteen edges measure two",
         with({125, 135, 145, 155, 165, 175, 185, 195, 205, 230}),
         {5},
         1,
         {300},
         1,
         {25, 15}},
        {"no later START measures again", with({125}), {5}, 1, {200, 210}, 2, {25, 25}},
        {"a zero entry is the time 0.0",
         {0, 10, 20, 30, 40, 50, 60, 70, 80, 95},
         {-5},
         1,
         {200},
         1,
         {5}},
        {"a mark after a mark stays",
         {10, -1, -1, 20, 30, 40, 50, 60, 70, 80, 95},
         {-5},
         1,
         {200},
         1,
         {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than any expected list here, because the call does not report how many durations
        // it wrote and the surviving sentinels have to show it.
        Vec out(8, S);
        EXPECT_EQ(TypeParam::stretching(10.0, c.starts.data(), c.startCount, c.stops.data(),
                                        c.stopCount, c.edges.data(),
                                        static_cast<std::int32_t>(c.edges.size()), out.data()),
                  1);
        expectPrefix(out, c.durations, "stretchDurations");
    }
}

// Not a typed test, since this step is not one of the members shared by Fast and Oracle; both
// versions are called side by side instead.
TEST(CountingLeadingTimes, ZerosThatFollowTheData) {
    struct Case {
        Vec times;
        std::int32_t edges;
        std::int32_t counted;
    };
    // The arrays are longer than the edge counts because the entry after the current one may be
    // read. {5, 9, 7, 0} with one edge stops at 1 although more times follow. {NaN, 4, 0, 0} gives
    // 2: NaN is not positive, but the 4 after it is, and the zero after 4 has another zero behind
    // it.
    const std::vector<Case> cases = {
        {{5, 9, 0, 0}, 2, 2}, {{0, 5, 0, 0}, 2, 2}, {{-2, -1, 3, 0}, 3, 0},
        {{5, 9, 7, 0}, 1, 1}, {{5, 9, 0, 0}, 0, 0}, {{kNaN, 4, 0, 0}, 3, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Korvel::Waveform::countLeadingTimes(c.times.data(), c.edges), c.counted);
        EXPECT_EQ(oracle::countLeading(c.times.data(), c.edges), c.counted);
    }
}

TYPED_TEST(WorkedExamples, DirectWithoutRisingEdge) {
    // SDA falls and rises under a high SCL: a START and a STOP, but no clock.
    const Vec t = {0, 1, 2, 3, 4};
    const Vec scl = {3.3, 3.3, 3.3, 3.3, 3.3};
    const Vec sda = {3.3, 0.0, 0.0, 3.3, 3.3};
    // The edges start as sentinels, but starts and stops must begin as zeros, or the counting
    // would run on through the filler.
    Vec edges(5, S), starts(5, 0.0), stops(5, 0.0);
    std::int32_t edgeCount = -1, startCount = -1, stopCount = -1;
    char text[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(TypeParam::direct(t.data(), scl.data(), sda.data(), 5, edges.data(), &edgeCount,
                                starts.data(), &startCount, stops.data(), &stopCount, text),
              1);
    EXPECT_EQ(edgeCount, 0);
    // The counts are bounded by the number of edges, so with no edge they are 0 even though the
    // times 1 and 3 are written to the arrays.
    EXPECT_EQ(startCount, 0);
    EXPECT_EQ(stopCount, 0);
    EXPECT_STREQ(text, "");
    expectPrefix(starts, {1, 0, 0, 0, 0}, "startTimes");
    expectPrefix(stops, {3, 0, 0, 0, 0}, "stopTimes");
}

// The text buffer still needs room for one character, since the terminator is written even without
// samples.
TYPED_TEST(WorkedExamples, DirectWithNoSamplesReadsNoArray) {
    std::int32_t edgeCount = -1, startCount = -1, stopCount = -1;
    char text[2] = {'#', '#'};
    // Arrays of zero entries: any read or write through them would fault.
    EXPECT_EQ(TypeParam::direct(nullptr, nullptr, nullptr, 0, nullptr, &edgeCount, nullptr,
                                &startCount, nullptr, &stopCount, text),
              1);
    EXPECT_EQ(edgeCount, 0);
    EXPECT_EQ(startCount, 0);
    EXPECT_EQ(stopCount, 0);
    EXPECT_STREQ(text, "");
}

// Here a negative count fails with 0 and leaves the outputs alone, unlike edge extraction, which
// accepts it, returns 1 and reports no edges.
TYPED_TEST(WorkedExamples, DirectWithNegativeCountWritesNothing) {
    for (const std::int32_t count : {-1, INT_MIN}) {
        // A value that a successful call could not leave behind, so a write to a count would be
        // noticed.
        std::int32_t edgeCount = -7, startCount = -7, stopCount = -7;
        char text[2] = {'#', '#'};
        EXPECT_EQ(TypeParam::direct(nullptr, nullptr, nullptr, count, nullptr, &edgeCount, nullptr,
                                    &startCount, nullptr, &stopCount, text),
                  0);
        EXPECT_EQ(edgeCount, -7);
        EXPECT_EQ(startCount, -7);
        EXPECT_EQ(stopCount, -7);
        EXPECT_EQ(text[0], '#');
    }
}

} // namespace

namespace {

// Counts at the ends of the int range: nothing is read past what the behaviour reads, and no
// arithmetic overflows.
TYPED_TEST(WorkedExamples, ExtremeCounts) {
    // One real time and the zero that ends the list, paired with a count of INT_MAX: a loop that
    // trusted the count would run off the array.
    const std::vector<double> edges = {1.0, 0.0};
    const std::vector<std::int32_t> bits = {1, 1};
    const double starts[] = {0.5}, stops[] = {9.0};
    char text[4] = {'#', '#', '#', '#'};
    double windowStarts[2] = {S, S};
    // A zero after the first entry ends the list, so only two entries are read.
    EXPECT_EQ(TypeParam::packets(starts, 1, stops, 1, edges.data(), bits.data(), INT_MAX, text,
                                 windowStarts),
              1);
    // The single edge lies in the window but is fewer than the nine needed for a byte, so the
    // packet is empty while its start time, 0.5, is still recorded.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(windowStarts[0], 0.5);
    EXPECT_EQ(windowStarts[1], S);

    // Passed both as edge times and as levels, which is harmless because the smallest count leaves
    // no entry to process.
    double marks[2] = {1.0, 2.0};
    std::int32_t bitOut[2] = {kBitSentinel, kBitSentinel};
    // Subtracting 1 from this value would overflow, so the bound n - 1 may not be formed before n
    // is known to be above 1.
    const std::int32_t smallest = INT_MIN;
    EXPECT_EQ(TypeParam::toBits(marks, starts, marks, &smallest, 1, 2.4, bitOut), 1);
    EXPECT_EQ(bitOut[0], kBitSentinel);
    EXPECT_EQ(marks[0], 1.0);

    double out[2] = {S, S};
    // With negative counts there are no windows and no edges to list, so the call succeeds and
    // writes no duration.
    EXPECT_EQ(TypeParam::stretching(1.0, starts, INT_MIN, stops, INT_MIN, marks, INT_MIN, out), 1);
    EXPECT_EQ(out[0], S);
    EXPECT_EQ(TypeParam::packets(starts, INT_MIN, stops, INT_MIN, marks, bits.data(), INT_MIN, text,
                                 windowStarts),
              1);
    EXPECT_STREQ(text, "");
}

} // namespace

namespace {

// Builds a capture sample by sample, with the time taken from the sample's position.
struct Samples {
    Vec t, scl, sda;
    void add(double c, double d) {
        // Times start at 1, not 0, because a zero time reads as the end of the data when STARTs
        // and STOPs are counted.
        t.push_back(static_cast<double>(t.size() + 1));
        scl.push_back(c);
        sda.push_back(d);
    }
    // Two samples per bit, SCL low and then high with SDA unchanged, so SDA moves only as SCL
    // falls and no false START or STOP arises. Passes 8 to 1 send the data bits, most significant
    // first, and pass 0 sends the acknowledge bit.
    void byte(unsigned value, int ack) {
        for (int b = 8; b >= 0; --b) {
            const bool high = b == 0 ? ack != 0 : ((value >> (b - 1)) & 1u) != 0;
            add(0.0, high ? 3.3 : 0.0);
            add(3.3, high ? 3.3 : 0.0); // rising edge
        }
    }
};

// The counts begin at -1 so that a count left unwritten differs from a true zero.
struct DirectResult {
    int result;
    Vec edges, starts, stops;
    std::int32_t edgeCount = -1, startCount = -1, stopCount = -1;
    std::string text;
};

// Gives the arrays one entry per sample, which is enough because each event belongs to a pair of
// neighbouring samples.
template <class Impl> DirectResult runDirect(const Samples& s) {
    const std::size_t n = s.t.size();
    DirectResult r;
    r.edges.assign(n, S);
    // Zeros rather than sentinels, since the counting step looks for where the positive times end.
    r.starts.assign(n, 0.0);
    r.stops.assign(n, 0.0);
    std::vector<char> text(256, '#');
    r.result = Impl::direct(s.t.data(), s.scl.data(), s.sda.data(), static_cast<std::int32_t>(n),
                            r.edges.data(), &r.edgeCount, r.starts.data(), &r.startCount,
                            r.stops.data(), &r.stopCount, text.data());
    r.text = text.data();
    return r;
}

// Two STARTs and two STOPs are found, but a single edge bounds both counts to 1. The one window
// left runs from 2 to 3 and the edge is at 7, so there is no packet.
TYPED_TEST(WorkedExamples, DirectCountsAreBoundedByTheEdges) {
    Samples s;
    s.add(3.3, 3.3);
    s.add(3.3, 0.0); // START at 2
    s.add(3.3, 3.3); // STOP at 3
    s.add(3.3, 0.0); // START at 4
    s.add(3.3, 3.3); // STOP at 5
    s.add(0.0, 3.3);
    s.add(3.3, 3.3); // the only rising edge, at 7
    const DirectResult r = runDirect<TypeParam>(s);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.edgeCount, 1);
    EXPECT_EQ(r.startCount, 1);
    EXPECT_EQ(r.stopCount, 1);
    // The times beyond the reported count are still written, so 4 and 5 stand in the arrays even
    // though the counts are 1.
    expectPrefix(r.starts, {2, 4, 0, 0, 0, 0, 0}, "startTimes");
    expectPrefix(r.stops, {3, 5, 0, 0, 0, 0, 0}, "stopTimes");
    EXPECT_EQ(r.text, "");
}

// The twenty edges are nine for the first byte, the extra pulse, nine for the second byte and the
// rise before the STOP. The repeated START falls between edges 9 and 10 and drops edge 9, so the
// second byte's bits follow directly on the first's. The last rise is a nineteenth bit and is left
// over.
TYPED_TEST(WorkedExamples, DirectMarksTheEdgeBeforeARepeatedStart) {
    Samples s;
    s.add(3.3, 3.3);
    s.add(3.3, 0.0); // START
    s.byte(0xa0, 0);
    s.add(0.0, 3.3);
    s.add(3.3, 3.3); // the extra SCL pulse before a repeated START
    s.add(3.3, 0.0); // repeated START
    s.byte(0xa1, 1);
    s.add(0.0, 0.0);
    s.add(3.3, 0.0); // SCL rises before the STOP
    s.add(3.3, 3.3); // STOP
    const DirectResult r = runDirect<TypeParam>(s);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.edgeCount, 20); // marked entries still count
    EXPECT_EQ(r.startCount, 2);
    EXPECT_EQ(r.stopCount, 1);
    EXPECT_EQ(r.edges[9], -1.0);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(r.edges[k] == -1.0, k == 9) << "edge " << k;
    }
    // The capture has more samples than edges, so this entry exists and must keep its sentinel.
    EXPECT_EQ(r.edges[20], S);
    EXPECT_EQ(r.text, "a0 0 a1 1");
}

} // namespace

namespace {

// The eighteen bits of a5 0 3c 0 are written from place 0, but the kept mark takes the first of
// them. Inside the window the bits thus start at the second one and end with the extra zero:
// 01001010 0 01111000 0, which reads 4a 0 78 0.
TYPED_TEST(WorkedExamples, DirectReadsAZeroBitAfterNeighbouringDrops) {
    // Two STARTs in neighbouring edge gaps drop both edges; the second mark stays in the kept
    // list, so the last kept edge reads the bit one past those written: 0, not leftovers.
    Samples s;
    s.add(3.3, 3.3);
    s.add(3.3, 0.0); // START at 2, before any edge
    s.add(0.0, 3.3);
    s.add(3.3, 3.3); // edge 0
    s.add(3.3, 0.0); // START: drops edge 0
    s.add(0.0, 3.3);
    s.add(3.3, 3.3); // edge 1
    s.add(3.3, 0.0); // START: drops edge 1
    s.byte(0xa5, 0);
    s.byte(0x3c, 0);
    // No further SCL rise comes before this STOP, so the window holds exactly eighteen edges and
    // the extra bit completes the second group.
    s.add(3.3, 3.3); // STOP straight after the acknowledge clock
    const DirectResult r = runDirect<TypeParam>(s);
    EXPECT_EQ(r.result, 1);
    // The two dropped edges are still counted along with the eighteen of the two bytes.
    EXPECT_EQ(r.edgeCount, 20);
    EXPECT_EQ(r.edges[0], -1.0);
    EXPECT_EQ(r.edges[1], -1.0);
    // Bits pair with kept entries, which run one behind the edges after the kept mark.
    EXPECT_EQ(r.text, "4a 0 78 0");
}

} // namespace
