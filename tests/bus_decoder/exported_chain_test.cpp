// The exported chain's text through korvel-decode, checked against the chain itself and shown
// beside the bus decoder on the captures where the two differ.
#include "korvel/decode.h"
#include "support/captures.h"
#include "waveform/waveform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace wf = Korvel::Waveform;

// Checks that the exported text functions give the same text as the waveform chain they wrap, and
// that the chain and the bus decoder differ on just the captures marked for it. Samples holds the
// three parallel arrays both routes read; chainText runs the chain's steps directly, while
// exportedText asks for the length and then fetches the text. Built cases compare these two, and
// real captures are compared with stored texts.
struct Samples {
    std::vector<double> t, scl, sda;
    void add(bool c, bool d) {
        t.push_back(static_cast<double>(t.size() + 1));
        scl.push_back(c ? 3.3 : 0.0);
        sda.push_back(d ? 3.3 : 0.0);
    }
    int32_t count() const { return static_cast<int32_t>(t.size()); }
};

// The chain run directly, with a text buffer far larger than any text here.
std::string chainText(const Samples& s) {
    // At least one element, so that the output arrays are never empty even when there are no
    // samples.
    const std::size_t n = std::max<std::size_t>(s.t.size(), 1);
    std::vector<double> edges(n), starts(n, 0.0), stops(n, 0.0);
    std::vector<char> text(1 << 22, '\0');
    std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
    const auto hex = [](const std::int32_t* b, std::int32_t k) {
        return wf::convertBinaryToHex(b, k);
    };
    const auto e = [](const double* a, const double* b, const double* c, std::int32_t d, double* f,
                      double* g, double* h, double* i,
                      std::int32_t* j) { return wf::getEdges(a, b, c, d, f, g, h, i, j); };
    const auto y = [](double* a, const double* b, const double* c, const std::int32_t* d,
                      std::int32_t f, double g,
                      std::int32_t* h) { return wf::convertYdataToBinary(a, b, c, d, f, g, h); };
    // Holds hex by reference, so the steps may be used only while this function runs.
    const auto p = [&](const double* a, std::int32_t b, const double* c, std::int32_t d,
                       const double* f, const std::int32_t* g, std::int32_t h, char* i,
                       double* j) { return wf::getPackets(a, b, c, d, f, g, h, i, j, hex); };
    const wf::DirectSteps steps{e, y, p};
    EXPECT_EQ(wf::getPacketDirect(s.t.data(), s.scl.data(), s.sda.data(), s.count(), edges.data(),
                                  &edgeCount, starts.data(), &startCount, stops.data(), &stopCount,
                                  text.data(), steps),
              1);
    return text.data();
}

std::string exportedText(const Samples& s) {
    const int64_t n =
        korvel_decode_exported_text_length(s.t.data(), s.scl.data(), s.sda.data(), s.count());
    EXPECT_GE(n, 0);
    // One byte more than the reported length for the terminator. A negative length counts as 0, so
    // a failed call cannot ask for a huge string.
    std::string text(static_cast<std::size_t>(std::max<int64_t>(n, 0)) + 1, '\0');
    EXPECT_EQ(korvel_decode_exported_text(s.t.data(), s.scl.data(), s.sda.data(), s.count(),
                                          text.data(), text.size()),
              n);
    // Cuts at the first terminator, so a text shorter than the reported length shows up as a
    // mismatch instead of being padded with zeros.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Each pulse is a low and then a high sample with SDA steady, so it ends with SCL high and makes
// no START or STOP of its own.
void pulses(Samples& s, int count, bool sda) {
    for (int k = 0; k < count; ++k) {
        s.add(false, sda);
        s.add(true, sda);
    }
}

struct ChainCase {
    const char* name;
    Samples samples;
    std::size_t minLength = 0; // the text is at least this long
};

std::vector<ChainCase> chainCases() {
    std::vector<ChainCase> cases;
    {
        // Every STOP after the only START reopens the window at that START, so each packet
        // repeats all bytes before it: the text grows with STOPs times edges.
        Samples s;
        // The 18 pulses of a round are two groups of nine clocks, eight bits and an acknowledge
        // each. Windows of 2, 4, up to 80 bytes add up to 1640 bytes, so the minimum of 8000
        // characters asks for just under five per byte.
        s.add(true, true);
        s.add(true, false); // START
        for (int stop = 0; stop < 40; ++stop) {
            pulses(s, 18, false);
            s.add(false, false);
            s.add(true, false);
            s.add(true, true); // STOP
            // SCL goes low before SDA does, so SDA falls under a low clock and makes no second
            // START.
            s.add(false, true);
            s.add(false, false);
        }
        // 40 windows of 2 to 80 bytes: far more text than the samples could hold.
        cases.push_back({"STOPs after the last START", s, 8000});
    }
    {
        // Both lines stay high, so there is neither a clock edge nor a START or STOP to find.
        Samples s;
        s.add(true, true);
        s.add(true, true);
        cases.push_back({"no clock", s});
    }
    {
        // Windows of one to eight edges give empty packets that still take a comma.
        Samples s;
        s.add(true, true);
        // The windows grow by one clock each and end beyond the nine that a byte needs, so empty
        // packets and packets with a byte occur in the same text.
        for (int w = 1; w <= 10; ++w) {
            s.add(true, false); // START
            s.add(false, false);
            pulses(s, w, false);
            s.add(false, false);
            s.add(true, false);
            s.add(true, true); // STOP
        }
        cases.push_back({"short windows", s});
    }
    return cases;
}

TEST(ExportedChain, LengthAndTextMatchTheChainItself) {
    for (const ChainCase& c : chainCases()) {
        SCOPED_TRACE(c.name);
        const std::string direct = chainText(c.samples);
        // Guards the case itself: a chain text that came out short would no longer test a large
        // output.
        EXPECT_GE(direct.size(), c.minLength);
        EXPECT_EQ(exportedText(c.samples), direct);
        EXPECT_EQ(korvel_decode_exported_text_length(c.samples.t.data(), c.samples.scl.data(),
                                                     c.samples.sda.data(), c.samples.count()),
                  static_cast<int64_t>(direct.size()));
    }
}

TEST(ExportedChain, BesideTheBusDecoderOnTheQuirkCaptures) {
    // Missing captures fail the test rather than skip it, so a wrong setup cannot pass unnoticed.
    if (!Korvel::Testing::haveCaptures()) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    for (const Korvel::Testing::SharedCapture& c : Korvel::Testing::kSharedCaptures) {
        SCOPED_TRACE(c.name);
        korvel_decode_capture* cap = nullptr;
        ASSERT_EQ(korvel_decode_open(Korvel::Testing::capturePath(c, ".csv").string().c_str(),
                                     nullptr, &cap, nullptr, 0),
                  KORVEL_DECODE_OK);
        Samples s;
        // The first call has no arrays and only returns the count; the second fills arrays of that
        // size.
        const int64_t n = korvel_decode_capture_get_samples(cap, 3.3, nullptr, nullptr, nullptr, 0);
        s.t.resize(static_cast<std::size_t>(n));
        s.scl.resize(s.t.size());
        s.sda.resize(s.t.size());
        korvel_decode_capture_get_samples(cap, 3.3, s.t.data(), s.scl.data(), s.sda.data(),
                                          s.t.size());
        korvel_decode_result* result = nullptr;
        ASSERT_EQ(korvel_decode_run(cap, nullptr, &result, nullptr, 0), KORVEL_DECODE_OK);
        // Room for the terminator, which is removed again after the copy so that the comparison
        // sees the text alone.
        std::string bus(korvel_decode_packet_text(result, nullptr, 0) + 1, '\0');
        korvel_decode_packet_text(result, bus.data(), bus.size());
        bus.pop_back();
        korvel_decode_result_free(result);
        korvel_decode_capture_free(cap);

        const std::string chain = exportedText(s);
        EXPECT_EQ(chain, Korvel::Testing::readText(Korvel::Testing::capturePath(c, ".expected")));
        EXPECT_EQ(bus, Korvel::Testing::busText(c));
        // Works both ways: a marked capture must differ, and an unmarked one must give the same
        // text on both routes.
        EXPECT_EQ(chain != bus, c.quirk);
    }
}

} // namespace
