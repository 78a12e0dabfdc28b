// The C interface of korvel-decode: what Python and the CLI rely on.
#include "korvel/decode.h"
#include "support/captures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Korvel::Testing::SharedCapture;

// Owns one capture handle for a scope. Tests pass &p as the out parameter of the open call, and
// the destructor frees it on whichever path leaves the scope, also when an ASSERT or GTEST_SKIP
// returns early. A failed open leaves p null, so the tests rely on the free call taking null. A
// copy would hold the same pointer and free it a second time.
struct CaptureHandle {
    korvel_decode_capture* p = nullptr;
    ~CaptureHandle() { korvel_decode_capture_free(p); }
};
// Same ownership for a decode result. Where a test declares it after its CaptureHandle, C++
// destroys it first, so the result is gone before the capture it was run on.
struct ResultHandle {
    korvel_decode_result* p = nullptr;
    ~ResultHandle() { korvel_decode_result_free(p); }
};

// Fetches the text in two calls: with a null buffer the API returns the length without the
// terminator, so "a0 0" gives 4 and needs 5 characters. The second call must report the same
// length. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value.
std::string textOf(const korvel_decode_result* r) {
    const std::size_t n = korvel_decode_packet_text(r, nullptr, 0);
    std::string text(n + 1, '\0');
    EXPECT_EQ(korvel_decode_packet_text(r, text.data(), text.size()), n);
    // Drops the terminator, which would otherwise count as a character when the string is
    // compared.
    text.resize(n);
    return text;
}

TEST(DecodeApi, MissingFileIsReportedInOneLine) {
    CaptureHandle c;
    char error[128];
    EXPECT_EQ(korvel_decode_open("/nonexistent/x.sr", nullptr, &c.p, error, sizeof error),
              KORVEL_DECODE_FAILED);
    // A failed open must leave the out pointer null, or the handle's destructor would free
    // something that was never opened.
    EXPECT_EQ(c.p, nullptr);
    EXPECT_STREQ(error, "file not found: /nonexistent/x.sr");
}

TEST(DecodeApi, ChannelChoiceByNameIndexOrUsual) {
    if (!Korvel::Testing::haveCaptures()) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    const std::string path =
        Korvel::Testing::capturePath(Korvel::Testing::kSharedCaptures[0], ".csv").string();
    const std::string want = Korvel::Testing::busText(Korvel::Testing::kSharedCaptures[0]);
    // The variants start as copies of an initialised struct, so each differs from the usual choice
    // just in the fields it sets.
    korvel_decode_capture_options usual;
    korvel_decode_capture_options_init(&usual);
    korvel_decode_capture_options named = usual;
    // The file's columns are called scl and sda, as the error text below lists them, so "SCL"
    // matches only if case is ignored.
    named.scl_name = "SCL";
    named.sda_name = "sda";
    korvel_decode_capture_options swapped = usual;
    // Columns count from 0 with time first, so scl is 1 and sda is 2; this pair exchanges the two
    // lines.
    swapped.scl_index = 2; // the CSV's SDA column as SCL
    swapped.sda_index = 1;
    korvel_decode_capture_options missing = usual;
    missing.sda_name = "DATA";
    // opens says whether the open call succeeds, same whether the decoded text equals the bus
    // reference. Null options must act like freshly initialised ones.
    const struct {
        const korvel_decode_capture_options* options;
        bool opens;
        bool same;
    } cases[] = {{nullptr, true, true},
                 {&usual, true, true},
                 {&named, true, true},
                 {&swapped, true, false},
                 {&missing, false, false}};
    for (const auto& c : cases) {
        CaptureHandle cap;
        char error[256];
        const int rc = korvel_decode_open(path.c_str(), c.options, &cap.p, error, sizeof error);
        ASSERT_EQ(rc == KORVEL_DECODE_OK, c.opens) << error;
        if (!c.opens) {
            // Just the missing column gets here. The message has to name the file, the wanted
            // column, its role and the columns there are, so that a user can correct the choice
            // from it alone.
            EXPECT_EQ(error,
                      path + ": no CSV column named DATA for SDA; there are 3: time, scl, sda");
            continue;
        }
        ResultHandle r;
        ASSERT_EQ(korvel_decode_run(cap.p, nullptr, &r.p, nullptr, 0), KORVEL_DECODE_OK);
        // With the lines swapped the run still succeeds, since any two lines can be decoded; the
        // mistake shows only in the text.
        EXPECT_EQ(textOf(r.p) == want, c.same);
    }
}

TEST(DecodeApi, NullArgumentsAreRefusedNotFollowed) {
    // A valid place for the result, so that the refusals below must come from the null inputs and
    // not from a missing out pointer.
    korvel_decode_result* r = nullptr;
    korvel_decode_segment seg;
    EXPECT_EQ(korvel_decode_open(nullptr, nullptr, nullptr, nullptr, 0),
              KORVEL_DECODE_BAD_ARGUMENT);
    EXPECT_EQ(korvel_decode_run(nullptr, nullptr, &r, nullptr, 0), KORVEL_DECODE_BAD_ARGUMENT);
    EXPECT_EQ(korvel_decode_file(nullptr, nullptr, nullptr, &r, nullptr, 0),
              KORVEL_DECODE_BAD_ARGUMENT);
    // A length of 5 with null arrays: the count alone must not lead the decoder to read them.
    EXPECT_EQ(korvel_decode_analog(nullptr, nullptr, nullptr, 5, nullptr, &r, nullptr, 0),
              KORVEL_DECODE_BAD_ARGUMENT);
    EXPECT_EQ(korvel_decode_logic(nullptr, 0, 0, 0, 1, 1e6, nullptr, &r, nullptr, 0),
              KORVEL_DECODE_BAD_ARGUMENT);
    EXPECT_EQ(korvel_decode_get_segment(nullptr, 0, &seg), KORVEL_DECODE_BAD_ARGUMENT);
    // Functions that return a count have no room for an error code, so null gives 0 here, just as
    // an empty result would.
    EXPECT_EQ(korvel_decode_segment_count(nullptr), 0U);
    EXPECT_EQ(korvel_decode_packet_text(nullptr, nullptr, 0), 0U);
    // T_COUNT is one past the last parameter, the first index that has no name.
    EXPECT_EQ(korvel_decode_parameter_name(KORVEL_DECODE_T_COUNT), nullptr);
    EXPECT_STREQ(korvel_decode_parameter_name(KORVEL_DECODE_T_HIGH), "tHIGH");
    EXPECT_STREQ(korvel_decode_mode_name(KORVEL_DECODE_MODE_FAST_PLUS), "fast-mode plus");
}

TEST(DecodeApi, ShortTextBufferIsCutAndTerminated) {
    // One byte A0h, acknowledged, between a START and a STOP, as packed logic at 1 sample per
    // half clock: bit 0 SCL, bit 1 SDA.
    std::vector<std::uint8_t> s = {3, 1}; // START: SDA falls while SCL is high
    // A0h from the highest bit down, 1010 0000, followed by the acknowledge bit, which is 0 when
    // the receiver pulls SDA low.
    const int bits[9] = {1, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const int b : bits) {
        const auto sda = static_cast<std::uint8_t>(b << 1);
        s.push_back(sda);     // SCL low, data set up
        s.push_back(sda | 1); // SCL high, data sampled
    }
    // SCL goes low once more before the STOP, so that SDA rises in a clock of its own and not
    // within the high phase of the acknowledge clock.
    s.push_back(0);
    s.push_back(1);
    s.push_back(3); // STOP
    ResultHandle r;
    ASSERT_EQ(korvel_decode_logic(s.data(), s.size(), 1, 0, 1, 1e6, nullptr, &r.p, nullptr, 0),
              KORVEL_DECODE_OK);
    EXPECT_EQ(textOf(r.p), "a0 0");
    // Filled with x and without a terminator, so a call that forgot to write one would be noticed.
    char small[3] = {'x', 'x', 'x'};
    // The return value is the full length even when the text is cut: 4 for "a0 0", of which two
    // characters and the terminator fit. A caller can tell from it that its buffer was too small.
    EXPECT_EQ(korvel_decode_packet_text(r.p, small, sizeof small), 4U);
    EXPECT_STREQ(small, "a0");
    korvel_decode_segment seg;
    ASSERT_EQ(korvel_decode_segment_count(r.p), 1U);
    ASSERT_EQ(korvel_decode_get_segment(r.p, 0, &seg), KORVEL_DECODE_OK);
    // The address is the first byte without its lowest bit: A0h shifted right by one is 50h, and
    // the bit dropped, 0, marks a write.
    EXPECT_EQ(seg.address, 0x50U);
    EXPECT_EQ(seg.read, 0);
    EXPECT_EQ(seg.end, KORVEL_DECODE_END_STOP);
    korvel_decode_byte byte;
    // The segment holds one byte, so index 1 is the first one out of range.
    EXPECT_EQ(korvel_decode_get_byte(r.p, 0, 1, &byte), KORVEL_DECODE_BAD_ARGUMENT);
    ASSERT_EQ(korvel_decode_get_byte(r.p, 0, 0, &byte), KORVEL_DECODE_OK);
    EXPECT_EQ(byte.value, 0xA0U);
    // The flag is 1 for an acknowledged byte, the opposite of the bit on the wire and of the 0 in
    // the text.
    EXPECT_EQ(byte.ack, 1);
}

// Analog input on a 12 V bus, a 0.2 us dip of SDA under a high SCL before the START: the bus
// voltage found or given sets the thresholds, and the glitch width decides about the dip.
TEST(DecodeApi, AnalogOptionsReachTheDecoder) {
    std::vector<double> t, scl, sda;
    // Appends samples with both lines held at the given voltages. The time comes from the number
    // of samples so far, so the 0.1 us spacing runs on across calls: 2 samples make the 0.2 us
    // dip, 20 make a 2 us phase.
    const auto add = [&](double c, double d, int samples) {
        for (int k = 0; k < samples; ++k) {
            t.push_back(static_cast<double>(t.size()) * 1e-7);
            scl.push_back(c);
            sda.push_back(d);
        }
    };
    add(12, 12, 20);
    add(12, 0, 2); // the dip
    add(12, 12, 20);
    add(12, 0, 20); // START
    // Eight data bits, 0101 0101 or 55h, then a low acknowledge bit, which gives the "55 0"
    // expected below.
    for (const int bit : {0, 1, 0, 1, 0, 1, 0, 1, 0}) {
        add(0, 12.0 * bit, 20);
        add(12, 12.0 * bit, 20);
    }
    add(0, 0, 20);
    add(12, 0, 20);
    add(12, 12, 20); // STOP
    const struct {
        // Bus voltage in volts, then glitch width in seconds. A 0 has the voltage found from the
        // signal and leaves the dip unfiltered.
        korvel_decode_options options;
        size_t starts;
        const char* text;
    } cases[] = {
        {{0, 0}, 2, "55 0"},       // voltage found, dip kept: a START and a STOP of its own
        {{0, 0.5e-6}, 1, "55 0"},  // dip filtered
        {{12, 0.1e-6}, 2, "55 0"}, // filter narrower than the dip
        {{40, 0.5e-6}, 0, ""},     // 12 V never reaches 70 % of 40 V: the lines never rise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.options.bus_voltage) + " V, " +
                     std::to_string(c.options.glitch_width) + " s");
        ResultHandle r;
        ASSERT_EQ(korvel_decode_analog(t.data(), scl.data(), sda.data(), t.size(), &c.options, &r.p,
                                       nullptr, 0),
                  KORVEL_DECODE_OK);
        // The kept dip adds a START and a STOP with no byte between them, so the text is the same
        // with and without the filter. Only this count tells the two apart.
        EXPECT_EQ(korvel_decode_start_count(r.p), c.starts);
        EXPECT_EQ(textOf(r.p), c.text);
    }
}

class ApiOnCapture : public ::testing::TestWithParam<SharedCapture> {
protected:
    void SetUp() override {
        // FAIL in SetUp is a fatal failure, after which GoogleTest does not run the test body.
        // Missing captures therefore fail the test and do not skip it.
        if (!Korvel::Testing::haveCaptures()) {
            FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
                   << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                          : "(unset)");
        }
    }
};

TEST_P(ApiOnCapture, FileDecodesToTheBusText) {
    const SharedCapture& c = GetParam();
    CaptureHandle cap;
    char error[256];
    // A build without libzip skips the test; another error goes on to the ASSERT below, which
    // prints it. The message is searched only after a failed open, since the buffer is not
    // initialised.
    if (korvel_decode_open(Korvel::Testing::capturePath(c, ".sr").string().c_str(), nullptr, &cap.p,
                           error, sizeof error) != KORVEL_DECODE_OK &&
        std::string(error).find("without libzip") != std::string::npos) {
        GTEST_SKIP() << error;
    }
    ASSERT_NE(cap.p, nullptr) << error;
    korvel_decode_capture_info info;
    ASSERT_EQ(korvel_decode_capture_get_info(cap.p, &info), KORVEL_DECODE_OK);
    EXPECT_EQ(info.kind, KORVEL_DECODE_KIND_LOGIC);
    ResultHandle r;
    ASSERT_EQ(korvel_decode_run(cap.p, nullptr, &r.p, error, sizeof error), KORVEL_DECODE_OK);
    EXPECT_EQ(textOf(r.p), Korvel::Testing::busText(c));

    // In one call, chunk by chunk: the same result.
    ResultHandle streamed;
    ASSERT_EQ(korvel_decode_file(Korvel::Testing::capturePath(c, ".sr").string().c_str(), nullptr,
                                 nullptr, &streamed.p, error, sizeof error),
              KORVEL_DECODE_OK)
        << error;
    EXPECT_EQ(textOf(streamed.p), Korvel::Testing::busText(c));
    EXPECT_EQ(korvel_decode_segment_count(streamed.p), korvel_decode_segment_count(r.p));
    EXPECT_EQ(korvel_decode_bus_error_count(streamed.p), korvel_decode_bus_error_count(r.p));
    korvel_decode_timing a, b;
    ASSERT_EQ(korvel_decode_get_timing(r.p, &a), KORVEL_DECODE_OK);
    ASSERT_EQ(korvel_decode_get_timing(streamed.p, &b), KORVEL_DECODE_OK);
    // Chunk borders must neither hide a violation or a stretch nor count one twice, so the totals
    // have to agree with the run over the whole capture.
    EXPECT_EQ(a.violation_count, b.violation_count);
    EXPECT_EQ(a.stretch_count, b.stretch_count);

    // The same capture through the analog path, as the waveform functions would get it.
    const int64_t n = korvel_decode_capture_get_samples(cap.p, 3.3, nullptr, nullptr, nullptr, 0);
    // The call with null arrays and capacity 0 just counts. The count is checked before it sizes
    // the vectors, because a negative error code would turn into a huge size.
    ASSERT_EQ(n, static_cast<int64_t>(info.sample_count));
    // t has to be declared first, since the other two take their size from it.
    std::vector<double> t(static_cast<std::size_t>(n)), scl(t.size()), sda(t.size());
    ASSERT_EQ(
        korvel_decode_capture_get_samples(cap.p, 3.3, t.data(), scl.data(), sda.data(), t.size()),
        n);
    ResultHandle analog;
    ASSERT_EQ(korvel_decode_analog(t.data(), scl.data(), sda.data(), t.size(), nullptr, &analog.p,
                                   error, sizeof error),
              KORVEL_DECODE_OK);
    EXPECT_EQ(textOf(analog.p), Korvel::Testing::busText(c));
}

// Hosts size I2C_GetPacket_Direct's packetText with this; it must match the chain's own text,
// also where that text is not what crossed the bus.
TEST_P(ApiOnCapture, ExportedTextLengthIsExact) {
    const SharedCapture& c = GetParam();
    CaptureHandle cap;
    ASSERT_EQ(korvel_decode_open(Korvel::Testing::capturePath(c, ".csv").string().c_str(), nullptr,
                                 &cap.p, nullptr, 0),
              KORVEL_DECODE_OK);
    const int64_t n = korvel_decode_capture_get_samples(cap.p, 3.3, nullptr, nullptr, nullptr, 0);
    std::vector<double> t(static_cast<std::size_t>(n)), scl(t.size()), sda(t.size());
    korvel_decode_capture_get_samples(cap.p, 3.3, t.data(), scl.data(), sda.data(), t.size());
    const int64_t length = korvel_decode_exported_text_length(t.data(), scl.data(), sda.data(),
                                                              static_cast<int32_t>(t.size()));
    // The error code comes back in place of a length, so it has to be told apart before the
    // comparison.
    if (length == KORVEL_DECODE_FAILED) {
        GTEST_SKIP() << "built without the exported chain";
    }
    EXPECT_EQ(length,
              static_cast<int64_t>(
                  Korvel::Testing::readText(Korvel::Testing::capturePath(c, ".expected")).size()));
}

INSTANTIATE_TEST_SUITE_P(Shared, ApiOnCapture,
                         ::testing::ValuesIn(Korvel::Testing::kSharedCaptures),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so other characters become underscores. Names
                             // that differ only in such characters would collide.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
