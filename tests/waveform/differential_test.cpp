// The fast implementation against the oracle on randomised inputs: ordered, repeated and
// unordered times, NaN, infinities, negative times and real times of -1.0, voltages of
// exactly 2.4, -1.0 marks, zeros, empty arrays. Every output array is compared in full,
// including the entries past the written ones, which both must leave at their sentinel.
#include "korvel/korvel.h"
#include "waveform/impls.h"
#include "waveform/search.h"
#include "waveform/synth_capture.h"

#include "waveform/waveform.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace waveform_test;
using Vec = std::vector<double>;
using Bits = std::vector<std::int32_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 17 significant digits are enough to restore a double exactly, so a failing input can be copied
// from the message, and neighbours of 2.4 stay distinguishable.
std::string show(const Vec& v) {
    std::ostringstream out;
    out.precision(17);
    for (const double x : v) {
        out << x << ' ';
    }
    return out.str();
}

// Reports the first difference only and returns an empty string when there is none, so callers can
// join several results and test the sum for emptiness. The loop runs over the length of fast, so
// slow must be at least as long.
std::string compare(const Vec& fast, const Vec& slow, const char* what) {
    for (std::size_t k = 0; k < fast.size(); ++k) {
        // Plain == would call two NaNs different and would accept 0.0 for -0.0; the inputs contain
        // both.
        if (!sameBits(fast[k], slow[k])) {
            std::ostringstream out;
            out.precision(17);
            out << what << "[" << k << "]: fast " << fast[k] << ", oracle " << slow[k] << "\n";
            return out.str();
        }
    }
    return "";
}

std::string compare(const Bits& fast, const Bits& slow, const char* what) {
    for (std::size_t k = 0; k < fast.size(); ++k) {
        if (fast[k] != slow[k]) {
            return std::string(what) + "[" + std::to_string(k) + "]: fast " +
                   std::to_string(fast[k]) + ", oracle " + std::to_string(slow[k]) + "\n";
        }
    }
    return "";
}

// Random inputs drawn from one generator per seed. Each draw moves the generator on, so adding,
// removing or reordering a draw changes what the later draws of a seed give, and a seed noted from
// an earlier failure no longer means the same case.
class Inputs {
public:
    explicit Inputs(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. n must not be zero, as it is the divisor; callers with a possibly empty
    // array check that first.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    // Each entry is equally likely, so a value listed twice comes up twice as often. The pool must
    // not be empty.
    template <class T> T pick(std::initializer_list<T> pool) {
        return *(pool.begin() + below(pool.size()));
    }

    double special() { return pick({kNaN, kInf, -kInf, -1.0, 0.0, -0.0, -2.5, 1e300, -1e-300}); }

    // Times of one of several shapes, most of them close to real captures.
    Vec times(std::size_t n) {
        Vec v(n);
        const std::size_t shape = below(7);
        // Starting below zero lets an ordinary time land on -1.0: from -3.0, two steps of 1.0
        // reach it. Such a time has to be treated alike by both implementations although it equals
        // the mark.
        double t = pick({-3.0, -1.0, -0.0, 0.0, 0.5, 1.0, 2.0});
        for (std::size_t k = 0; k < n; ++k) {
            switch (shape) {
            case 0: // strictly increasing
                t += pick({1.0, 0.5, 2.0, 0.25});
                v[k] = t;
                break;
            case 1: // increasing with repeats
                // One step in four is 0.0, which repeats the previous time.
                t += pick({0.0, 1.0, 1.0, 0.5});
                v[k] = t;
                break;
            case 2: // small unordered integers: many collisions
                // Eight possible values, -2.0 to 5.0, so longer arrays must contain duplicates.
                v[k] = static_cast<double>(below(8)) - 2.0;
                break;
            case 3: // increasing with specials
                t += 1.0;
                // t advances even when a special value is stored, so the series goes on in order
                // behind it.
                v[k] = chance(15) ? special() : t;
                break;
            case 4: // increasing with -1.0 marks, often neighbouring
                t += 1.0;
                v[k] = chance(25) ? -1.0 : t;
                break;
            case 5: // increasing with zeros
                t += 1.0;
                v[k] = chance(15) ? 0.0 : t;
                break;
            default: // anything
                // Half specials, half multiples of 0.5 from -2.0 to 7.5, with no order at all.
                v[k] = chance(50) ? special() : static_cast<double>(below(20)) * 0.5 - 2.0;
                break;
            }
        }
        return v;
    }

    double voltage() {
        // The two nextafter values are the closest doubles below and above 2.4. With 2.4 itself
        // they tell a > comparison from >=, and an exact threshold from a rounded one.
        return pick({0.0, 0.0, 3.3, 3.3, 1.0, 2.4, std::nextafter(2.4, 0.0),
                     std::nextafter(2.4, 5.0), kNaN, kInf, -kInf, -0.0, 5.0});
    }

    // A line that mostly holds its level and sometimes passes through odd values.
    Vec line(std::size_t n) {
        Vec v(n);
        // Chosen once per line: either each sample is drawn on its own, or the line keeps a level
        // that flips with a chance of 20 in 100.
        const bool iid = chance(30);
        double level = 3.3;
        for (std::size_t k = 0; k < n; ++k) {
            if (iid) {
                v[k] = voltage();
            } else {
                if (chance(20)) {
                    level = level > 2.4 ? 0.0 : 3.3;
                }
                // An odd voltage replaces this sample only; level is not changed, so the line
                // returns to it afterwards.
                v[k] = chance(5) ? voltage() : level;
            }
        }
        return v;
    }

    Bits bits(std::size_t n) {
        Bits b(n);
        for (auto& x : b) {
            // One in ten is drawn from values other than 0 and 1, so both implementations must
            // also agree on how they treat a bit that is not binary.
            x = chance(10) ? pick({2, -1, 7}) : static_cast<std::int32_t>(below(2));
        }
        return b;
    }

private:
    std::mt19937_64 rng_;
};

// One case in ten gives 0, -1 or -2, another a count shorter than the array, the rest the full
// size. The result never exceeds n, so neither implementation is asked to read past its input.
std::int32_t countFor(Inputs& in, std::size_t n) {
    const int choice = static_cast<int>(in.below(10));
    if (choice == 0) {
        return -static_cast<std::int32_t>(in.below(3));
    }
    if (choice == 1 && n > 0) {
        return static_cast<std::int32_t>(in.below(n));
    }
    return static_cast<std::int32_t>(n);
}

std::size_t sampleSize(Inputs& in) {
    // Past 128 samples the scan uses its block path with carries between blocks.
    return in.chance(20) ? 64 + in.below(300) : in.below(40);
}

TEST(Differential, EdgeExtraction) {
    for (std::uint64_t seed = 0; seed < 4000; ++seed) {
        Inputs in(seed);
        const std::size_t n = sampleSize(in);
        const Vec t = in.times(n), scl = in.line(n), sda = in.line(n);
        const std::int32_t count = countFor(in, n);
        // Three entries more than there are samples. They keep the sentinel unless something
        // writes beyond the end, and the comparison covers them too.
        const std::size_t room = n + 3;
        Vec s1(room, kSentinel), p1(room, kSentinel), e1(room, kSentinel), l1(room, kSentinel);
        Vec s2 = s1, p2 = p1, e2 = e1, l2 = l1;
        // Both counts start at the same unlikely value, so a call that leaves its count unwritten
        // differs from one that stores 0.
        std::int32_t c1 = -5, c2 = -5;
        const int r1 = Fast::getEdges(t.data(), scl.data(), sda.data(), count, s1.data(), p1.data(),
                                      e1.data(), l1.data(), &c1);
        const int r2 = Oracle::getEdges(t.data(), scl.data(), sda.data(), count, s2.data(),
                                        p2.data(), e2.data(), l2.data(), &c2);
        const std::string diff = compare(s1, s2, "startTimes") + compare(p1, p2, "stopTimes") +
                                 compare(e1, e2, "edgeTimes") + compare(l1, l2, "edgeLevels");
        ASSERT_TRUE(r1 == r2 && c1 == c2 && diff.empty())
            << "seed " << seed << " count " << count << "\n"
            << diff << "times " << show(t) << "\nscl " << show(scl) << "\nsda " << show(sda);
    }
}

TEST(Differential, LevelToBit) {
    for (std::uint64_t seed = 0; seed < 20000; ++seed) {
        Inputs in(seed);
        // Mostly 0 to 13 edges, where the special cases are dense; one case in twenty has 100 to
        // 199.
        const std::size_t n = in.chance(5) ? 100 + in.below(100) : in.below(14);
        const Vec original = in.times(n);
        Vec levels(n);
        for (auto& x : levels) {
            x = in.voltage();
        }
        const std::size_t startSize = in.below(7);
        const Vec starts = in.chance(50) ? in.times(startSize) : Vec(startSize);
        Vec startsUsed = starts;
        if (in.chance(50)) {
            for (auto& s : startsUsed) {
                // Moves each START exactly onto an edge or half a unit to either side, because
                // independent times would rarely meet an edge. Without edges there is nothing to
                // pick from, so 0.0 is used.
                s = n > 0 ? original[in.below(n)] + in.pick({-0.5, 0.5, 0.0}) : 0.0;
            }
        }
        const std::int32_t startCount = countFor(in, startSize);
        // Comparisons with a NaN threshold are false, while -infinity lies below each finite
        // level; 2.4 is listed twice to make it more frequent.
        const double threshold = in.pick({2.4, 2.4, 0.0, -1.0, kNaN, -kInf});
        const std::int32_t edgeCount = countFor(in, n);
        // The edge times are passed as writable, so each implementation gets its own copy. The
        // original stays intact for the failure message.
        Vec e1 = original, e2 = original;
        Bits b1(n + 2, kBitSentinel), b2 = b1;
        const std::int32_t c1 = edgeCount, c2 = edgeCount;
        const int r1 = Fast::toBits(e1.data(), startsUsed.data(), levels.data(), &c1, startCount,
                                    threshold, b1.data());
        const int r2 = Oracle::toBits(e2.data(), startsUsed.data(), levels.data(), &c2, startCount,
                                      threshold, b2.data());
        const std::string diff = compare(e1, e2, "edgeTimes") + compare(b1, b2, "edgeBits");
        ASSERT_TRUE(r1 == r2 && c1 == edgeCount && diff.empty())
            << "seed " << seed << " edgeCount " << edgeCount << " startCount " << startCount << "\n"
            << diff << "edges " << show(original) << "\nstarts " << show(startsUsed);
    }
}

TEST(Differential, BitToHex) {
    for (std::uint64_t seed = 0; seed < 2000; ++seed) {
        Inputs in(seed);
        const Bits bits = in.bits(40);
        // Ranges from -3 to 40, so it reaches the size of the bit array but never passes it.
        const auto count = static_cast<std::int32_t>(in.below(44)) - 3;
        // The caller owns the returned text and releases it with delete[].
        const std::unique_ptr<char[]> fast(Fast::toHex(bits.data(), count));
        const std::unique_ptr<char[]> slow(Oracle::toHex(bits.data(), count));
        // Four bits make one digit and a remainder is dropped: 7 bits give 1 digit. Only that many
        // characters are compared, so the check does not depend on a terminator.
        const std::size_t digits = count > 0 ? static_cast<std::size_t>(count) / 4 : 0;
        ASSERT_EQ(std::string(fast.get(), digits), std::string(slow.get(), digits))
            << "seed " << seed;
    }
}

// The counts are kept apart from the vector sizes because they may be smaller, zero or negative;
// the vectors define the memory, the counts what the calls are told.
struct WindowInputs {
    Vec edges, starts, stops;
    Bits bits;
    std::int32_t edgeCount, startCount, stopCount;
};

WindowInputs windowInputs(Inputs& in) {
    WindowInputs w;
    const std::size_t n = in.chance(5) ? 60 + in.below(100) : in.below(30);
    w.edges = in.times(n);
    w.bits = in.bits(n + 1);
    w.edgeCount = countFor(in, n);
    // At least one START is always present in memory, though startCount may still say none. STOPs
    // can be missing altogether.
    const std::size_t startSize = 1 + in.below(6);
    const std::size_t stopSize = in.below(8);
    w.starts = in.times(startSize);
    w.stops = in.times(stopSize);
    // Bounds near the edges give windows of 1 to 8 edges and bounds that hit edges exactly.
    for (Vec* v : {&w.starts, &w.stops}) {
        for (auto& x : *v) {
            if (n > 0 && in.chance(50)) {
                // An offset of 0.0 puts the bound exactly on an edge, which tests whether the
                // window includes it; 3.0 moves it across several edges when they are about 1.0
                // apart.
                x = w.edges[in.below(n)] + in.pick({-0.5, 0.5, 0.0, 3.0, -3.0});
            }
        }
    }
    if (in.chance(40)) {
        std::sort(w.starts.begin(), w.starts.end());
        std::sort(w.stops.begin(), w.stops.end());
    }
    w.startCount = countFor(in, startSize);
    w.stopCount = countFor(in, stopSize);
    return w;
}

TEST(Differential, PacketDecoding) {
    for (std::uint64_t seed = 0; seed < 20000; ++seed) {
        Inputs in(seed);
        const WindowInputs w = windowInputs(in);
        const auto room =
            static_cast<std::size_t>(KORVEL_PACKET_TEXT_CAPACITY(w.stopCount, w.edgeCount) + 8);
        // Eight characters lie beyond the stated capacity. The buffers are compared whole, so a
        // stray write behind the terminator fails the test even when the visible text agrees.
        std::vector<char> t1(room, kTextSentinel), t2 = t1;
        Vec ws1(w.stops.size() + 2, kSentinel), ws2 = ws1;
        const int r1 =
            Fast::packets(w.starts.data(), w.startCount, w.stops.data(), w.stopCount,
                          w.edges.data(), w.bits.data(), w.edgeCount, t1.data(), ws1.data());
        const int r2 =
            Oracle::packets(w.starts.data(), w.startCount, w.stops.data(), w.stopCount,
                            w.edges.data(), w.bits.data(), w.edgeCount, t2.data(), ws2.data());
        const std::string diff = compare(ws1, ws2, "packetStartTimes");
        // The exact length hosts size their buffer by, against the oracle's text.
        const std::size_t length =
            Korvel::Waveform::packetTextLength(w.starts.data(), w.startCount, w.stops.data(),
                                               w.stopCount, w.edges.data(), w.edgeCount);
        ASSERT_EQ(length, std::strlen(t2.data())) << "seed " << seed;
        // The bound from the counts that the header gives for STARTs and STOPs in capture order
        // with at most one STOP at or after the last START (and edges in order, as captured).
        const auto stopsAfterLastStart = [&] {
            std::size_t n = 0;
            for (std::int32_t d = 0; d < w.stopCount; ++d) {
                // Without STARTs each STOP counts. Testing startCount first also keeps the index
                // startCount - 1 from going below zero.
                n += w.startCount <= 0 || w.stops[d] >= w.starts[w.startCount - 1] ? 1 : 0;
            }
            return n;
        };
        // Negative counts are raised to 0 so that the ranges stay valid. The condition on the
        // edges leaves out zeros, -1.0 marks and NaN, for which t > 0 is false.
        const bool inOrder =
            std::is_sorted(w.starts.begin(), w.starts.begin() + std::max(w.startCount, 0)) &&
            std::is_sorted(w.stops.begin(), w.stops.begin() + std::max(w.stopCount, 0)) &&
            std::is_sorted(w.edges.begin(), w.edges.begin() + std::max(w.edgeCount, 0)) &&
            w.startCount > 0 && w.stopCount > 0 && w.edgeCount > 0 &&
            std::all_of(w.edges.begin(), w.edges.begin() + w.edgeCount,
                        [](double t) { return t > 0; }) &&
            stopsAfterLastStart() <= 1;
        if (inOrder) {
            // Five characters per whole byte, one per STOP and one for the terminator. For 18
            // edges and one STOP that is 5 * 2 + 1 + 1 = 12, while a text such as "a5 0 3c 1"
            // needs 10.
            ASSERT_LE(length + 1, static_cast<std::size_t>(5 * (w.edgeCount / 9) + w.stopCount + 1))
                << "seed " << seed << " edges " << show(w.edges) << " (" << w.edgeCount
                << ")\nstarts " << show(w.starts) << " (" << w.startCount << ")\nstops "
                << show(w.stops) << " (" << w.stopCount << ") text " << t2.data();
        }
        ASSERT_TRUE(r1 == r2 && t1 == t2 && diff.empty())
            << "seed " << seed << "\n"
            << diff << "fast '" << t1.data() << "'\noracle '" << t2.data() << "'\nedges "
            << show(w.edges) << " (" << w.edgeCount << ")\nstarts " << show(w.starts) << " ("
            << w.startCount << ")\nstops " << show(w.stops) << " (" << w.stopCount << ")";
    }
}

TEST(Differential, ClockStretching) {
    for (std::uint64_t seed = 0; seed < 20000; ++seed) {
        Inputs in(seed);
        WindowInputs w = windowInputs(in);
        // Stretched gaps between some neighbours, so that byte boundaries measure something.
        for (std::size_t k = 1; k < w.edges.size(); ++k) {
            if (in.chance(20) && std::isfinite(w.edges[k])) {
                // Widens the gap before this edge and narrows the one behind it. With close edges
                // the order can even turn: 1.0, 1.5, 2.0 becomes 1.0, 2.25, 2.0. The START and
                // STOP times were chosen before this shift and do not follow it.
                w.edges[k] += 0.75;
            }
        }
        // Zero, -infinity and NaN are no usable periods, but both implementations must still give
        // the same output for them.
        const double period = in.pick({0.5, 1.0, 0.0, -kInf, kNaN, 1.5});
        // Room for one entry per whole byte plus one, for each STOP, and four more as a guard.
        // Three STOPs and 20 edges give 3 * (2 + 1) + 4 = 13.
        Vec o1(w.stops.size() * (w.edges.size() / 9 + 1) + 4, kSentinel), o2 = o1;
        const int r1 = Fast::stretching(period, w.starts.data(), w.startCount, w.stops.data(),
                                        w.stopCount, w.edges.data(), w.edgeCount, o1.data());
        const int r2 = Oracle::stretching(period, w.starts.data(), w.startCount, w.stops.data(),
                                          w.stopCount, w.edges.data(), w.edgeCount, o2.data());
        const std::string diff = compare(o1, o2, "stretchDurations");
        ASSERT_TRUE(r1 == r2 && diff.empty())
            << "seed " << seed << "\n"
            << diff << "edges " << show(w.edges) << " (" << w.edgeCount << ")\nstarts "
            << show(w.starts) << "\nstops " << show(w.stops);
    }
}

struct DirectOutputs {
    int result;
    Vec edges, starts, stops;
    // Start values that no count would take, so an unwritten count is noticed when the two sides
    // are compared.
    std::int32_t edgeCount = -3, startCount = -3, stopCount = -3;
    std::vector<char> text;
};

// Impl supplies a static direct function. Running both implementations through the same setup
// rules out differences that come from the buffers.
template <class Impl>
DirectOutputs runDirect(const Vec& t, const Vec& scl, const Vec& sda, std::int32_t count) {
    DirectOutputs o;
    const std::size_t n = t.size();
    o.edges.assign(n + 3, kSentinel);
    // START and STOP arrays are zero on entry, as the caller must provide.
    o.starts.assign(n, 0.0);
    o.stops.assign(n, 0.0);
    // Only the three added entries get the sentinel, since resize keeps the n zeros in front of
    // them.
    o.starts.resize(n + 3, kSentinel);
    o.stops.resize(n + 3, kSentinel);
    // A rising edge needs a low and a high sample, so n samples hold at most n / 2 edges. The same
    // figure is used for the STOPs.
    const std::size_t half = n / 2;
    o.text.assign(static_cast<std::size_t>(KORVEL_PACKET_TEXT_CAPACITY(half, half)) + 4,
                  kTextSentinel);
    o.result =
        Impl::direct(t.data(), scl.data(), sda.data(), count, o.edges.data(), &o.edgeCount,
                     o.starts.data(), &o.startCount, o.stops.data(), &o.stopCount, o.text.data());
    return o;
}

// Joins the array differences with those of the results, counts and text; an empty string means
// full agreement, guard entries included.
std::string compare(const DirectOutputs& a, const DirectOutputs& b) {
    std::string diff = compare(a.edges, b.edges, "edgeTimes") +
                       compare(a.starts, b.starts, "startTimes") +
                       compare(a.stops, b.stops, "stopTimes");
    if (a.result != b.result || a.edgeCount != b.edgeCount || a.startCount != b.startCount ||
        a.stopCount != b.stopCount) {
        diff += "results or counts differ: " + std::to_string(a.result) + "/" +
                std::to_string(b.result) + " " + std::to_string(a.edgeCount) + "/" +
                std::to_string(b.edgeCount) + " " + std::to_string(a.startCount) + "/" +
                std::to_string(b.startCount) + " " + std::to_string(a.stopCount) + "/" +
                std::to_string(b.stopCount) + "\n";
    }
    if (a.text != b.text) {
        // Prints each text up to its terminator only, so the two can look alike here when the
        // difference lies behind it.
        diff += std::string("text: fast '") + a.text.data() + "', oracle '" + b.text.data() + "'\n";
    }
    return diff;
}

TEST(Differential, DirectOnRandomSamples) {
    for (std::uint64_t seed = 0; seed < 4000; ++seed) {
        Inputs in(seed);
        const std::size_t n = sampleSize(in);
        Vec t = in.times(n);
        if (in.chance(60)) { // mostly positive, ascending, as captured
            for (std::size_t k = 0; k < n; ++k) {
                // Times 1 to n, which gives most cases a plausible time axis while the voltages
                // stay random. The remaining cases keep whatever shape was drawn.
                t[k] = static_cast<double>(k + 1);
            }
        }
        const Vec scl = in.line(n), sda = in.line(n);
        // One case in twenty passes a negative count together with real arrays, to compare how the
        // call is refused.
        const std::int32_t count = in.chance(5) ? -1 : static_cast<std::int32_t>(n);
        const std::string diff =
            compare(runDirect<Fast>(t, scl, sda, count), runDirect<Oracle>(t, scl, sda, count));
        ASSERT_TRUE(diff.empty()) << "seed " << seed << "\n"
                                  << diff << "times " << show(t) << "\nscl " << show(scl)
                                  << "\nsda " << show(sda);
    }
}

TEST(Differential, DirectOnDamagedCaptures) {
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        Inputs in(seed);
        synth::Capture c =
            synth::makeCapture(500 + in.below(4000), static_cast<std::uint32_t>(seed));
        const std::size_t n = c.times.size();
        const std::size_t damage = in.below(4);
        // 0, 3, 6 or 9 changes, so about a quarter of the captures stay undamaged. The same sample
        // may be hit more than once.
        for (std::size_t d = 0; d < damage * 3; ++d) {
            const std::size_t k = in.below(n);
            switch (in.below(4)) {
            case 0:
                c.times[k] = in.special();
                break;
            case 1:
                c.times[k] = c.times[in.below(n)]; // a repeated or unordered time
                break;
            case 2:
                c.scl[k] = in.voltage();
                break;
            default:
                c.sda[k] = in.voltage();
                break;
            }
        }
        const auto count = static_cast<std::int32_t>(n);
        const DirectOutputs fast = runDirect<Fast>(c.times, c.scl, c.sda, count);
        const std::string diff = compare(fast, runDirect<Oracle>(c.times, c.scl, c.sda, count));
        ASSERT_TRUE(diff.empty()) << "seed " << seed << " damage " << damage << "\n" << diff;
        // Agreement alone would miss an error that both implementations share. An undamaged
        // capture is therefore also checked against the text its generator expects.
        if (damage == 0) {
            EXPECT_STREQ(fast.text.data(), c.expectedText.c_str()) << "seed " << seed;
        }
    }
}

} // namespace

namespace {

TEST(Differential, SearchFromAnyHintMatchesBinarySearch) {
    // A fixed seed, so the rounds are the same in each run and the round number in a failure
    // message identifies the case.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 5000; ++round) {
        std::vector<double> v(rng() % 40);
        double t = 0;
        for (auto& x : v) {
            // Steps of 0, 1 or 2 keep the array sorted, as the search requires, and produce runs
            // of equal values.
            t += static_cast<double>(rng() % 3);
            x = t;
        }
        // Half steps from -1.0 to 43.5 put the key before the first element, on one, between two
        // or behind the last.
        const double key = static_cast<double>(rng() % 90) * 0.5 - 1.0;
        // Goes up to two past the size, so a stale hint beyond the end is covered too. The + 3
        // also keeps the divisor above zero for an empty array.
        const std::size_t hint = static_cast<std::size_t>(rng() % (v.size() + 3));
        const auto expected =
            static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), key) - v.begin());
        // The predicate holds for a prefix of the array, and the index where it first fails is
        // wanted, whatever the hint. In 1, 1, 3 the key 1.0 gives 0, the first of the equal
        // values; 2.0 gives 2, and 5.0 gives the size, 3.
        ASSERT_EQ(Korvel::Waveform::searchFrom(v.data(), v.size(), hint,
                                               [key](double x) { return x < key; }),
                  expected)
            << "round " << round << " hint " << hint;
    }
}

} // namespace
