// korvel decode as a user runs it on the real captures and on generated ones: the report
// printed as it is found equals the one printed from every result held first; options that
// add output never change the decode; time order, windows, addresses, verdicts, units, JSON
// words; the whole-capture paths' memory limit; the tool's peak memory on a
// large capture.
#include "bus_decoder/bus_builder.h"
#include "cli/korvel_process.h"
#include "support/captures.h"
#include "support/dense_logic.h"
#include "support/sigrok_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Korvel::Testing::korvel;
using Korvel::Testing::korvelMeasured;
using Korvel::Testing::parsed;
using Korvel::Testing::readFile;
using Korvel::Testing::Result;
using Korvel::Testing::scratch;

// Strips any run of trailing line feeds and carriage returns, but no spaces. Callers add exactly
// one "\n" to the result, so an expected file may end with none or several, while the tool's
// output must end with just one.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

fs::path captures() {
    return Korvel::Testing::capturesDir();
}

// A macro, not a function, because FAIL() returns from the function it is written in, which must
// return void. Missing captures thus fail a test instead of skipping it. The conditional prints
// "(unset)" when the variable does not exist.
#define REQUIRE_CAPTURES()                                                                         \
    if (!Korvel::Testing::haveCaptures()) {                                                        \
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="                            \
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")         \
                                                      : "(unset)");                                \
    }

// Looks a capture up by its exact name and gives the path of the form asked for, ".sr" or ".csv".
// An unknown name is recorded with ADD_FAILURE, since FAIL() cannot return from a function with a
// value; the caller goes on with an empty path, but the test is already marked failed.
fs::path shared(const char* name, const char* suffix) {
    for (const auto& c : Korvel::Testing::kSharedCaptures) {
        if (std::string(c.name) == name) {
            return Korvel::Testing::capturePath(c, suffix);
        }
    }
    ADD_FAILURE() << "no shared capture " << name;
    return {};
}

// A dense synthetic session of 10^8 samples, written once for the tests that need one.
const fs::path& largeCapture() {
    // The static is initialised by the first caller only, so a process that runs several of these
    // tests writes the file once. 100,000,000 samples at 2 MHz make a session of 50 seconds.
    static const fs::path path = [] {
        const fs::path p = scratch() / "dense-1e8.sr";
        Korvel::Testing::writeSigrokLogic(p.string(), Korvel::Testing::denseLogic(100'000'000),
                                          2e6);
        return p;
    }();
    return path;
}

// The times in the first column of every event line, in order.
std::vector<double> eventTimes(const std::string& text) {
    std::vector<double> times;
    std::istringstream lines(text);
    std::string line;
    // Matches leading white space, a number with a decimal point, then two spaces. Totals and
    // other lines that do not begin this way are passed over, and so are whole sample numbers and
    // negative times, which have no match in this pattern.
    static const std::regex event(R"(^\s+([0-9]+\.[0-9]+)  )");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, event)) {
            times.push_back(std::stod(m[1]));
        }
    }
    return times;
}

// Every key of a JSON value, recursively.
void collectKeys(const Json& j, std::set<std::string>& keys) {
    if (j.is_object()) {
        for (const auto& [k, v] : j.items()) {
            // Keys go into one set whatever their depth, so a key repeated in many events is kept
            // once. Scalars match neither branch and end the recursion.
            keys.insert(k);
            collectKeys(v, keys);
        }
    } else if (j.is_array()) {
        for (const Json& v : j) {
            collectKeys(v, keys);
        }
    }
}

// Runs the tool twice for each capture, file form and set of options, the second time with --hold,
// and compares the two outputs byte for byte. The first mismatch ends the test.
TEST(DecodeReport, StreamedEqualsHeldOnEverySharedCapture) {
    REQUIRE_CAPTURES();
    // The empty entry is the plain text report. The last one combines the options, so that timing
    // and stretch results are also compared in their JSON form.
    const std::vector<std::vector<std::string>> forms = {
        {},
        {"--timing"},
        {"--stretch", "5us"},
        {"--json"},
        {"--json", "--timing", "--stretch", "5us"}};
    for (const auto& c : Korvel::Testing::kSharedCaptures) {
        for (const char* suffix : {".sr", ".csv"}) {
            const std::string path = Korvel::Testing::capturePath(c, suffix).string();
            for (const auto& form : forms) {
                std::vector<std::string> args = {"decode", path};
                args.insert(args.end(), form.begin(), form.end());
                const Result streamed = korvel(args);
                // Added only after the first run, so the two command lines differ in this one
                // option.
                args.push_back("--hold");
                const Result held = korvel(args);
                const std::string what = path + " " + (form.empty() ? "" : form[0]);
                ASSERT_EQ(streamed.status, 0) << what << ": " << streamed.err;
                ASSERT_EQ(held.status, 0) << what << ": " << held.err;
                ASSERT_EQ(streamed.out, held.out) << what;
            }
        }
    }
}

// Both runs of a pair use the same thread count: the comparison is between streamed and held, at
// one, two and four threads.
TEST(DecodeReport, StreamedEqualsHeldOnAGeneratedLargeCapture) {
    const std::string path = largeCapture().string();
    for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
             {"--threads", "1"}, {"--threads", "4"}, {"--json", "--timing", "--threads", "2"}}) {
        std::vector<std::string> args = {"decode", path};
        args.insert(args.end(), form.begin(), form.end());
        const Result streamed = korvel(args);
        args.push_back("--hold");
        const Result held = korvel(args);
        ASSERT_EQ(streamed.status, 0) << streamed.err;
        ASSERT_EQ(held.status, 0) << held.err;
        // Guards the comparison below, which two empty reports would also pass.
        EXPECT_GT(streamed.out.size(), 1'000'000u) << "a dense capture prints a long report";
        // Compared inside ASSERT_TRUE because ASSERT_EQ would print both reports on a mismatch,
        // and each is over a million bytes. The two sizes are printed instead.
        ASSERT_TRUE(streamed.out == held.out) << "the reports differ (" << streamed.out.size()
                                              << " and " << held.out.size() << " bytes)";
    }
}

// The decode of any file holds at most a piece of the file and the results of one segment:
// peak resident memory stays under a fixed bound whatever the capture's length.
TEST(DecodeMemory, PeakResidentMemoryOfALargeCaptureStaysUnderTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // GTEST_SKIP returns from the test here, so under a sanitizer the rest is compiled but not
    // run.
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are no measure of the tool's own";
#endif
    // 64 MiB, or 65,536 KiB. The capture's 100,000,000 samples at one byte each would alone take
    // about 97,656 KiB, so a decode that held them all would go over the bound.
    constexpr std::size_t kBoundKiB = 64 * 1024;
    const std::string path = largeCapture().string();
    for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
             {"--threads", "1"}, {"--json", "--threads", "4"}, {"--timing", "--threads", "4"}}) {
        std::vector<std::string> args = {"decode", path};
        args.insert(args.end(), form.begin(), form.end());
        const Result run = korvelMeasured(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string what = form.empty() ? "text" : form[0];
        // A peak that could not be read and stayed at 0 would pass the upper bound below, so it
        // must first be above zero.
        EXPECT_GT(run.peakKiB, 0u) << "read from /proc";
        EXPECT_LT(run.peakKiB, kBoundKiB) << what << ": VmHWM " << run.peakKiB << " KiB";
        // The same peak taken from a second source, the resource usage of the finished process,
        // and held to the same bound.
        EXPECT_LT(run.maxRssKiB, kBoundKiB) << what << ": ru_maxrss " << run.maxRssKiB << " KiB";
    }
}

// A CSV of 10^7 rows (about 200 MB; held whole it would take 240 MB) is decoded as it is read.
TEST(DecodeMemory, PeakResidentMemoryOfALargeCsvStaysUnderTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are no measure of the tool's own";
#endif
    constexpr std::size_t kBoundKiB = 64 * 1024;
    // A folder of its own, so that the large file can be removed in one step after the run.
    const fs::path folder = scratch() / "large-csv";
    fs::create_directories(folder);
    const fs::path path = folder / "rows-1e7.csv";
    {
        // One byte a 1 MHz sample from a 100 kHz bus, written as rows of time, SCL, SDA.
        const std::vector<std::uint8_t> logic = Korvel::Testing::denseLogic(10'000'000);
        std::FILE* out = std::fopen(path.string().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("time,scl,sda\n", out);
        char row[64];
        for (std::size_t i = 0; i < logic.size(); ++i) {
            // The time is built from whole numbers, so no row suffers floating-point rounding:
            // sample 1,234,567 prints as 1.234567. Bit 0 is SCL and bit 1 is SDA, and the factor 3
            // turns a bit into 0 or 3 volts. The longest row is 13 characters, well inside the
            // buffer, so the length returned is the number of bytes to write.
            const int n = std::snprintf(row, sizeof row, "%zu.%06zu,%d,%d\n", i / 1'000'000,
                                        i % 1'000'000, (logic[i] & 1) * 3, (logic[i] >> 1 & 1) * 3);
            std::fwrite(row, 1, static_cast<std::size_t>(n), out);
        }
        // Buffered rows may reach the disk only at the close, so a full disk can show up here
        // first. The block then ends and frees the samples before the tool is started.
        ASSERT_EQ(std::fclose(out), 0);
    }
    const Result run = korvelMeasured({"decode", path.string()});
    // Removed before the checks, because a failed ASSERT returns at once and would leave the large
    // file behind.
    fs::remove_all(folder);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GT(run.out.size(), 100'000u) << "a dense capture prints a long report";
    EXPECT_GT(run.peakKiB, 0u) << "read from /proc";
    EXPECT_LT(run.peakKiB, kBoundKiB) << "VmHWM " << run.peakKiB << " KiB";
    EXPECT_LT(run.maxRssKiB, kBoundKiB) << "ru_maxrss " << run.maxRssKiB << " KiB";
}

// The segments as the plain report gives them, whatever else the run added.
std::string segmentLines(const std::string& report) {
    std::string out;
    std::istringstream lines(report);
    std::string line;
    // Takes out the note that --stretch adds within a line, from " [stretched " up to the next
    // closing bracket, so that the rest can be compared with a plain run.
    static const std::regex stretched(R"( \[stretched [^\]]*\])");
    while (std::getline(lines, line)) {
        // The bar between address and bytes marks a segment line, as in "0x68 (D0/D1) W | d0 ACK".
        // Lines without it, such as the totals, are left out.
        if (line.find(" | ") != std::string::npos) {
            out += std::regex_replace(line, stretched, "") + "\n";
        }
    }
    return out;
}

// The JSON twin of segmentLines. The events are taken by value, so the caller's document keeps its
// stretch data while the copy loses it.
Json withoutStretches(Json events) {
    for (Json& e : events) {
        if (e["type"] == "segment") {
            for (Json& b : e["bytes"]) {
                // Erasing a key that is absent does nothing, so bytes without a stretch need no
                // test.
                b.erase("stretch_before");
            }
        }
    }
    return events;
}

// Adding a picture or a stretch report once switched the decode to the exported chain, which
// reads these two captures differently (a0 NACK Sr became a0 NACK 50 ACK a8 ACK ...).
TEST(DecodeReport, PlotAndStretchNeverChangeTheDecode) {
    // For each capture and file form, a plain run is set against one with --plot and --stretch,
    // first as text and then as JSON. What the added options print is removed before comparing, so
    // any difference left lies in the decode itself.
    REQUIRE_CAPTURES();
    for (const char* name : {"st_m24c02_powerup_and_reset",
                             "24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay"}) {
        for (const char* suffix : {".sr", ".csv"}) {
            const std::string path = shared(name, suffix).string();
            const std::string svg = (scratch() / "quirk.svg").string();
            const Result plain = korvel({"decode", path});
            const Result more = korvel({"decode", path, "--plot", svg, "--stretch", "10us"});
            ASSERT_EQ(plain.status, 0) << plain.err;
            ASSERT_EQ(more.status, 0) << more.err;
            EXPECT_EQ(segmentLines(more.out), segmentLines(plain.out)) << path;
            // Two reports without a segment line would compare equal above, so the plain one must
            // have some.
            EXPECT_FALSE(segmentLines(plain.out).empty());
            // Read before the JSON run below writes a picture to the same path.
            const std::string picture = readFile(svg);
            EXPECT_NE(picture.find("bus decoder:"), std::string::npos) << path;
            EXPECT_EQ(picture.find("exported chain"), std::string::npos) << path;

            const Json a = parsed(korvel({"--json", "decode", path}));
            const Json b =
                parsed(korvel({"--json", "decode", path, "--plot", svg, "--stretch", "10us"}));
            // Only the run with --stretch is stripped. The plain one is compared as it stands, so
            // stretch keys turning up there without the option would fail too.
            EXPECT_EQ(withoutStretches(b["bus"]["events"]), a["bus"]["events"]) << path;
            EXPECT_FALSE(b.contains("exports"));
            EXPECT_EQ(b["plot"]["shows"], "bus");
        }
        // The chain only when asked for, and then the picture says so.
        const std::string svg = (scratch() / "chain.svg").string();
        // The counterpart of the checks above: with --exports both the picture and the text must
        // name the exported chain.
        const Result chain =
            korvel({"decode", shared(name, ".csv").string(), "--exports", "--plot", svg});
        ASSERT_EQ(chain.status, 0) << chain.err;
        EXPECT_NE(readFile(svg).find("exported chain"), std::string::npos);
        EXPECT_NE(chain.out.find("the exported chain's packets"), std::string::npos);
    }
}

TEST(DecodeReport, PlotIsWrittenInTheFormatItsNameAsksFor) {
    REQUIRE_CAPTURES();
    const std::string sr = shared("ds3231_ex1", ".sr").string();
    // One table serves accepted and refused names: status selects whether starts is compared with
    // the beginning of the file or searched for in the error message. The entry "bus.SVG" shows
    // that the case of the extension does not matter.
    const struct {
        const char* name;
        int status;
        const char* starts; // the file's first bytes, or the message
    } cases[] = {
        {"bus.svg", 0, "<?xml"},
        {"bus.SVG", 0, "<?xml"},
        {"bus.png", 0, "\x89PNG\r\n\x1a\n"},
        {"bus.jpg", 1, "must end in .svg or .png"},
        {"bus", 1, "must end in .svg or .png"},
    };
    for (const auto& c : cases) {
        const fs::path file = scratch() / c.name;
        // A file left from an earlier run would make the checks below meaningless, both the one on
        // its first bytes and the one that a refused name leaves no file. Removing a file that
        // does not exist is no error.
        fs::remove(file);
        const Result run = korvel({"decode", sr, "--plot", file.string()});
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        if (c.status == 0) {
            // rfind with position 0 can match only at the very start, so this is a "begins with"
            // test that does not search the rest of the picture.
            EXPECT_EQ(readFile(file).rfind(c.starts, 0), 0u) << c.name;
        } else {
            EXPECT_NE(run.err.find(c.starts), std::string::npos) << c.name << ": " << run.err;
            EXPECT_FALSE(fs::exists(file)) << c.name;
        }
    }
}

// Reads the width from the opening svg tag: the pattern cannot run past its closing bracket, and
// the space before the word keeps out attributes such as stroke-width. Gives -1 if there is no
// width in whole digits.
int svgWidth(const std::string& svg) {
    std::smatch m;
    static const std::regex width(R"re(<svg[^>]* width="([0-9]+)")re");
    return std::regex_search(svg, m, width) ? std::stoi(m[1]) : -1;
}

// 24,000 samples of bytes once made a picture 24,110 px wide; now it stays readable and says
// how to see a part of it, and a window of it shows that part labelled.
TEST(DecodeReport, PictureOfALongCaptureStaysReadable) {
    REQUIRE_CAPTURES();
    const std::string csv =
        shared("24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay", ".csv").string();
    const fs::path svg = scratch() / "long.svg";
    const Result whole = korvel({"decode", csv, "--plot", svg.string()});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_LE(svgWidth(readFile(svg)), 4200);
    // The hint belongs on standard error, so the report on standard output is not mixed with it.
    EXPECT_NE(whole.err.find("--from and --to"), std::string::npos) << whole.err;

    // Writes to the same path as the whole picture, which has been measured by now. The window is
    // 0.3 ms long, short enough for labels to be drawn.
    const Result window =
        korvel({"decode", csv, "--plot", svg.string(), "--from", "342.3ms", "--to", "342.6ms"});
    ASSERT_EQ(window.status, 0) << window.err;
    const std::string part = readFile(svg);
    EXPECT_LE(svgWidth(part), 4200);
    // A picture already limited to a window must not repeat the advice to choose one.
    EXPECT_EQ(window.err.find("--from and --to"), std::string::npos) << window.err;
    // The angle brackets tie the match to the complete text of one element, so a longer or
    // shortened label would not pass.
    EXPECT_NE(part.find(">0x50 W (A0)<"), std::string::npos);
}

TEST(DecodeReport, WindowLimitsTextJsonAndCounts) {
    REQUIRE_CAPTURES();
    const std::string sr = shared("ds3231_ex1", ".sr").string();
    // The window is given in milliseconds here and in microseconds for the JSON run below; both
    // mean 0.0002 to 0.0005 seconds, the unit in which the report and the JSON give their times.
    const Result text = korvel({"decode", sr, "--from", "0.2ms", "--to", "0.5ms"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<double> times = eventTimes(text.out);
    // Without this an empty window would pass, because the loop below would have nothing to check.
    ASSERT_FALSE(times.empty()) << text.out;
    for (const double t : times) {
        EXPECT_GE(t, 0.0002);
        EXPECT_LE(t, 0.0005);
    }
    EXPECT_NE(text.out.find("in the window"), std::string::npos) << text.out;

    const Json j = parsed(korvel({"--json", "decode", sr, "--from", "200us", "--to", "500us"}));
    std::size_t segments = 0;
    for (const Json& e : j["bus"]["events"]) {
        // Events that have a "start" are placed by it; the others carry a single "time". Both
        // kinds must lie in the window.
        const double t = e.contains("start") ? e["start"].get<double>() : e["time"].get<double>();
        EXPECT_GE(t, 0.0002);
        EXPECT_LE(t, 0.0005);
        segments += e["type"] == "segment" ? 1 : 0;
    }
    // The summary has to count what the window holds, not the whole capture, so it must equal the
    // segments counted from the events.
    EXPECT_EQ(j["bus"]["summary"]["segments"], segments);
    EXPECT_GT(segments, 0u);

    // A window that ends before it begins is refused with an error, not treated as empty.
    const Result backwards = korvel({"decode", sr, "--from", "2ms", "--to", "1ms"});
    EXPECT_EQ(backwards.status, 1);
    EXPECT_NE(backwards.err.find("lies before --from"), std::string::npos) << backwards.err;
}

// Bus errors once came after every segment and violations in the order found: now each event
// line is in time order, with the timing summary after the events it counts.
TEST(DecodeReport, EventsInTimeOrderWithAddressesInBothForms) {
    REQUIRE_CAPTURES();
    for (const char* name : {"ds3231_ex1", "st_m24c02_powerup_and_reset"}) {
        const Result run = korvel({"decode", shared(name, ".sr").string(), "--timing"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<double> times = eventTimes(run.out);
        // A list of one or no times is sorted by definition, so several are required before the
        // order check says anything.
        ASSERT_GT(times.size(), 5u);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << name;
        EXPECT_NE(run.out.find("bus error:"), std::string::npos) << name;
        // Compares first occurrences: bus errors stand among the events, above the totals line,
        // and the timing summary comes below it.
        EXPECT_LT(run.out.find("bus error:"), run.out.find("bus decoder:")) << name;
        EXPECT_LT(run.out.find("bus decoder:"), run.out.find("timing violation")) << name;
    }
    const Result violations = korvel({"decode", shared("ds3231_ex1", ".sr").string(), "--timing"});
    EXPECT_LT(violations.out.find("timing: tHD;STA"), violations.out.find("bus decoder:"));
    const Result ds = korvel({"decode", shared("ds3231_ex1", ".sr").string()});
    // 0x68 is the 7-bit address. Shifted left by one it gives D0, the byte sent for a write, and
    // with the lowest bit set D1, the byte for a read. A repeated START is shown twice, as the end
    // of one segment and the beginning of the next.
    EXPECT_NE(ds.out.find("S  0x68 (D0/D1) W | d0 ACK 0e ACK  Sr\n"), std::string::npos) << ds.out;
    EXPECT_NE(ds.out.find("Sr 0x68 (D0/D1) R | d1 ACK 1f NACK  P\n"), std::string::npos);
    // The counts are fixed by the capture file: 10,000 samples at its 4 MHz rate cover 2.5 ms.
    EXPECT_NE(ds.out.find("bus decoder: 10000 samples, 19 segments, 19 STARTs, 11 STOPs, 2 bus "
                          "errors"),
              std::string::npos)
        << ds.out;
    const Result chain = korvel({"decode", shared("ds3231_ex1", ".sr").string(), "--exports"});
    // The exported chain keeps the write and the read in one packet, so the same traffic stands on
    // one line and the repeated START appears once, in the middle.
    EXPECT_NE(
        chain.out.find("S 0x68 (D0/D1) W | d0 ACK 0e ACK  Sr 0x68 (D0/D1) R | d1 ACK 1f NACK"),
        std::string::npos)
        << chain.out;
}

// Machine words for every enumerated value and keys without spaces or semicolons, in one
// layout with and without --exports.
TEST(DecodeReport, JsonAScriptCanRelyOn) {
    REQUIRE_CAPTURES();
    const std::string sr = shared("ds3231_ex1", ".sr").string();
    const Json bus = parsed(korvel({"--json", "decode", sr, "--timing"}));
    EXPECT_EQ(bus["capture"]["kind"], "logic");
    EXPECT_EQ(bus["capture"]["sample_rate"], 4e6);
    std::set<std::string> kinds, ends;
    for (const Json& e : bus["bus"]["events"]) {
        if (e["type"] == "bus_error") {
            kinds.insert(e["kind"].get<std::string>());
        } else if (e["type"] == "segment") {
            ends.insert(e["ended_by"].get<std::string>());
        }
    }
    // Whole sets are compared, so a missing word fails as well as an unexpected one.
    EXPECT_EQ(kinds, (std::set<std::string>{"capture_began_inside_transaction",
                                            "capture_ended_inside_transaction"}));
    EXPECT_EQ(ends, (std::set<std::string>{"stop", "repeated_start", "capture_end"}));
    const Json& first = bus["bus"]["events"][1];
    // The same address in both forms: 0x68 times two is 0xD0, the byte with the read bit clear.
    EXPECT_EQ(first["address"], 0x68);
    EXPECT_EQ(first["address_8bit"], 0xD0);
    // At 4 MHz a sample lasts 0.25 us, so this is sample 148. The exact comparison works only
    // because the time is rounded before it is written; an unrounded product could differ in the
    // last digits.
    EXPECT_EQ(first["start"], 3.7e-05) << "times rounded to what one sample shows";
    EXPECT_EQ(bus["bus"]["timing"]["verdicts"]["standard"], "misses");
    // 1.75 us is seven samples, far below the 4.7 us that standard mode asks of the clock's low
    // time, which agrees with the verdict above.
    EXPECT_EQ(bus["bus"]["timing"]["parameters"]["t_low"]["min"], 1.75e-06);

    const Json chain = parsed(korvel({"--json", "decode", sr, "--exports", "--timing"}));
    for (const Json* j : {&bus, &chain}) {
        std::set<std::string> keys;
        collectKeys(*j, keys);
        for (const std::string& k : keys) {
            // regex_match has to cover the whole key, so one space, capital or semicolon anywhere
            // in it fails.
            EXPECT_TRUE(std::regex_match(k, std::regex("[a-z0-9_]+"))) << "key '" << k << "'";
        }
        // A closed list of top-level keys: a new section in the JSON must be added here, and so
        // becomes a deliberate change for scripts that read it.
        for (const auto& [k, v] : j->items()) {
            EXPECT_TRUE(k == "file" || k == "capture" || k == "bus" || k == "exports" ||
                        k == "plot")
                << k;
        }
        EXPECT_TRUE(j->contains("capture"));
    }
    // Asking for the exported chain adds a section but must leave the bus decoder's own counts as
    // they were.
    EXPECT_EQ(chain["bus"]["summary"], bus["bus"]["summary"]);
    EXPECT_EQ(chain["exports"]["summary"]["starts"], 19);
    EXPECT_EQ(chain["exports"]["summary"]["stops"], 11);
    EXPECT_EQ(chain["exports"]["events"][0]["bytes"][0]["address"], 0x68);
    // Bytes are numbered on through the repeated START: d0 is 0, 0e is 1, and index 2 is d1, the
    // address byte sent after it.
    EXPECT_EQ(chain["exports"]["events"][0]["bytes"][2]["repeated_start"], true);
}

// A capture whose repeated-START setup lies 0.2 us short of the standard-mode 4.7 us, sampled
// every microsecond: the samples cannot show that, so the verdict must not be a pass; sampled
// every 50 ns they show the miss.
TEST(DecodeReport, TimingVerdictsSayWhatTheSampleRateCannotShow) {
    // The setup time is 4.5 us. Known to 1 us it may lie on either side of the 4.7 us limit, so no
    // verdict is possible; known to 50 ns it is at most 4.55 us, a certain miss.
    const struct {
        double rate;
        const char* text;
        const char* word;
        const char* resolution;
    } cases[] = {
        {1e6, "standard mode   cannot tell at this sample rate", "cannot_tell", "(1 us)"},
        {20e6, "standard mode   misses its limits", "misses", "(50 ns)"},
    };
    for (const auto& c : cases) {
        // All the other times set here keep their standard-mode limits even when one sample is
        // taken off. The clock's low time of 6 us, for example, is still 5 us at 1 MHz, above the
        // 4.7 us needed. Only the repeated-START setup can then decide the overall verdict.
        Korvel::Testing::BusTiming timing;
        timing.startSetup = 4.5e-6;
        timing.low = 6e-6;
        timing.high = 6e-6;
        timing.dataSetup = 3e-6;
        timing.startHold = 6e-6;
        timing.stopSetup = 6e-6;
        Korvel::Testing::BusBuilder bus(c.rate, timing);
        bus.idle(20e-6).start().byte(0xA0, true).repeatedStart().byte(0xA1, true).stop().finish();
        const fs::path csv = scratch() / "setup.csv";
        {
            std::FILE* f = std::fopen(csv.c_str(), "w");
            std::fprintf(f, "time,scl,sda\n");
            for (std::size_t i = 0; i < bus.samples.size(); ++i) {
                // Bit 0 is SCL and bit 1 is SDA. Nine decimals in the exponent form keep steps of
                // 50 ns exact, which matters because the CSV gives the tool no sample rate other
                // than through its times.
                std::fprintf(f, "%.9e,%.1f,%.1f\n", static_cast<double>(i) / c.rate,
                             (bus.samples[i] & 1) ? 3.3 : 0.0, (bus.samples[i] & 2) ? 3.3 : 0.0);
            }
            std::fclose(f);
        }
        const Result text = korvel({"decode", csv.string(), "--timing"});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(std::string("known to one sample ") + c.resolution),
                  std::string::npos)
            << text.out;
        const Json j = parsed(korvel({"--json", "decode", csv.string(), "--timing"}));
        EXPECT_EQ(j["bus"]["timing"]["verdicts"]["standard"], c.word) << c.rate;
        // The parameter's own verdict must match the overall one, which shows that this setup
        // time, and no other, caused it.
        EXPECT_EQ(j["bus"]["timing"]["parameters"]["t_su_sta"]["verdicts"]["standard"], c.word);
    }
}

TEST(DecodeReport, StretchTakesAUnitAndSaysWhenThereIsNone) {
    REQUIRE_CAPTURES();
    const std::string sr = shared("ds3231_ex1", ".sr").string();
    const struct {
        const char* value;
        int status;
        const char* says;
    } cases[] = {
        {"10", 1, "a bare number could be any unit"},
        {"10 parsecs", 1, "unknown unit"},
        {"0us", 1, "above zero"},
        {"100us", 0,
         "no clock stretching (no gap after an acknowledge clock longer than the "
         "100.00 us clock period)"},
        {"3us", 0, "clock stretched at "},
    };
    for (const auto& c : cases) {
        const Result run = korvel({"decode", sr, "--stretch", c.value});
        EXPECT_EQ(run.status, c.status) << c.value << ": " << run.err;
        // Reports go to standard output and refusals to standard error, so the expected status
        // says where the words must be.
        const std::string& said = c.status == 0 ? run.out : run.err;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.value << ": " << said;
        if (c.status == 0) {
            // A time such as 1e-05 in the text would contain "e-"; times are to be printed in
            // readable units.
            EXPECT_EQ(said.find("e-"), std::string::npos) << "no float noise: " << said;
        }
    }
    const Json none = parsed(korvel({"--json", "decode", sr, "--stretch", "100us"}));
    EXPECT_EQ(none["bus"]["stretch"]["count"], 0);
    // With nothing found the longest stretch is null, not 0, so a script cannot take it for a
    // measured length.
    EXPECT_TRUE(none["bus"]["stretch"]["longest"].is_null());
}

// --exports holds the whole capture: above the limit it refuses before converting the samples,
// and says how much it needs and how to raise the limit.
TEST(DecodeReport, WholeCapturePathsStateTheirMemoryNeed) {
    REQUIRE_CAPTURES();
    const std::string sr = shared("ds3231_ex1", ".sr").string();
    for (const char* option : {"--exports", "--packet-text"}) {
        // For 10,000 samples this limit leaves only about ten bytes a sample, too little for
        // either path. The 64M run below shows that the limit, and not the option, was the reason
        // for the refusal.
        const Result refused = korvel({"decode", sr, option, "--max-memory", "100K"});
        EXPECT_EQ(refused.status, 1) << option;
        EXPECT_NE(refused.err.find("need about"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("--max-memory"), std::string::npos) << refused.err;
        const Result allowed = korvel({"decode", sr, option, "--max-memory", "64M"});
        EXPECT_EQ(allowed.status, 0) << allowed.err;
    }
    const Result bad = korvel({"decode", sr, "--exports", "--max-memory", "lots"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("must be a size"), std::string::npos) << bad.err;
}

// The channels chosen are said on standard error, with why; a guess says how to choose.
TEST(DecodeReport, ChannelChoiceIsSaid) {
    REQUIRE_CAPTURES();
    const fs::path unnamed = scratch() / "unnamed.csv";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool reads it. Its column names say nothing about their roles, which forces a guess, and
    // its lines stay high, which is still a valid capture.
    std::ofstream(unnamed) << "a,b,c\n0,3.3,3.3\n1e-6,3.3,3.3\n";
    // Covers the reasons a channel can be chosen for: its name, an index or a name given with an
    // option, and a guess. The last case checks that the --exports path reports its choice too.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"decode", shared("pca9571_warning", ".sr").string()},
         "SCL is channel 1 'SCL' (by its name), SDA is channel 0 'SDA' (by its name)\n"},
        {{"decode", shared("pca9571_warning", ".sr").string(), "--scl", "1", "--sda", "SDA"},
         "SCL is channel 1 'SCL' (its index given with the option), SDA is channel 0 'SDA' "
         "(named with the option)\n"},
        {{"decode", unnamed.string()},
         "SCL is column 1 'b' (guessed: no column is named so), SDA is column 2 'c' (guessed: no "
         "column is named so), time is column 0 'a' (guessed: no column is named so); choose "
         "others with --scl, --sda and --time\n"},
        {{"decode", shared("pca9571_warning", ".csv").string(), "--exports"},
         "SCL is column 1 'scl' (by its name)"},
    };
    for (const auto& c : cases) {
        const Result run = korvel(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args.back() << ": " << run.err;
    }
    // A channel that is not there: the error lists the ones there are.
    const Result missing =
        korvel({"decode", shared("pca9571_warning", ".sr").string(), "--scl", "CLK"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("SDA, SCL, 2, 3"), std::string::npos) << missing.err;
}

// A sigrok session that gives no sample rate (the peer decoder's test suite has one) was
// refused: it is decoded in sample numbers, and the report says so.
TEST(DecodeReport, SessionWithoutASampleRateCountsInSamples) {
    // At a rate of one sample a second the builder's times are plain sample counts, so idle(30)
    // puts the START at sample 30, the number expected in the report and the JSON below.
    Korvel::Testing::BusBuilder bus(1.0, Korvel::Testing::BusTiming{20, 20, 5, 20, 20, 20, 40});
    bus.idle(30).start().byte(0xA0, true).byte(0x42, false).stop().finish();
    const fs::path sr = scratch() / "no-rate.sr";
    // The rate of 0 makes this a session without one.
    Korvel::Testing::writeSigrokLogic(sr.string(), bus.samples, 0);
    const Result text = korvel({"decode", sr.string(), "--timing"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("without a sample rate: every time is a sample number"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("            30  S  0x50 (A0/A1) W | a0 ACK 42 NACK  P"),
              std::string::npos)
        << text.out;
    // No limit in seconds can be held against sample numbers: no verdict, least of all a pass.
    EXPECT_NE(text.out.find("timing: not judged: the session gives no sample rate"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("meets"), std::string::npos) << text.out;
    // Without a rate, 1us cannot be turned into a number of samples, so the option is refused
    // rather than ignored.
    const Result stretch = korvel({"decode", sr.string(), "--stretch", "1us"});
    EXPECT_EQ(stretch.status, 1);
    EXPECT_NE(stretch.err.find("times are sample numbers"), std::string::npos) << stretch.err;
    const Json j = parsed(korvel({"--json", "decode", sr.string(), "--timing"}));
    // Null although --timing was given: a script sees that nothing was judged, as the text report
    // says in words.
    EXPECT_TRUE(j["bus"]["timing"].is_null());
    EXPECT_EQ(j["capture"]["times_in_samples"], true);
    EXPECT_TRUE(j["capture"]["sample_rate"].is_null());
    EXPECT_EQ(j["bus"]["events"][0]["start"], 30);
}

// Every shared capture, in CSV and in sigrok form: the packet text a host would get.
void expectPacketTexts(bool large) {
    REQUIRE_CAPTURES();
    std::size_t checked = 0;
    // Driven by the .expected files found in the folder and below it, so a new capture is picked
    // up once its expected text is placed beside it.
    for (const auto& entry : fs::recursive_directory_iterator(captures())) {
        const fs::path& expected = entry.path();
        if (expected.extension() != ".expected") {
            continue;
        }
        for (const char* form : {".csv", ".sr"}) {
            // The capture shares the path of its expected text except for the extension:
            // x.expected leads to x.csv and x.sr. A form that does not exist is skipped.
            fs::path capture = expected;
            capture.replace_extension(form);
            // The sigrok forms of the bus-quirks captures hold millions of samples.
            const bool big = std::string(form) == ".sr" && expected.parent_path() != captures();
            // Each call takes only its own share, so the big files run in a test of their own and
            // no file is decoded by both.
            if (!fs::exists(capture) || big != large) {
                continue;
            }
            SCOPED_TRACE(capture.filename().string());
            const Result run = korvel({"decode", "--packet-text", capture.string()});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, trimmed(readFile(expected)) + "\n");
            ++checked;
        }
    }
    // Since absent forms are skipped without a word, a nearly empty folder would pass; the minimum
    // count prevents that.
    EXPECT_GE(checked, large ? 2u : 12u);
}

TEST(DecodePacketText, IsExactlyTheExpectedText) {
    expectPacketTexts(false);
}

TEST(DecodePacketText, OfMillionSampleSigrokCaptures) {
    expectPacketTexts(true);
}

// A VCD written from the CSV form: one change per line change, nanosecond ticks.
TEST(DecodePacketText, VcdOfACaptureGivesTheSameText) {
    REQUIRE_CAPTURES();
    const fs::path csv = captures() / "pca9571_warning.csv";
    std::istringstream lines(readFile(csv));
    std::string line;
    std::getline(lines, line); // header
    // The header gives SCL the identifier ! and SDA the identifier ", which the value lines below
    // must use.
    std::string vcd = "$timescale 1 ns $end\n$scope module bus $end\n"
                      "$var wire 1 ! SCL $end\n$var wire 1 \" SDA $end\n"
                      "$upscope $end\n$enddefinitions $end\n";
    // -1 equals neither level, so the first row always differs and writes a starting value for
    // both lines.
    int lastScl = -1, lastSda = -1;
    while (std::getline(lines, line)) {
        double t = 0, scl = 0, sda = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &t, &scl, &sda) != 3) {
            continue;
        }
        // 1.65 V is half of 3.3 V, so analogue readings become clean levels.
        const int s = scl > 1.65, d = sda > 1.65;
        if (s == lastScl && d == lastSda) {
            continue;
        }
        // Adding 0.5 before the cut to a whole number rounds to the nearest nanosecond; otherwise
        // a product that comes out just under 250 would become 249. One time mark serves both
        // lines when they change together.
        vcd.append("#").append(std::to_string(static_cast<long long>(t * 1e9 + 0.5)));
        vcd.push_back('\n');
        if (s != lastScl) {
            vcd.append(s ? "1!\n" : "0!\n");
        }
        if (d != lastSda) {
            vcd.append(d ? "1\"\n" : "0\"\n");
        }
        lastScl = s;
        lastSda = d;
    }
    const fs::path file = scratch() / "pca9571.vcd";
    std::ofstream(file) << vcd;
    const Result run = korvel({"decode", "--packet-text", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, trimmed(readFile(captures() / "pca9571_warning.expected")) + "\n");
}

TEST(DecodePacketText, OscilloscopeCsvCentredOnTheTrigger) {
    REQUIRE_CAPTURES();
    const fs::path csv = captures() / "pca9571_warning.csv";
    // Semicolons, a preamble, named columns in another order, times from -70 us.
    std::istringstream lines(readFile(csv));
    std::string line;
    std::getline(lines, line);
    // The original header is dropped and replaced by a preamble with an empty line in it, so the
    // tool has to find the row of column names itself.
    std::string scope = "Model;KV-SCOPE\nTrigger;CH1 falling\n\nSDA (V);Time (s);SCL (V)\n";
    while (std::getline(lines, line)) {
        double t = 0, scl = 0, sda = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &t, &scl, &sda) == 3) {
            char row[128];
            // Written in the order of the new header: SDA, time, SCL. Taking off 70 us moves the
            // sample at time zero to -7e-05, so the capture begins before the trigger.
            std::snprintf(row, sizeof row, "%.3f;%.9e;%.3f\n", sda, t - 70e-6, scl);
            scope += row;
        }
    }
    const fs::path file = scratch() / "scope.csv";
    std::ofstream(file) << scope;
    // The names contain spaces and brackets and must reach the tool whole, as single arguments.
    const std::vector<std::string> columns = {"--time",  "Time (s)", "--scl",
                                              "SCL (V)", "--sda",    "SDA (V)"};
    std::vector<std::string> args = {"decode", "--packet-text", file.string()};
    args.insert(args.end(), columns.begin(), columns.end());
    const Result text = korvel(args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, trimmed(readFile(captures() / "pca9571_warning.expected")) + "\n");

    // The exported chain reads times at or below zero as no entry: the tool shifts them.
    args = {"--json", "decode", "--exports", file.string()};
    args.insert(args.end(), columns.begin(), columns.end());
    const Json centred = parsed(korvel(args))["exports"]["events"];
    const Json original =
        parsed(korvel({"--json", "decode", "--exports", csv.string()}))["exports"]["events"];
    // Stops here if the count is wrong, since the loop below indexes two events.
    ASSERT_EQ(centred.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The shift made for the chain must be undone in the output: the times are those of the
        // file, 70 us before the original's, to within a nanosecond.
        EXPECT_NEAR(centred[i]["start"].get<double>(), original[i]["start"].get<double>() - 70e-6,
                    1e-9);
        EXPECT_EQ(centred[i]["text"], original[i]["text"]);
    }
    // A negative start shows that the file's own times came back and not the shifted ones.
    EXPECT_LT(centred[0]["start"].get<double>(), 0);
}

TEST(DecodeReport, BadCsvNamesTheLine) {
    const fs::path file = scratch() / "bad.csv";
    std::ofstream(file) << "time,scl,sda\n0,3.3,3.3\n1e-6,3.3,high\n";
    const Result run = korvel({"decode", file.string()});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("line 3"), std::string::npos) << run.err;
}

// A write that fails (a full disk) is an error, not a report cut short that exits 0.
TEST(DecodeReport, FailedWritesAreErrors) {
    REQUIRE_CAPTURES();
    const std::string sr = shared("ds3231_ex1", ".sr").string();
    for (const char* json : {"", "--json"}) {
        // Run through the shell because the output must be redirected: /dev/full accepts an open
        // but fails writes as a full disk would. The expected complaint on standard error is
        // thrown away.
        std::string command = std::string(KORVEL_CLI_EXE) + " " + json + " decode '" + sr +
                              "' > /dev/full 2>/dev/null";
        const int raw = std::system(command.c_str());
        // system() returns a wait status, not the exit code, so it is unpacked first. An end by a
        // signal becomes -1 and cannot be mistaken for 5, a code distinct from the 1 that refused
        // options give.
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 5) << json; // output failed
    }
}

} // namespace
