// The reading side of korvel-decode's C interface: what it says it chose, the memory it asks
// for before it allocates, and messages that fit the caller's buffer.
#include "capture/text_util.h"
#include "korvel/decode.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using Korvel::Testing::ZipMember;

// Writes its bytes to disk on construction and deletes the file on destruction, so an object must
// outlive every decode of its path. The process id in front of the name keeps test processes
// running at the same time apart; within one process, objects alive together need different names.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& bytes)
        : path_((std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name))
                    .string()) {
        Korvel::Testing::writeFile(path_, bytes);
    }
    ~TempFile() { std::filesystem::remove(path_); }
    // Points into path_, so it is valid only as long as the object. The case tables below store
    // this pointer, which is why the files are named locals and not temporaries.
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Owns the handle an open call stores in p and frees it at scope end, also when an ASSERT leaves
// the test early. It must not be copied, since each copy would free the same handle.
struct Capture {
    korvel_decode_capture* p = nullptr;
    ~Capture() { korvel_decode_capture_free(p); }
};
struct Result {
    korvel_decode_result* p = nullptr;
    ~Result() { korvel_decode_result_free(p); }
};

// One write of 0xA0 with its ACK as packed logic, bit 0 SCL, bit 1 SDA.
std::string transaction() {
    // Two idle samples with both lines high, then 1: SCL still high, SDA low. That fall at sample
    // 2 is the START.
    std::string s = {3, 3, 1};
    // The eight bits of 0xA0, highest first, then a 0 for the ACK. Each bit takes two samples, SCL
    // low and then high with SDA unchanged: a 1 gives 2, 3 and a 0 gives 0, 1.
    for (const int bit : {1, 0, 1, 0, 0, 0, 0, 0, 0}) {
        s.push_back(static_cast<char>(bit << 1));
        s.push_back(static_cast<char>((bit << 1) | 1));
    }
    // SCL rises while SDA is low, then SDA rises while SCL is high, which is the STOP. In total 3
    // + 18 + 4 = 25 samples.
    return s + std::string{0, 1, 3, 3};
}

// One row per sample with the sample number as its time, then SCL and SDA as 0 or 3.3. Sample 2,
// whose value is 1, becomes "2,3.3,0". The header needs three columns in that order, whatever it
// calls them.
std::string csvOf(const std::string& header, const std::string& logic) {
    std::string csv = header + "\n";
    for (std::size_t i = 0; i < logic.size(); ++i) {
        csv +=
            std::to_string(i) + (logic[i] & 1 ? ",3.3" : ",0") + (logic[i] & 2 ? ",3.3\n" : ",0\n");
    }
    return csv;
}

// The device lines are appended under [device 1], so they must be whole lines of that section. The
// samples go in as the single chunk logic-1-1.
std::string sessionOf(const std::string& deviceLines, const std::string& logic) {
    return Korvel::Testing::zipOf(
        {{.name = "metadata", .data = "[device 1]\ncapturefile=logic-1\n" + deviceLines},
         {.name = "logic-1-1", .data = logic}});
}

// Each file is both opened whole and decoded straight from disk, and the two handles must report
// the same source. The cases mix channels found by the form of their name, by an exact name, by
// index and by guessing.
TEST(DecodeReading, SaysWhichChannelsItTookAndWhy) {
    const std::string t = transaction();
    const TempFile named("named.csv", csvOf("Time [s],I2C_SCL,I2C_SDA", t));
    const TempFile plain("plain.csv", csvOf("a,b,c", t));
    const TempFile sr("swapped.sr", sessionOf("total probes=3\nsamplerate=1 MHz\nunitsize=1\n"
                                              "probe1=D0\nprobe2=SDA\nprobe3=D2\n",
                                              t));
    const TempFile noRate("norate.sr", sessionOf("total probes=2\nunitsize=1\n", t));
    korvel_decode_capture_options bySclIndex;
    korvel_decode_capture_options_init(&bySclIndex);
    bySclIndex.scl_index = 0;
    korvel_decode_capture_options bySdaName;
    korvel_decode_capture_options_init(&bySdaName);
    // Only SDA is named, so SCL still has to be guessed: of the columns a, b, c it must come out
    // as b, index 1.
    bySdaName.sda_name = "c";
    const struct {
        const char* path;
        const korvel_decode_capture_options* options;
        const char* format;
        // For a CSV the indexes count all columns, so time is 0 and SCL is 1. A session has no
        // time column: its channels count from 0, and time is -1 with the reason NONE.
        int scl, sclWhy, sda, sdaWhy, time, timeWhy;
        const char* sclName;
        int inSamples;
    } cases[] = {
        {named.path(), nullptr, "csv", 1, KORVEL_DECODE_CHOSEN_NAME_FORM, 2,
         KORVEL_DECODE_CHOSEN_NAME_FORM, 0, KORVEL_DECODE_CHOSEN_NAME_FORM, "I2C_SCL", 0},
        {plain.path(), &bySdaName, "csv", 1, KORVEL_DECODE_CHOSEN_GUESSED, 2,
         KORVEL_DECODE_CHOSEN_BY_NAME, 0, KORVEL_DECODE_CHOSEN_GUESSED, "b", 0},
        {sr.path(), &bySclIndex, "sr", 0, KORVEL_DECODE_CHOSEN_BY_INDEX, 1,
         KORVEL_DECODE_CHOSEN_NAME_FORM, -1, KORVEL_DECODE_CHOSEN_NONE, "D0", 0},
        {noRate.path(), nullptr, "sr", 0, KORVEL_DECODE_CHOSEN_GUESSED, 1,
         KORVEL_DECODE_CHOSEN_GUESSED, -1, KORVEL_DECODE_CHOSEN_NONE, "0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char error[256];
        Capture opened;
        ASSERT_EQ(korvel_decode_open(c.path, c.options, &opened.p, error, sizeof error),
                  KORVEL_DECODE_OK)
            << error;
        Result streamed;
        ASSERT_EQ(korvel_decode_file(c.path, c.options, nullptr, &streamed.p, error, sizeof error),
                  KORVEL_DECODE_OK)
            << error;
        korvel_decode_source fromCapture, fromResult;
        ASSERT_EQ(korvel_decode_capture_get_source(opened.p, &fromCapture), KORVEL_DECODE_OK);
        ASSERT_EQ(korvel_decode_result_get_source(streamed.p, &fromResult), KORVEL_DECODE_OK);
        for (const korvel_decode_source& s : {fromCapture, fromResult}) {
            EXPECT_STREQ(s.format, c.format);
            EXPECT_EQ(s.scl_index, c.scl);
            EXPECT_EQ(s.scl_reason, c.sclWhy);
            EXPECT_EQ(s.sda_index, c.sda);
            EXPECT_EQ(s.sda_reason, c.sdaWhy);
            EXPECT_EQ(s.time_index, c.time);
            EXPECT_EQ(s.time_reason, c.timeWhy);
            EXPECT_STREQ(s.scl_name, c.sclName);
            EXPECT_EQ(s.times_in_samples, c.inSamples);
        }
        // The same single write either way; without a rate its START is at sample 2.
        ASSERT_EQ(korvel_decode_segment_count(streamed.p), 1U);
        korvel_decode_segment seg;
        korvel_decode_get_segment(streamed.p, 0, &seg);
        // The address is the first byte without its read/write bit: 0xA0 >> 1 is 0x50.
        EXPECT_EQ(seg.address, 0x50U);
        if (c.inSamples) {
            EXPECT_DOUBLE_EQ(seg.start_time, 2.0);
            korvel_decode_capture_info info;
            korvel_decode_capture_get_info(opened.p, &info);
            // A rate of 0 tells the caller that the file gave none, so times must be taken as
            // sample numbers.
            EXPECT_EQ(info.sample_rate, 0.0);
        }
    }
    // Decoded from the caller's arrays, a result read no file.
    Result arrays;
    ASSERT_EQ(korvel_decode_logic(reinterpret_cast<const uint8_t*>(t.data()), t.size(), 1, 0, 1,
                                  1e6, nullptr, &arrays.p, nullptr, 0),
              KORVEL_DECODE_OK);
    korvel_decode_source none;
    EXPECT_EQ(korvel_decode_result_get_source(arrays.p, &none), KORVEL_DECODE_BAD_ARGUMENT);
}

// The memory a capture needs is known before it is read, and a capture is refused, with what
// it needs in the message, when it needs more than the caller allows.
TEST(DecodeReading, MeasuresBeforeReadingAndRefusesAboveTheLimit) {
    const std::string t = transaction();
    const TempFile sr("limit.sr",
                      sessionOf("total probes=2\nsamplerate=1 MHz\nunitsize=1\n", t + t + t));
    const TempFile csv("limit.csv", csvOf("time,scl,sda", t));
    const TempFile vcd("limit.vcd", "$var wire 1 ! scl $end $var wire 1 # sda $end "
                                    "$enddefinitions $end #0 1! 1# #5 0# #9 0! #12 1! 1#\n");
    const struct {
        const char* path;
        int kind;
        // What holding the file whole takes: one byte per sample for the session, 24 per CSV row
        // (25 rows, 600 bytes), 16 per VCD change (3 changes, 48 bytes). The VCD has four
        // timestamps, but the first only sets the starting levels; the arrays include that state
        // too, hence 4 entries against 3 samples.
        uint64_t samples, bytes, arrays;
        bool streamed; // korvel_decode_file holds none of it
    } cases[] = {
        {sr.path(), KORVEL_DECODE_KIND_LOGIC, 3 * t.size(), 3 * t.size(), 3 * t.size(), true},
        {csv.path(), KORVEL_DECODE_KIND_ANALOG, t.size(), 24 * t.size(), t.size(), false},
        {vcd.path(), KORVEL_DECODE_KIND_CHANGES, 3, 48, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char error[256];
        korvel_decode_capture_size size;
        ASSERT_EQ(korvel_decode_measure(c.path, nullptr, &size, error, sizeof error),
                  KORVEL_DECODE_OK)
            << error;
        EXPECT_EQ(size.kind, c.kind);
        EXPECT_EQ(size.sample_count, c.samples);
        EXPECT_EQ(size.capture_bytes, c.bytes);
        EXPECT_EQ(size.array_count, c.arrays);

        // The limit is inclusive: exactly the measured size is enough, and one byte less, tried
        // further down, is refused.
        Capture fits;
        ASSERT_EQ(
            korvel_decode_open_limited(c.path, nullptr, c.bytes, &fits.p, error, sizeof error),
            KORVEL_DECODE_OK)
            << error;
        korvel_decode_capture_info info;
        korvel_decode_capture_get_info(fits.p, &info);
        EXPECT_EQ(info.sample_count, c.samples);
        // With null arrays and a capacity of 0 the call only returns how many entries the caller
        // must provide, which has to agree with what measuring promised.
        EXPECT_EQ(korvel_decode_capture_get_samples(fits.p, 3.3, nullptr, nullptr, nullptr, 0),
                  static_cast<int64_t>(c.arrays));

        Capture refused;
        EXPECT_EQ(korvel_decode_open_limited(c.path, nullptr, c.bytes - 1, &refused.p, error,
                                             sizeof error),
                  KORVEL_DECODE_TOO_LARGE);
        EXPECT_EQ(refused.p, nullptr);
        // rfind with position 0 tests for a prefix, so the message must begin with the path.
        EXPECT_EQ(std::string(error).rfind(std::string(c.path) + ": holding ", 0), 0U) << error;

        Result decoded;
        // One byte is too little to hold any of these files, so success shows that the session is
        // decoded piece by piece, while CSV and VCD count against the limit.
        EXPECT_EQ(korvel_decode_file_limited(c.path, nullptr, nullptr, 1, &decoded.p, error,
                                             sizeof error),
                  c.streamed ? KORVEL_DECODE_OK : KORVEL_DECODE_TOO_LARGE)
            << error;
    }
}

// File names are UTF-8 on every system: a folder with spaces and characters from outside any
// one ANSI code page, for each reader and for both ways of reading a file.
TEST(DecodeReading, NamesWithSpacesAndCharactersOutsideTheCodePage) {
    namespace fs = std::filesystem;
    // Accented Latin, Cyrillic and Japanese together. The escapes keep the literal independent of
    // the encoding the compiler assumes for the source, and char8_t makes fs::path read it as
    // UTF-8.
    const std::u8string folderName =
        u8"korvel r\u00e9sultats \u041f\u0440\u0438\u0435\u043c \u65e5\u672c";
    fs::path folder = fs::temp_directory_path() / (std::to_string(::getpid()) + "-");
    // += appends to the last path component, where / would start a subfolder, so the process id
    // and the name form one folder.
    folder += fs::path(folderName);
    fs::create_directories(folder);
    const std::string t = transaction();
    std::string vcd = "$timescale 1 us $end\n$var wire 1 ! SCL $end\n$var wire 1 \" SDA $end\n"
                      "$enddefinitions $end\n";
    // Both levels are written at every timestamp, changed or not. Sample 2 becomes #2, 1! and 0",
    // that is SCL high and SDA low.
    for (std::size_t i = 0; i < t.size(); ++i) {
        vcd += "#" + std::to_string(i) + (t[i] & 1 ? "\n1!" : "\n0!") +
               (t[i] & 2 ? "\n1\"\n" : "\n0\"\n");
    }
    struct Case {
        const char8_t* name;
        std::string bytes;
    };
    const Case cases[] = {
        {u8"\u00e9t\u00e9 \u2013 capture.sr",
         sessionOf("total probes=2\nsamplerate=1 MHz\nunitsize=1\n", t)},
        {u8"\u00e9t\u00e9 \u2013 capture.csv", csvOf("time,SCL,SDA", t)},
        {u8"\u00e9t\u00e9 \u2013 capture.vcd", vcd},
    };
    for (const Case& c : cases) {
        const fs::path file = folder / fs::path(c.name);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the decoder opens it. Binary mode keeps the zip bytes as they are.
        std::ofstream(file, std::ios::binary) << c.bytes;
        const std::u8string u8 = file.u8string();
        // The C interface takes char, so the UTF-8 bytes are copied one by one. path::string()
        // could convert them to the system's own encoding instead.
        const std::string path(u8.begin(), u8.end());
        SCOPED_TRACE(path);
        char error[256] = {};
        Result r;
        ASSERT_EQ(korvel_decode_file(path.c_str(), nullptr, nullptr, &r.p, error, sizeof error),
                  KORVEL_DECODE_OK)
            << error;
        EXPECT_EQ(korvel_decode_segment_count(r.p), 1U);
        Capture whole;
        ASSERT_EQ(korvel_decode_open(path.c_str(), nullptr, &whole.p, error, sizeof error),
                  KORVEL_DECODE_OK)
            << error;
        // A missing file is named as given, every character kept.
        const std::string missing = path + ".missing";
        Result none;
        ASSERT_EQ(
            korvel_decode_file(missing.c_str(), nullptr, nullptr, &none.p, error, sizeof error),
            KORVEL_DECODE_FAILED);
        EXPECT_EQ(std::string(error), "file not found: " + missing);
    }
    fs::remove_all(folder);
}

// A message longer than the caller's buffer ends before the character that does not fit.
TEST(DecodeReading, ErrorTextIsCutBetweenCharacters) {
    // Characters of 2, 3, 4 and 2 bytes, so the growing buffer ends inside each possible length.
    const std::string path = "/nonexistent/é€😀ü.csv";
    const std::string full = "file not found: " + path;
    // The size includes the terminating zero: 1 leaves room for no text, and full.size() + 1 holds
    // the whole message.
    for (std::size_t size = 1; size <= full.size() + 1; ++size) {
        // Filled with x, so the terminating zero has to come from the call.
        std::vector<char> error(size, 'x');
        Capture c;
        ASSERT_EQ(korvel_decode_open(path.c_str(), nullptr, &c.p, error.data(), size),
                  KORVEL_DECODE_FAILED);
        const std::string got(error.data());
        // Of size - 1 bytes, as many are kept as end on a whole character. The é starts at byte
        // 29, so a size of 31 has room for only half of it and the text stops after 29 bytes.
        EXPECT_EQ(got, full.substr(0, Korvel::Capture::utf8Cut(full, size - 1))) << size;
        for (std::size_t at = 0; at < got.size();) {
            const std::size_t n =
                Korvel::Capture::utf8SequenceLength(std::string_view(got).substr(at));
            // This must be an ASSERT: a length of 0 would leave the loop standing still.
            ASSERT_GT(n, 0U) << "half a character at " << at << " of " << size;
            at += n;
        }
    }
}

// Sizes that wrap when multiplied are refused, not read as a small capture.
TEST(DecodeReading, LogicArgumentsThatDoNotHoldTogetherAreRefused) {
    // Only this one byte exists, so the huge count in the first case must be refused before any
    // sample is read.
    const uint8_t sample = 3;
    const double inf = std::numeric_limits<double>::infinity();
    // After the wrapping count come a unit size of zero, a bit 8 where a one-byte sample has bits
    // 0 to 7, and rates that are not finite.
    const struct {
        size_t count;
        unsigned unitSize, sclBit;
        double rate;
    } cases[] = {
        {std::numeric_limits<size_t>::max() / 2 + 1, 2, 0, 1e6}, // count * 2 wraps to 0
        {1, 0, 0, 1e6},
        {1, 1, 8, 1e6},
        {1, 1, 0, inf},
        {1, 1, 0, std::numeric_limits<double>::quiet_NaN()},
    };
    for (const auto& c : cases) {
        Result r;
        EXPECT_EQ(korvel_decode_logic(&sample, c.count, c.unitSize, c.sclBit, 1, c.rate, nullptr,
                                      &r.p, nullptr, 0),
                  KORVEL_DECODE_BAD_ARGUMENT)
            << c.count << " x " << c.unitSize << ", bit " << c.sclBit << ", rate " << c.rate;
        EXPECT_EQ(r.p, nullptr);
    }
}

} // namespace
