// The chunks of a sigrok session inflated on several threads ahead of the decoder: the same
// events in the same order, and a damaged chunk far into the file reported as one thread
// reports it. Its own program, so that the ThreadSanitizer stage runs it.
#include "bus_decoder/event_recording.h"
#include "korvel/decode.h"
#include "support/dense_logic.h"
#include "support/sigrok_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Korvel::Testing::record;
using Korvel::Testing::Recording;
using Korvel::Testing::withTiming;

TEST(DecodeThreads, ChangeNothingButTheSpeed) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("korvel-threads-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "chunks.sr").string();
    // 37 chunks of 40 kB each, the last one shorter.
    Korvel::Testing::writeSigrokLogic(path, Korvel::Testing::denseLogic(1'460'003), 2e6, 40'000);
    std::string expected[2]; // one thread's events, without and with timing
    for (const unsigned threads : {1U, 2U, 3U, 8U, 64U}) {
        for (const bool timing : {false, true}) {
            korvel_decode_settings settings = withTiming(timing);
            settings.threads = threads;
            Recording r;
            char error[256];
            ASSERT_EQ(korvel_decode_file_events(path.c_str(), nullptr, &settings, record, &r,
                                                nullptr, error, sizeof error),
                      KORVEL_DECODE_OK)
                << error;
            ASSERT_GT(r.lines.size(), 1000u);
            std::string all;
            for (const std::string& l : r.lines) {
                all += l + "\n";
            }
            if (threads == 1) {
                expected[timing] = all;
            } else {
                EXPECT_EQ(all, expected[timing]) << threads << " threads, timing " << timing;
            }
        }
    }
    // The callback stops the decode while the threads are still inflating ahead.
    {
        korvel_decode_settings settings = withTiming(false);
        settings.threads = 4;
        Recording r;
        r.stopAfter = 5000;
        EXPECT_EQ(korvel_decode_file_events(path.c_str(), nullptr, &settings, record, &r, nullptr,
                                            nullptr, 0),
                  KORVEL_DECODE_STOPPED);
    }
    // A byte of chunk 30's deflated data flipped: inflate or its CRC fails there.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::size_t at = bytes.find("logic-1-30");
        ASSERT_NE(at, std::string::npos);
        f.seekp(static_cast<std::streamoff>(at + 10 + 40));
        f.put(static_cast<char>(bytes[at + 10 + 40] ^ 0x5A));
    }
    std::string firstError;
    for (const unsigned threads : {1U, 4U}) {
        korvel_decode_settings settings = withTiming(false);
        settings.threads = threads;
        Recording r;
        char error[256] = {};
        EXPECT_EQ(korvel_decode_file_events(path.c_str(), nullptr, &settings, record, &r, nullptr,
                                            error, sizeof error),
                  KORVEL_DECODE_FAILED)
            << threads;
        if (threads == 1) {
            firstError = error;
            EXPECT_NE(firstError.find("logic-1-30"), std::string::npos) << firstError;
        } else {
            EXPECT_EQ(error, firstError);
        }
    }
    fs::remove_all(dir);
}

} // namespace
