// The viewer's data from korvel-decode: the change stream must be the changes the decoder
// read, the levels must stay within their band of every sample, and the span timing must be
// the decoder's own.
#include "bus/bus_decoder.h"
#include "bus_decoder/bus_builder.h"
#include "korvel/decode.h"
#include "support/captures.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using Korvel::Testing::kSharedCaptures;

// Lets ViewPtr release a view through the library's own free function, so an ASSERT that leaves a
// test early still frees it. unique_ptr does not call the deleter for a null pointer.
struct ViewFree {
    void operator()(korvel_decode_view* v) const { korvel_decode_view_free(v); }
};
using ViewPtr = std::unique_ptr<korvel_decode_view, ViewFree>;

// Opens a capture with default options and hands ownership to the caller. EXPECT is used because
// ASSERT can't leave a function that returns a value, so a failed open still returns and may give
// a null pointer. That is why callers follow with ASSERT_TRUE on the view.
ViewPtr openView(const std::string& path) {
    korvel_decode_view* raw = nullptr;
    char error[256] = {};
    EXPECT_EQ(korvel_decode_view_file(path.c_str(), nullptr, nullptr, &raw, error, sizeof error),
              KORVEL_DECODE_OK)
        << path << ": " << error;
    return ViewPtr(raw);
}

// Reads one unsigned number of seven bits per byte, lowest group first, where a set top bit means
// that another byte follows. The pointer is left just past the number. Bytes 8D 01 give 0x0D + (1
// << 7) = 141.
std::uint64_t varint(const std::uint8_t*& p) {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = *p++;
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            return v;
        }
    }
}

// The change stream read back as the decoder's input, in the view's time.
Korvel::Bus::LineTrace replay(const korvel_decode_view* view) {
    // The header supplies what the change stream leaves out: the lines before the first change,
    // the start time and the length of a tick. Without them the steps below could not be turned
    // into times and line states.
    korvel_decode_view_info info{};
    EXPECT_EQ(korvel_decode_view_get_info(view, &info), KORVEL_DECODE_OK);
    Korvel::Bus::LineTrace trace;
    trace.initial = static_cast<std::uint8_t>(info.initial_lines);
    trace.resolution = info.resolution;
    trace.startTime = info.start_time;
    trace.endTime = info.end_time;
    std::size_t size = 0;
    const std::uint8_t* p = korvel_decode_view_changes(view, &size);
    const std::uint8_t* end = p + size;
    std::uint64_t tick = 0;
    std::uint8_t lines = trace.initial;
    while (p != nullptr && p < end) {
        // One number holds both parts of a change: the upper bits are the ticks since the previous
        // change, the low two bits are the lines that toggled. 141 means 35 ticks later (141 >> 2)
        // with bit 0 flipped (141 & 3 = 1).
        const std::uint64_t v = varint(p);
        tick += v >> 2;
        lines = static_cast<std::uint8_t>(lines ^ (v & 3));
        trace.changes.push_back(
            {info.start_time + static_cast<double>(tick) * info.tick, tick, lines});
    }
    // Ties the stream to the count in the info, so a stream that ends early or runs on is noticed
    // even where no caller compares the changes.
    EXPECT_EQ(trace.changes.size(), info.change_count);
    return trace;
}

std::string packetText(const korvel_decode_result* r) {
    // The first call has no buffer and only asks for the length; one more byte leaves room for a
    // terminator. The second call fills the buffer, and its result trims that extra byte away, so
    // that strings compare equal by length too.
    std::string text(korvel_decode_packet_text(r, nullptr, 0) + 1, '\0');
    text.resize(korvel_decode_packet_text(r, text.data(), text.size()));
    return text;
}

// Decodes each capture by three routes, the view, the plain file call and a replay of the view's
// change stream, and wants one answer from all of them. Both file forms of a capture are tried, so
// logic and analog input are covered.
TEST(ViewData, ChangeStreamIsWhatTheDecoderReadForEverySharedCapture) {
    ASSERT_TRUE(Korvel::Testing::haveCaptures()) << "the real captures are missing";
    for (const auto& c : kSharedCaptures) {
        for (const char* suffix : {".sr", ".csv"}) {
            const std::string path = Korvel::Testing::capturePath(c, suffix).string();
            SCOPED_TRACE(path);
            const ViewPtr view = openView(path);
            ASSERT_TRUE(view);
            const korvel_decode_result* result = korvel_decode_view_result(view.get());
            // The view's decode is korvel_decode_file's, and the bytes that crossed the bus.
            korvel_decode_result* direct = nullptr;
            ASSERT_EQ(korvel_decode_file(path.c_str(), nullptr, nullptr, &direct, nullptr, 0),
                      KORVEL_DECODE_OK);
            EXPECT_EQ(packetText(result), packetText(direct));
            EXPECT_EQ(korvel_decode_segment_count(result), korvel_decode_segment_count(direct));
            // The direct result is a plain pointer with no owner, so it is freed by hand once the
            // comparisons are done. The view's result was only borrowed from the view and is not
            // freed here.
            korvel_decode_result_free(direct);
            EXPECT_EQ(packetText(result), Korvel::Testing::busText(c));
            // Fed back to the decoder, the stream gives the same segments.
            const Korvel::Bus::DecodeResult again = Korvel::Bus::decode(replay(view.get()));
            EXPECT_EQ(Korvel::Bus::packetText(again), packetText(result));
            // This has to be an ASSERT, as the loop below uses the replayed segment index to ask
            // the library for its own segment.
            ASSERT_EQ(again.segments.size(), korvel_decode_segment_count(result));
            korvel_decode_view_info info{};
            korvel_decode_view_get_info(view.get(), &info);
            for (std::size_t s = 0; s < again.segments.size(); ++s) {
                korvel_decode_segment seg{};
                // A time rounded to the nearest tick is off by at most half a tick, which is the
                // tolerance used for the start times below.
                korvel_decode_get_segment(result, s, &seg);
                // Analog times are carried in whole ticks of the finest sample step.
                EXPECT_NEAR(again.segments[s].startTime, seg.start_time, info.tick / 2)
                    << "segment " << s;
                EXPECT_EQ(again.segments[s].bytes.size(), seg.byte_count) << "segment " << s;
            }
            // Only the CSV form carries voltages, so only it may report levels; the .sr form of
            // these captures holds logic samples.
            EXPECT_EQ(info.has_levels, std::string(suffix) == ".csv" ? 1 : 0);
        }
    }
}

TEST(ViewData, SpanTimingOverTheWholeCaptureIsTheDecodersTiming) {
    ASSERT_TRUE(Korvel::Testing::haveCaptures()) << "the real captures are missing";
    for (const auto& c : kSharedCaptures) {
        const std::string path = Korvel::Testing::capturePath(c, ".sr").string();
        SCOPED_TRACE(path);
        const ViewPtr view = openView(path);
        ASSERT_TRUE(view);
        korvel_decode_view_info info{};
        korvel_decode_view_get_info(view.get(), &info);
        korvel_decode_measurement span[KORVEL_DECODE_T_COUNT] = {};
        // With the span set to the exact start and end of the capture, no measurement may be lost
        // at either edge. The counts must match exactly and the extremes to within floating-point
        // rounding.
        ASSERT_EQ(korvel_decode_view_span_timing(view.get(), info.start_time, info.end_time, span),
                  KORVEL_DECODE_OK);
        const korvel_decode_result* result = korvel_decode_view_result(view.get());
        for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
            korvel_decode_measurement whole{};
            korvel_decode_get_measurement(result, p, &whole);
            EXPECT_EQ(span[p].count, whole.count) << korvel_decode_parameter_name(p);
            EXPECT_DOUBLE_EQ(span[p].min, whole.min) << korvel_decode_parameter_name(p);
            EXPECT_DOUBLE_EQ(span[p].max, whole.max) << korvel_decode_parameter_name(p);
        }
    }
}

TEST(ViewData, SpansFromStopToStopShareOutTheWholeTiming) {
    ASSERT_TRUE(Korvel::Testing::haveCaptures()) << "the real captures are missing";
    const std::string path = Korvel::Testing::capturePath(kSharedCaptures[0], ".sr").string();
    const ViewPtr view = openView(path);
    ASSERT_TRUE(view);
    const korvel_decode_result* result = korvel_decode_view_result(view.get());
    // pca9571_warning: a one-byte read, STOP, then a one-byte write.
    ASSERT_EQ(korvel_decode_segment_count(result), 2u);
    korvel_decode_segment first{}, second{};
    korvel_decode_get_segment(result, 0, &first);
    korvel_decode_get_segment(result, 1, &second);
    korvel_decode_measurement a[KORVEL_DECODE_T_COUNT] = {}, b[KORVEL_DECODE_T_COUNT] = {};
    // The two spans meet at the end of the first segment. That shared instant shows which span
    // owns a measurement that begins on the boundary.
    ASSERT_EQ(korvel_decode_view_span_timing(view.get(), first.start_time, first.end_time, a),
              KORVEL_DECODE_OK);
    ASSERT_EQ(korvel_decode_view_span_timing(view.get(), first.end_time, second.end_time, b),
              KORVEL_DECODE_OK);
    // The gap after the STOP is closed by a START that lies beyond this span, so it must not be
    // counted here.
    EXPECT_EQ(a[KORVEL_DECODE_T_BUS_FREE].count, 0u);
    // The span that begins at the STOP measures the bus free time to the next START.
    EXPECT_EQ(b[KORVEL_DECODE_T_BUS_FREE].count, 1u);
    EXPECT_NEAR(b[KORVEL_DECODE_T_BUS_FREE].min, second.start_time - first.end_time, 1e-12);
    for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
        korvel_decode_measurement whole{};
        korvel_decode_get_measurement(result, p, &whole);
        // Each measurement must fall into exactly one of the two spans: one counted twice would
        // make the sum too large, one dropped at the boundary would make it too small.
        EXPECT_EQ(a[p].count + b[p].count, whole.count) << korvel_decode_parameter_name(p);
        if (whole.count > 0) {
            // The minimum of a span with no measurements says nothing, so the other span's value
            // is taken alone. With counts 0 and 3 the result is b's minimum; with 2 and 3 it is
            // the smaller of both. The case where both are empty is kept out by the check on the
            // whole count.
            const double min = a[p].count == 0   ? b[p].min
                               : b[p].count == 0 ? a[p].min
                                                 : std::min(a[p].min, b[p].min);
            EXPECT_DOUBLE_EQ(min, whole.min) << korvel_decode_parameter_name(p);
        }
    }
    // A span whose start lies after its end is refused as a bad argument, not treated as empty.
    EXPECT_EQ(korvel_decode_view_span_timing(view.get(), 1.0, 0.5, a), KORVEL_DECODE_BAD_ARGUMENT);
}

// Samples of any width in chunks of any size, so that a sample can be split between chunks.
std::string writeSession(const std::string& name, const std::string& samples, unsigned unitSize,
                         unsigned sclBit, unsigned sdaBit, std::size_t chunk) {
    // The process id keeps test runs that share the temporary directory from writing over each
    // other's file.
    const std::string path =
        (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".sr"))
            .string();
    std::filesystem::remove(path);
    std::vector<Korvel::Testing::ZipMember> entries;
    const auto add = [&](const std::string& entry, std::string data) {
        Korvel::Testing::ZipMember member;
        member.name = entry;
        member.data = std::move(data);
        entries.push_back(std::move(member));
    };
    // The sample rate must agree with the 1e6 given to the BusBuilder by the caller, and the probe
    // total is eight for each byte of a sample, so that the reader splits the data at the right
    // width.
    std::string meta = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n"
                       "samplerate=1 MHz\nunitsize=" +
                       std::to_string(unitSize) + "\ntotal probes=" + std::to_string(8 * unitSize) +
                       "\n";
    // Probes are numbered from 1 while bits count from 0, so SCL on bit 9 is written as
    // probe10=SCL. The remaining bits get names that can't be taken for either bus line.
    for (unsigned bit = 0; bit < 8 * unitSize; ++bit) {
        const std::string n = bit == sclBit   ? "SCL"
                              : bit == sdaBit ? "SDA"
                                              : "D" + std::to_string(bit);
        meta += "probe" + std::to_string(bit + 1) + "=" + n + "\n";
    }
    add("version", "2");
    add("metadata", meta);
    // Chunk names also count from 1. The cut ignores sample borders: with 3-byte samples and
    // chunks of 5, the first chunk holds sample 0 and two bytes of sample 1, whose last byte opens
    // the second chunk. substr shortens the final chunk to what is left.
    for (std::size_t at = 0, k = 1; at < samples.size(); at += chunk, ++k) {
        add("logic-1-" + std::to_string(k), samples.substr(at, chunk));
    }
    Korvel::Testing::writeFile(path, Korvel::Testing::zipOf(entries));
    return path;
}

TEST(ViewData, WideSamplesSplitBetweenChunksGiveTheDecodersChanges) {
    // Every case below packs this one bus sequence, so differences in the result can only come
    // from the sample width, the bit positions or the chunk size.
    Korvel::Testing::BusBuilder bus(1e6);
    bus.idle(20e-6).start().byte(0xA0, true).byte(0x10, true).repeatedStart();
    bus.byte(0xA1, true).byte(0x5A, true).byte(0xC3, false).stop().finish();
    const struct {
        unsigned unitSize, sclBit, sdaBit, noiseBit;
        std::size_t chunk; // bytes per chunk file
    } kCases[] = {
        {1, 0, 1, 7, 4096},
        {1, 6, 2, 4, 1001},
        {2, 9, 12, 0, 4097},
        {3, 17, 1, 23, 5},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE("unit size " + std::to_string(k.unitSize) + ", chunks of " +
                     std::to_string(k.chunk));
        std::string samples;
        for (std::size_t i = 0; i < bus.samples.size(); ++i) {
            std::vector<std::uint8_t> sample(k.unitSize, 0);
            const auto set = [&](unsigned bit) {
                // Bits are laid out with the lowest byte first. SCL on bit 9 lands in byte 1 with
                // mask 0x02, and SDA on bit 12 in the same byte with mask 0x10.
                sample[bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
            };
            // In the builder's samples bit 0 is SCL and bit 1 is SDA. They are moved to the
            // positions of the case here, and the view has to bring them back to bits 0 and 1 for
            // the comparison with the reference trace.
            if (bus.samples[i] & 1)
                set(k.sclBit);
            if (bus.samples[i] & 2)
                set(k.sdaBit);
            if (i % 2)
                set(k.noiseBit); // a channel that toggles every sample is no change
            samples.append(sample.begin(), sample.end());
        }
        const std::string path =
            writeSession("korvel-view-wide", samples, k.unitSize, k.sclBit, k.sdaBit, k.chunk);
        const ViewPtr view = openView(path);
        ASSERT_TRUE(view);
        const korvel_decode_result* result = korvel_decode_view_result(view.get());
        // Each byte is followed by its acknowledge bit, where 0 means acknowledged: the last byte
        // was built with false and so reads c3 1. The repeated START keeps both parts in one line
        // of text.
        EXPECT_EQ(packetText(result), "a0 0 10 0 a1 0 5a 0 c3 1");
        const Korvel::Bus::LineTrace trace = replay(view.get());
        const Korvel::Bus::LineTrace want = Korvel::Bus::linesFromLogic(bus.samples, 1, 0, 1, 1e6);
        // Equal counts are needed before the loop, which indexes both traces up to the reference's
        // size.
        ASSERT_EQ(trace.changes.size(), want.changes.size());
        for (std::size_t c = 0; c < want.changes.size(); ++c) {
            EXPECT_EQ(trace.changes[c].sample, want.changes[c].sample) << "change " << c;
            EXPECT_EQ(trace.changes[c].lines, want.changes[c].lines) << "change " << c;
        }
        korvel_decode_view_info info{};
        korvel_decode_view_get_info(view.get(), &info);
        // One tick is one sample here and the first sample is tick 0, so the last of n samples
        // stands at n - 1.
        EXPECT_EQ(info.end_tick, bus.samples.size() - 1);
        std::filesystem::remove(path);
    }
}

TEST(ViewData, AnalogSessionGivesLevelsAndTheDecodersChanges) {
    Korvel::Testing::BusBuilder bus(1e6);
    bus.idle(20e-6).start().byte(0xA0, true).byte(0x5A, false).stop().finish();
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("korvel-view-analog-" + std::to_string(::getpid()) + ".sr"))
                                 .string();
    std::vector<Korvel::Testing::ZipMember> entries;
    const auto add = [&](const std::string& entry, std::string data) {
        Korvel::Testing::ZipMember member;
        member.name = entry;
        member.data = std::move(data);
        entries.push_back(std::move(member));
    };
    // There are no logic probes at all, so the bus lines can only be found through the names of
    // the two analog channels.
    add("metadata", "[device 1]\ncapturefile=logic-1\ntotal probes=0\ntotal analog=2\n"
                    "samplerate=1 MHz\nanalog1=SCL\nanalog2=SDA\n");
    for (unsigned line = 0; line < 2; ++line) {
        std::string volts;
        for (const std::uint8_t lines : bus.samples) {
            const float v = (lines >> line) & 1U ? 3.3F : 0.0F;
            volts.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
        // Two chunks per channel, cut in the middle.
        const std::size_t half = volts.size() / 8 * 4;
        // Dividing by 8 before multiplying by 4 keeps the cut on a whole float: 7 samples are 28
        // bytes, and 28 / 8 * 4 = 12 puts three floats in the first chunk and four in the second.
        add("analog-1-" + std::to_string(line + 1) + "-1", volts.substr(0, half));
        add("analog-1-" + std::to_string(line + 1) + "-2", volts.substr(half));
    }
    Korvel::Testing::writeFile(path, Korvel::Testing::zipOf(entries));
    const ViewPtr view = openView(path);
    ASSERT_TRUE(view);
    EXPECT_EQ(packetText(korvel_decode_view_result(view.get())), "a0 0 5a 1");
    korvel_decode_view_info info{};
    korvel_decode_view_get_info(view.get(), &info);
    EXPECT_EQ(info.has_levels, 1);
    const Korvel::Bus::LineTrace trace = replay(view.get());
    const Korvel::Bus::LineTrace want = Korvel::Bus::linesFromLogic(bus.samples, 1, 0, 1, 1e6);
    ASSERT_EQ(trace.changes.size(), want.changes.size());
    for (std::size_t c = 0; c < want.changes.size(); ++c) {
        // The samples are one tick apart, so the tick of each change can be compared directly with
        // the sample index in the logic trace.
        EXPECT_EQ(trace.changes[c].sample, want.changes[c].sample) << "change " << c;
    }
    std::filesystem::remove(path);
}

// Corner points of one line's level curve. Both vectors have the same length, and equal indexes
// belong to the same point.
struct Points {
    std::vector<std::uint64_t> ticks;
    std::vector<int> codes;
};

Points levels(const korvel_decode_view* view, unsigned line) {
    std::size_t size = 0;
    const std::uint8_t* p = korvel_decode_view_levels(view, line, &size);
    const std::uint8_t* end = p + size;
    Points out;
    std::uint64_t tick = 0;
    while (p != nullptr && p < end) {
        // Each point is a varint with the ticks since the previous point, then one byte of level
        // code. The varint must be read first, as it moves the pointer on to the code.
        tick += varint(p);
        out.ticks.push_back(tick);
        out.codes.push_back(*p++);
    }
    return out;
}

TEST(ViewData, LevelsStayWithinTheirBandOfEverySample) {
    // The point limits make sure that the curve is really thinned out: flat stretches may cost
    // almost nothing, while each slow edge is allowed its 50 samples, giving 40 + 8 * 50 = 440.
    // Noise beyond the band may keep all 4000.
    const struct {
        const char* name;
        double noise;          // volts, alternating sign from sample to sample
        std::size_t ramp;      // samples per edge
        std::size_t maxPoints; // per line, for 4000 samples with 8 edges
    } kCases[] = {
        {"clean square wave", 0.0, 1, 40},
        {"square wave with 5 mV of noise", 0.005, 1, 40},
        {"slow edges", 0.0, 50, 40 + 8 * 50},
        {"noise above the band", 0.05, 1, 4000},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        const std::size_t n = 4000;
        std::vector<double> t(n), scl(n), sda(n);
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = 1e-6 * static_cast<double>(i);
            // A new edge starts every 500 samples, which gives 8 in 4000. With a ramp of 50, phase
            // 25 gives up = 0.5 and so 1.65 V; with a ramp of 1 the full level is reached one
            // sample after the block begins.
            const std::size_t phase = i % 500;
            const double up =
                std::min(1.0, static_cast<double>(phase) / static_cast<double>(k.ramp));
            const double level = i / 500 % 2 ? 3.3 * up : 3.3 * (1 - up);
            const double noise = (i % 2 ? 1 : -1) * k.noise;
            scl[i] = level + noise;
            sda[i] = 3.3 - level + noise;
        }
        korvel_decode_view* raw = nullptr;
        ASSERT_EQ(korvel_decode_view_analog(t.data(), scl.data(), sda.data(), n, nullptr, &raw,
                                            nullptr, 0),
                  KORVEL_DECODE_OK);
        const ViewPtr view(raw);
        korvel_decode_view_info info{};
        korvel_decode_view_get_info(view.get(), &info);
        ASSERT_EQ(info.has_levels, 1);
        for (unsigned line = 0; line < 2; ++line) {
            const Points pts = levels(view.get(), line);
            // The interpolation below reads the points at seg and seg + 1, so at least two are
            // needed.
            ASSERT_GE(pts.ticks.size(), 2u);
            EXPECT_LE(pts.ticks.size(), k.maxPoints) << "line " << line;
            // The curve has to reach from the first tick to the last, or samples at the ends would
            // have no segment to be checked against.
            EXPECT_EQ(pts.ticks.front(), 0u);
            EXPECT_EQ(pts.ticks.back(), info.end_tick);
            const std::vector<double>& v = line == 0 ? scl : sda;
            std::size_t seg = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const double tick = std::round((t[i] - info.start_time) / info.tick);
                // Moves to the segment that holds this tick; samples come in time order, so it
                // never has to go back. With points at 0, 10 and 20, tick 10 stays in the first
                // segment and tick 11 moves to the second. The size check keeps seg + 1 a valid
                // index.
                while (seg + 2 < pts.ticks.size() &&
                       static_cast<double>(pts.ticks[seg + 1]) < tick) {
                    ++seg;
                }
                const double t0 = static_cast<double>(pts.ticks[seg]);
                const double t1 = static_cast<double>(pts.ticks[seg + 1]);
                // Two points may share a tick, as in a vertical step; the fraction is then 0 and a
                // division by zero is avoided.
                const double f = t1 > t0 ? (tick - t0) / (t1 - t0) : 0.0;
                const double code = pts.codes[seg] + f * (pts.codes[seg + 1] - pts.codes[seg]);
                const double volts = info.level_low + code * info.level_step;
                // The allowed error is the band plus half a code step, since a code is a whole
                // number and the voltage is rounded to it. The 1e-9 absorbs floating-point error.
                ASSERT_LE(std::abs(volts - v[i]), (info.level_band + 0.5) * info.level_step + 1e-9)
                    << "line " << line << " sample " << i;
            }
        }
    }
}

TEST(ViewData, ARestingLineWithNoiseCostsTwoPoints) {
    // Levels are coded from 0 V, so millivolts of noise on an idle 3.3 V bus stay in the band.
    std::vector<double> t(5000), v(5000);
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = 1e-6 * static_cast<double>(i);
        // The noise moves between 3.297 V and 3.304 V, a range of 7 mV that must not produce any
        // corner points of its own.
        v[i] = 3.3 + (i % 3 == 0 ? 0.004 : -0.003);
    }
    korvel_decode_view* raw = nullptr;
    ASSERT_EQ(korvel_decode_view_analog(t.data(), v.data(), v.data(), t.size(), nullptr, &raw,
                                        nullptr, 0),
              KORVEL_DECODE_OK);
    const ViewPtr view(raw);
    korvel_decode_view_info info{};
    korvel_decode_view_get_info(view.get(), &info);
    // No sample comes near 0 V, so this shows that the scale does not start at the lowest sample.
    // A scale fitted to the 7 mV range would turn the noise into large code steps.
    EXPECT_EQ(info.level_low, 0.0);
    // A flat line needs just its first and last point.
    EXPECT_EQ(levels(view.get(), 0).ticks.size(), 2u);
    EXPECT_EQ(levels(view.get(), 1).ticks.size(), 2u);
}

TEST(ViewData, HostileInputIsRefusedOrBounded) {
    // Times that run backwards or are not finite keep the tick before; a span of 10^300 ticks
    // of the finest step is widened to fit.
    const double nan = std::nan("");
    std::vector<double> t = {0.0, 1e-300, 5e-301, nan, 1.0, 2.0};
    std::vector<double> v = {0.0, 3.3, nan, 3.3, 0.0, 3.3};
    korvel_decode_view* raw = nullptr;
    ASSERT_EQ(korvel_decode_view_analog(t.data(), v.data(), v.data(), t.size(), nullptr, &raw,
                                        nullptr, 0),
              KORVEL_DECODE_OK);
    const ViewPtr view(raw);
    korvel_decode_view_info info{};
    korvel_decode_view_get_info(view.get(), &info);
    // Whole numbers up to 2^52 are exact in a double, so ticks in this range can be turned into
    // times without losing units.
    EXPECT_LE(info.end_tick, 1ULL << 52);
    const Points pts = levels(view.get(), 0);
    for (std::size_t i = 1; i < pts.ticks.size(); ++i) {
        // The steps are unsigned, so a step backwards would show up here as a wrapped sum: tick
        // 100 plus a step of 2^64 - 5 comes out as 95.
        EXPECT_GE(pts.ticks[i], pts.ticks[i - 1]);
    }
    EXPECT_EQ(korvel_decode_view_analog(nullptr, nullptr, nullptr, 3, nullptr, &raw, nullptr, 0),
              KORVEL_DECODE_BAD_ARGUMENT);
    char error[128] = {};
    EXPECT_EQ(
        korvel_decode_view_file("/nonexistent/x.sr", nullptr, nullptr, &raw, error, sizeof error),
        KORVEL_DECODE_FAILED);
    // raw still held the first view's pointer before the refused calls, so null here shows that
    // the output was cleared on failure. The first view itself stays owned by the ViewPtr above.
    EXPECT_EQ(raw, nullptr);
    EXPECT_STREQ(error, "file not found: /nonexistent/x.sr");
}

} // namespace
