// korvel-decode's entry points that hand results over as found: the same results as the held
// entry points, in time order, on every shared capture; a callback that stops the decode; the
// settings' size; and the timing verdicts that tell a margin below one sample apart.
#include "bus_decoder/bus_builder.h"
#include "bus_decoder/event_recording.h"
#include "korvel/decode.h"
#include "support/captures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Korvel::Testing::BusBuilder;
using Korvel::Testing::BusTiming;
using Korvel::Testing::record;
using Korvel::Testing::Recording;
using Korvel::Testing::ResultHandle;
using Korvel::Testing::withTiming;

// A VCD of a logic session's lines, one tick a sample, written beside the other scratch files.
std::string vcdOf(const std::string& srPath, const std::filesystem::path& folder) {
    // A plain pointer, freed by hand once the samples are copied out; the one early return comes
    // when nothing was opened.
    korvel_decode_capture* raw = nullptr;
    if (korvel_decode_open(srPath.c_str(), nullptr, &raw, nullptr, 0) != KORVEL_DECODE_OK) {
        // ADD_FAILURE records the failure without returning, because FAIL needs a void function.
        // The empty path then goes back to the caller, whose own decode has to deal with it.
        ADD_FAILURE() << srPath << " does not open";
        return {};
    }
    korvel_decode_capture_info info{};
    korvel_decode_capture_get_info(raw, &info);
    const auto n = static_cast<std::size_t>(
        korvel_decode_capture_get_samples(raw, 1.0, nullptr, nullptr, nullptr, 0));
    // The level passed for a high line is 1.0, so the lines come back as 0 or 1 and the 0.5 used
    // below separates them.
    std::vector<double> times(n), scl(n), sda(n);
    korvel_decode_capture_get_samples(raw, 1.0, times.data(), scl.data(), sda.data(), n);
    korvel_decode_capture_free(raw);
    std::filesystem::create_directories(folder);
    // The name comes from the session file's stem, so captures with different stems do not
    // overwrite one another in the shared folder.
    const std::filesystem::path out =
        folder / (std::filesystem::path(srPath).stem().string() + ".vcd");
    std::ofstream vcd(out);
    // 17 significant digits let a double survive the trip through text. With the default 6, the
    // period of a 24 MHz capture, 4.1666...e-8 s, would be rounded and the times would drift from
    // those of the session file.
    vcd.precision(17);
    vcd << "$timescale " << 1.0 / info.sample_rate << "s $end\n$scope module top $end\n"
        << "$var wire 1 ! SCL $end\n$var wire 1 \" SDA $end\n$upscope $end\n"
        << "$enddefinitions $end\n";
    for (std::size_t i = 0; i < n; ++i) {
        // Writes a record when a line changes, and also for the first and last sample. The last
        // one keeps the capture's length, which would otherwise end at the final edge. The levels
        // 1 1 0 0 give records at ticks 0, 2 and 3. Testing i == 0 first also keeps i - 1 from
        // being read before the start.
        if (i == 0 || i + 1 == n || scl[i] != scl[i - 1] || sda[i] != sda[i - 1]) {
            vcd << "#" << i << "\n"
                << (scl[i] > 0.5 ? 1 : 0) << "!\n"
                << (sda[i] > 0.5 ? 1 : 0) << "\"\n";
        }
    }
    // The stream is flushed and closed when it goes out of scope here, before the caller opens the
    // path.
    return out.string();
}

TEST(DecodeEvents, StreamedEqualsTheHeldResultOnEveryCapture) {
    if (!Korvel::Testing::haveCaptures()) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    // The process id keeps test processes that run at the same time out of each other's files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korvel-events-" + std::to_string(::getpid()));
    struct Filter {
        double busVoltage;
        double glitchWidth;
    };
    // No filter, one shorter than a bit, one that wrecks the clock; a bus voltage found, given.
    const Filter filters[] = {{0.0, 0.0}, {0.0, 1e-7}, {0.0, 2e-6}, {2.5, 0.0}, {2.5, 1e-7}};
    for (const auto& c : Korvel::Testing::kSharedCaptures) {
        const std::string sr = Korvel::Testing::capturePath(c, ".sr").string();
        // Three forms of one capture: session, CSV and the VCD made here. With five filters and
        // timing on or off, that makes 30 streamed decodes per capture, checked against 15 held
        // ones.
        for (const std::string& path :
             {sr, Korvel::Testing::capturePath(c, ".csv").string(), vcdOf(sr, folder)}) {
            for (const Filter& filter : filters) {
                const korvel_decode_options options{filter.busVoltage, filter.glitchWidth};
                // Decoded once per filter and used for both timing rounds; the handle frees it
                // before the next filter.
                ResultHandle held;
                char error[256];
                ASSERT_EQ(korvel_decode_file(path.c_str(), nullptr, &options, &held.p, error,
                                             sizeof error),
                          KORVEL_DECODE_OK)
                    << path << ": " << error;
                for (const bool timing : {false, true}) {
                    const std::string what = path + (timing ? " with timing" : " without timing") +
                                             " bus " + std::to_string(filter.busVoltage) +
                                             " glitch " + std::to_string(filter.glitchWidth);
                    // The reference: the held result is replayed through the same callback that
                    // the streamed decode uses, so both sides are written down in the same way.
                    // The violations switch is set alike on both, or the lists could not be
                    // compared.
                    Recording want;
                    want.violations = timing;
                    ASSERT_EQ(korvel_decode_result_events(held.p, record, &want), KORVEL_DECODE_OK);

                    Recording got;
                    got.violations = timing;
                    korvel_decode_settings settings = withTiming(timing);
                    // The same two values as in the options of the held decode; if they differed,
                    // the two decodes would be given different filters.
                    settings.bus_voltage = filter.busVoltage;
                    settings.glitch_width = filter.glitchWidth;
                    ResultHandle summary;
                    ASSERT_EQ(korvel_decode_file_events(path.c_str(), nullptr, &settings, record,
                                                        &got, &summary.p, error, sizeof error),
                              KORVEL_DECODE_OK)
                        << what << ": " << error;
                    // The capture event has to come first and once, so a callback can rely on it
                    // before any other event arrives.
                    EXPECT_EQ(got.firstType, KORVEL_DECODE_EVENT_CAPTURE) << what;
                    EXPECT_EQ(got.captureEvents, 1) << what;
                    // Fatal, because after a difference in the events the checks that follow would
                    // only repeat it many times over.
                    ASSERT_EQ(got.lines, want.lines) << what;
                    // Starts at 1 to have a predecessor, so an empty or single-entry list passes.
                    // Equal times are allowed; going back is not.
                    for (std::size_t i = 1; i < got.times.size(); ++i) {
                        ASSERT_LE(got.times[i - 1], got.times[i]) << what << " event " << i;
                    }
                    korvel_decode_summary a{}, b{};
                    ASSERT_EQ(korvel_decode_get_summary(summary.p, &a), KORVEL_DECODE_OK);
                    ASSERT_EQ(korvel_decode_get_summary(held.p, &b), KORVEL_DECODE_OK);
                    EXPECT_EQ(a.segment_count, b.segment_count) << what;
                    EXPECT_EQ(a.byte_count, b.byte_count) << what;
                    EXPECT_EQ(a.bus_error_count, b.bus_error_count) << what;
                    EXPECT_EQ(a.start_count, b.start_count) << what;
                    EXPECT_EQ(a.stop_count, b.stop_count) << what;
                    EXPECT_EQ(a.timing, timing ? 1 : 0) << what;
                    EXPECT_EQ(korvel_decode_segment_count(summary.p), 0u) << "a summary holds none";
                    korvel_decode_timing t{};
                    if (timing) {
                        EXPECT_EQ(a.violation_count, b.violation_count) << what;
                        korvel_decode_timing u{};
                        ASSERT_EQ(korvel_decode_get_timing(summary.p, &t), KORVEL_DECODE_OK);
                        ASSERT_EQ(korvel_decode_get_timing(held.p, &u), KORVEL_DECODE_OK);
                        EXPECT_EQ(t.violation_count, u.violation_count) << what;
                        // Exact equality of doubles is meant: decoding in pieces has to arrive at
                        // the same value, not at a close one.
                        EXPECT_EQ(t.scl_frequency, u.scl_frequency) << what;
                        EXPECT_EQ(t.nominal_low, u.nominal_low) << what;
                        EXPECT_EQ(t.resolution, u.resolution) << what;
                        for (int m = 0; m < KORVEL_DECODE_MODE_COUNT; ++m) {
                            EXPECT_EQ(t.compliant[m], u.compliant[m]) << what;
                            EXPECT_EQ(t.violations_per_mode[m], u.violations_per_mode[m]) << what;
                        }
                        for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
                            korvel_decode_measurement x{}, y{};
                            ASSERT_EQ(korvel_decode_get_measurement(summary.p, p, &x),
                                      KORVEL_DECODE_OK);
                            ASSERT_EQ(korvel_decode_get_measurement(held.p, p, &y),
                                      KORVEL_DECODE_OK);
                            // Compares the bytes of the whole struct, so a field added later is
                            // covered too and a NaN with the same bits counts as equal, which ==
                            // would deny.
                            EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0)
                                << what << " parameter " << p;
                        }
                        // Counted, but the records went to the callback: the copy holds none.
                        korvel_decode_violation v{};
                        // There is room for one record, so the 0 means that none is held, not that
                        // none would fit.
                        EXPECT_EQ(korvel_decode_copy_violations(summary.p, &v, 1), 0) << what;
                    } else {
                        EXPECT_EQ(korvel_decode_get_timing(summary.p, &t),
                                  KORVEL_DECODE_BAD_ARGUMENT)
                            << "no timing was measured: " << what;
                    }
                }
            }
        }
    }
    std::filesystem::remove_all(folder);
}

// Without a callback the whole result is held, with timing only when asked.
TEST(DecodeEvents, WithoutACallbackTheResultIsHeld) {
    if (!Korvel::Testing::haveCaptures()) {
        FAIL() << "the real captures are missing";
    }
    // The capture is picked by its place in the list, and the 19 segments expected below belong to
    // it. Reordering the list would break that number.
    const auto& c = Korvel::Testing::kSharedCaptures[1];
    const std::string path = Korvel::Testing::capturePath(c, ".sr").string();
    ResultHandle held;
    const korvel_decode_settings settings = withTiming(false);
    // The null callback is what selects the held result; the null after it is the callback's user
    // pointer.
    ASSERT_EQ(korvel_decode_file_events(path.c_str(), nullptr, &settings, nullptr, nullptr, &held.p,
                                        nullptr, 0),
              KORVEL_DECODE_OK);
    std::string text(korvel_decode_packet_text(held.p, nullptr, 0) + 1, '\0');
    korvel_decode_packet_text(held.p, text.data(), text.size());
    // c_str() ends the comparison at the terminator, which is still part of the string here
    // because it was sized one longer than the text.
    EXPECT_EQ(text.c_str(), Korvel::Testing::busText(c));
    EXPECT_EQ(korvel_decode_segment_count(held.p), 19u);
    korvel_decode_timing t{};
    EXPECT_EQ(korvel_decode_get_timing(held.p, &t), KORVEL_DECODE_BAD_ARGUMENT);
}

TEST(DecodeEvents, TheCallbackCanStopTheDecode) {
    // At 4 MHz a sample lasts 0.25 us, so the default phases are whole numbers of samples: 5 us is
    // 20 of them, the 1 us data setup 4.
    BusBuilder bus(4e6);
    for (int k = 0; k < 4; ++k) {
        bus.idle(20e-6).start().byte(0xA0, true).byte(0x10, true).stop();
    }
    bus.finish();
    Recording r;
    // Four transactions of two bytes give far more than three events, so the stop falls in the
    // middle of the decode.
    r.stopAfter = 3;
    ResultHandle summary;
    EXPECT_EQ(korvel_decode_logic_events(bus.samples.data(), bus.samples.size(), 1, 0, 1, 4e6,
                                         nullptr, record, &r, &summary.p, nullptr, 0),
              KORVEL_DECODE_STOPPED);
    // Exactly three: after the callback has asked to stop, it must not be called again.
    EXPECT_EQ(r.lines.size(), 3u);
    // A stopped decode hands out no summary, so a partial count cannot be taken for a complete
    // one.
    EXPECT_EQ(summary.p, nullptr);
}

// A caller built against a shorter settings struct (an older header) passes its own size: the
// fields it does not have take their defaults, whatever lies behind its struct.
TEST(DecodeEvents, SettingsOfAShorterStructTakeTheDefaults) {
    struct {
        korvel_decode_settings settings;
        int after = 1;
    } older;
    // Initialise first: size and timing are then overwritten, and a later call to init could undo
    // that.
    korvel_decode_settings_init(&older.settings);
    // The offset of timing is the size of a struct that ends just before it, so the fields ahead
    // of it still count and timing does not.
    older.settings.size = offsetof(korvel_decode_settings, timing);
    older.settings.timing = 1; // beyond its size: must not be read
    BusBuilder bus(4e6);
    bus.idle(20e-6).start().byte(0xA0, true).stop().finish();
    ResultHandle held;
    ASSERT_EQ(korvel_decode_logic_events(bus.samples.data(), bus.samples.size(), 1, 0, 1, 4e6,
                                         &older.settings, nullptr, nullptr, &held.p, nullptr, 0),
              KORVEL_DECODE_OK);
    korvel_decode_summary s{};
    ASSERT_EQ(korvel_decode_get_summary(held.p, &s), KORVEL_DECODE_OK);
    // The 1 stored above would show up here if the field were read; 0 is the default that has to
    // replace it.
    EXPECT_EQ(s.timing, 0);
    EXPECT_EQ(s.segment_count, 1u);
}

// tSU;STA (repeated START setup) against the standard-mode 4.7 us: a margin smaller than one
// sample cannot be told, however it falls; a larger one can.
TEST(DecodeEvents, TimingVerdictsSayWhenTheSampleRateCannotTell) {
    // The verdict depends on the margin to 4.7 us measured in samples. At 1 MHz, 3.0 us is 1.7
    // samples short and 6.0 us is 1.3 over, both clear. At 20 MHz, 4.5 us is 4 samples short and
    // 5.0 us is 6 over.
    const struct {
        double rate;
        double setup;
        int verdict;
    } cases[] = {
        {1e6, 4.5e-6, KORVEL_DECODE_VERDICT_CANNOT_TELL}, // 0.2 us short, 1 us samples
        {1e6, 5.0e-6, KORVEL_DECODE_VERDICT_CANNOT_TELL}, // 0.3 us over, 1 us samples
        {1e6, 3.0e-6, KORVEL_DECODE_VERDICT_MISSES},
        {1e6, 6.0e-6, KORVEL_DECODE_VERDICT_MEETS},
        {20e6, 4.5e-6, KORVEL_DECODE_VERDICT_MISSES}, // 50 ns samples show the 0.2 us
        {20e6, 5.0e-6, KORVEL_DECODE_VERDICT_MEETS},
    };
    for (const auto& c : cases) {
        BusTiming timing;
        // Of the builder's steps only repeatedStart() uses startSetup, so the cases differ in this
        // one interval and the sample rate.
        timing.startSetup = c.setup;
        BusBuilder bus(c.rate, timing);
        // The repeated START has to follow an open transaction, here a write to 50h, and the same
        // address is then read.
        bus.idle(20e-6).start().byte(0xA0, true).repeatedStart().byte(0xA1, true).stop().finish();
        const korvel_decode_settings settings = withTiming(true);
        ResultHandle held;
        ASSERT_EQ(korvel_decode_logic_events(bus.samples.data(), bus.samples.size(), 1, 0, 1,
                                             c.rate, &settings, nullptr, nullptr, &held.p, nullptr,
                                             0),
                  KORVEL_DECODE_OK);
        EXPECT_EQ(korvel_decode_timing_verdict(held.p, KORVEL_DECODE_T_START_SETUP,
                                               KORVEL_DECODE_MODE_STANDARD),
                  c.verdict)
            << "rate " << c.rate << " setup " << c.setup;
        // The mode as a whole is no better than its worst parameter.
        EXPECT_LE(korvel_decode_timing_verdict(held.p, -1, KORVEL_DECODE_MODE_STANDARD) ==
                      KORVEL_DECODE_VERDICT_MEETS,
                  c.verdict == KORVEL_DECODE_VERDICT_MEETS);
    }
    // Parameter -1 asks about the mode as a whole. Without a result the answer must be the error
    // code, which a caller has to tell from a verdict.
    EXPECT_EQ(korvel_decode_timing_verdict(nullptr, -1, 0), KORVEL_DECODE_BAD_ARGUMENT);
}

} // namespace
