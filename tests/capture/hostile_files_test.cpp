// Capture files crafted to make a reader write out of bounds, allocate what the file only
// declares, run without end or accept nonsense: each is refused with a message naming the
// file, the entry and the field, or read for what it truly holds.
#include "capture/capture.h"
#include "capture/capture_lines.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace cap = Korvel::Capture;
using Korvel::Testing::ZipMember;

class TempFile {
public:
    TempFile(const std::string& name, const std::string& bytes)
        : path_((std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name))
                    .string()) {
        Korvel::Testing::writeFile(path_, bytes);
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const char* const kMetadata = "[device 1]\ncapturefile=logic-1\ntotal probes=2\n"
                              "samplerate=1 MHz\nprobe1=SCL\nprobe2=SDA\nunitsize=1\n";

std::string metadataWith(const std::string& line) {
    return "[device 1]\ncapturefile=logic-1\nprobe1=SCL\nprobe2=SDA\n" + line + "\n";
}

std::string session(const std::string& metadata, std::vector<ZipMember> chunks) {
    chunks.insert(chunks.begin(), ZipMember{.name = "metadata", .data = metadata});
    return Korvel::Testing::zipOf(chunks);
}

// Bytes of a START, an address byte 0xA0 with its ACK and a STOP: bit 0 SCL, bit 1 SDA.
std::string transaction() {
    std::string s = {3, 3, 1};
    for (const int bit : {1, 0, 1, 0, 0, 0, 0, 0, 0}) {
        s.push_back(static_cast<char>(bit << 1));
        s.push_back(static_cast<char>((bit << 1) | 1));
    }
    s += std::string{0, 1, 3, 3};
    return s;
}

std::string refusal(const std::string& path, const cap::ReadOptions& options = {}) {
    try {
        cap::readCapture(path, options);
    } catch (const cap::CaptureError& e) {
        return e.what();
    }
    return "(read)";
}

// The reproducers found against the sigrok reader: every one is refused by each entry point
// that reads the file (whole, streamed, measured), with the same message.
TEST(HostileFiles, SigrokSessionsThatLieAreRefused) {
    const std::string t = transaction();
    const struct {
        const char* what;
        std::string bytes;
        const char* message; // after "PATH: "
    } cases[] = {
        {"a later chunk declares a ZIP64 size near 2^64",
         session(kMetadata,
                 {{.name = "logic-1-1", .data = t},
                  {.name = "logic-1-2", .data = t, .size = 0xFFFFFFFFFFFFFF00ULL, .zip64 = true}}),
         "logic-1-2: uncompressed size 18446744073709551360 is more than deflate can make of"},
        {"3.75 GB declared in a few hundred bytes",
         session(kMetadata, {{.name = "logic-1-1", .data = t, .size = 0xF0000000ULL}}),
         "logic-1-1: uncompressed size 4026531840 is more than deflate can make of"},
        {"total probes=100000000", session(metadataWith("total probes=100000000"), {}),
         "metadata: total probes=100000000 is not a channel count up to the 8 that samples of "
         "unitsize=1 hold"},
        {"total analog=2147483647",
         session(metadataWith("total probes=2\ntotal analog=2147483647"), {}),
         "metadata: total analog=2147483647 is not a channel count up to 256"},
        {"negative probes", session(metadataWith("total probes=-2"), {}),
         "metadata: total probes=-2 is not a channel count"},
        {"samplerate=inf", session(metadataWith("total probes=2\nsamplerate=inf"), {}),
         "metadata: samplerate=inf is not a sample rate from 1 mHz to 10 THz, like 4 MHz"},
        {"samplerate=1e308 GHz", session(metadataWith("total probes=2\nsamplerate=1e308 GHz"), {}),
         "metadata: samplerate=1e308 GHz is not a sample rate"},
        {"samplerate=2 MHz junk",
         session(metadataWith("total probes=2\nsamplerate=2 MHz junk"), {}),
         "metadata: samplerate=2 MHz junk is not a sample rate"},
        {"samplerate=0", session(metadataWith("total probes=2\nsamplerate=0 Hz"), {}),
         "metadata: samplerate=0 Hz is not a sample rate"},
        {"samplerate with bytes that are not UTF-8",
         session(metadataWith("total probes=2\nsamplerate=\xFF\xFE"), {}),
         "metadata: samplerate=\\xff\\xfe is not a sample rate"},
        {"chunks 1 and 3",
         session(kMetadata, {{.name = "logic-1-1", .data = t}, {.name = "logic-1-3", .data = t}}),
         "logic-1-2: missing; the chunks of logic-1 must run from 1 without a gap, and "
         "logic-1-3 is there"},
        {"chunk 01",
         session(kMetadata, {{.name = "logic-1-1", .data = t}, {.name = "logic-1-01", .data = t}}),
         "logic-1-01: chunk numbers run from 1, without leading zeros"},
        {"chunk 0", session(kMetadata, {{.name = "logic-1-0", .data = t}}),
         "logic-1-0: chunk numbers run from 1, without leading zeros"},
        {"two chunks of one number",
         session(kMetadata, {{.name = "logic-1-1", .data = t}, {.name = "logic-1-1", .data = t}}),
         "two entries are named logic-1-1"},
        {"whole and in chunks",
         session(kMetadata, {{.name = "logic-1", .data = t}, {.name = "logic-1-1", .data = t}}),
         "logic-1: the samples are there both whole and in chunks"},
        {"metadata of 2 MiB", session(std::string(2 << 20, '#'), {}),
         "metadata: 2097152 bytes are more than a session's metadata holds"},
        {"a chunk's data end early",
         session(kMetadata, {{.name = "logic-1-1", .data = t, .size = t.size() + 1}}),
         "logic-1-1: holds 25 bytes, 26 declared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempFile file("hostile.sr", c.bytes);
        const std::string want = file.path() + ": " + c.message;
        const auto check = [&](const char* how, auto&& read) {
            try {
                read();
                ADD_FAILURE() << how << ": accepted";
            } catch (const cap::CaptureError& e) {
                EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << how;
                EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << how;
            }
        };
        check("whole", [&] { cap::readSigrok(file.path()); });
        check("streamed", [&] { cap::decodeFile(file.path()); });
        // Measuring reads no samples, so only what the directory and metadata show is seen.
        if (std::strstr(c.message, "holds 25 bytes") == nullptr) {
            check("measured", [&] { cap::measureCapture(file.path()); });
        }
    }
}

// Names that only look like chunks are not chunks, and a session without a sample rate is
// decoded in sample numbers.
TEST(HostileFiles, SigrokSessionsReadForWhatTheyHold) {
    const std::string t = transaction();
    const struct {
        const char* what;
        std::string bytes;
        std::size_t samples;
        double rate;
        bool inSamples;
    } cases[] = {
        {"logic-105 is not chunk 5",
         session(kMetadata, {{.name = "logic-1-1", .data = t}, {.name = "logic-105", .data = t}}),
         t.size(), 1e6, false},
        {"logic-1-2x is not a chunk",
         session(kMetadata, {{.name = "logic-1-1", .data = t}, {.name = "logic-1-2x", .data = t}}),
         t.size(), 1e6, false},
        {"the oldest layout: one entry", session(kMetadata, {{.name = "logic-1", .data = t}}),
         t.size(), 1e6, false},
        {"no samplerate",
         session(metadataWith("total probes=2"), {{.name = "logic-1-1", .data = t}}), t.size(), 1.0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempFile file("held.sr", c.bytes);
        const cap::Capture whole = cap::readSigrok(file.path());
        EXPECT_EQ(whole.sampleCount(), c.samples);
        EXPECT_EQ(whole.sampleRate, c.rate);
        EXPECT_EQ(whole.timesInSamples, c.inSamples);
        cap::Capture layout;
        const auto decoded = cap::decodeFile(file.path(), {}, {}, &layout);
        ASSERT_EQ(decoded.segments.size(), 1U);
        EXPECT_EQ(decoded.segments[0].address, 0x50);
        EXPECT_EQ(layout.timesInSamples, c.inSamples);
        // In sample numbers the START is at sample 2, SDA falling while SCL is high.
        EXPECT_DOUBLE_EQ(decoded.segments[0].startTime, 2.0 / c.rate);
    }
}

// A capture held whole is refused above the caller's limit: a sigrok session before anything
// is allocated, a CSV or VCD as soon as it grows past it.
TEST(HostileFiles, CapturesHeldWholeStayWithinTheLimit) {
    const std::string t = transaction();
    const TempFile sr("big.sr", session(kMetadata, {{.name = "logic-1-1", .data = t},
                                                    {.name = "logic-1-2", .data = t}}));
    std::string csv = "time,scl,sda\n";
    std::string vcd = "$var wire 1 ! scl $end $var wire 1 # sda $end $enddefinitions $end\n";
    for (int i = 0; i < 10000; ++i) {
        csv += std::to_string(i) + ",3.3,3.3\n";
        vcd += "#" + std::to_string(2 * i) + " 0! #" + std::to_string(2 * i + 1) + " 1!\n";
    }
    const TempFile csvFile("big.csv", csv);
    const TempFile vcdFile("big.vcd", vcd);
    const struct {
        const std::string& path;
        std::uint64_t needs; // bytes held whole
        const char* message;
    } cases[] = {
        {sr.path(), 2 * t.size(),
         "holding its 50 samples whole needs 50 bytes, more than the 49 bytes allowed"},
        {csvFile.path(), 24 * 10000, "holding it whole needs more than the"},
        {vcdFile.path(), 16 * 19999, "holding it whole needs more than the"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cap::measureCapture(c.path).heldBytes, c.needs);
        cap::ReadOptions exact;
        exact.maxMemory = c.needs;
        EXPECT_NO_THROW(cap::readCapture(c.path, exact));
        cap::ReadOptions less;
        less.maxMemory = c.needs - 1;
        try {
            cap::readCapture(c.path, less);
            ADD_FAILURE() << "read above the limit";
        } catch (const cap::CaptureTooLarge& e) {
            const std::string want = c.path + ": " + c.message;
            EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
        }
    }
}

// A chunk of any size goes to the decoder in pieces of bounded size: a zip bomb of one
// 16 MiB chunk in a few tens of kilobytes is never held whole.
TEST(HostileFiles, ChunksAreStreamedInBoundedPieces) {
    const std::string bomb(16 << 20, '\x03');
    const TempFile file("bomb.sr",
                        session(kMetadata, {{.name = "logic-1-1", .data = bomb, .level = 9}}));
    EXPECT_LT(std::filesystem::file_size(file.path()), 100000U);
    std::size_t total = 0;
    std::size_t largest = 0;
    cap::streamSigrok(file.path(), {}, [&](const cap::Capture&, std::span<const std::uint8_t> s) {
        total += s.size();
        largest = std::max(largest, s.size());
    });
    EXPECT_EQ(total, bomb.size());
    EXPECT_LE(largest, cap::kSigrokPiece);
}

// Text files are read as streams with bounded lines and tokens: an endless or enormous line
// ends with an error, not with the memory of the machine.
TEST(HostileFiles, TextWithoutEndOrStructureIsRefused) {
    const std::string longLine(cap::kMaxCsvLine + 10, '1');
    const struct {
        const char* what;
        std::string name;
        std::string text;
        const char* message;
    } cases[] = {
        {"a CSV line beyond the bound", "long.csv", "time,scl,sda\n" + longLine + "\n",
         "line 2 of the CSV is longer than 1048576 bytes"},
        {"a CSV of zero bytes without a line end", "zeros.csv", std::string(3 << 20, '\0'),
         "line 1 of the CSV is longer than 1048576 bytes"},
        {"a VCD token beyond the bound", "long.vcd", "$comment " + longLine + " $end",
         "a token on line 1 of the VCD is longer than 65536 bytes"},
        {"a $var without a name", "noname.vcd",
         "$var wire 1 ! $end\n$var wire 1 \" scl $end\n$var wire 1 # sda $end\n"
         "$enddefinitions $end\n",
         "line 1 of the VCD: $var declares no name"},
        {"a $var without its $end", "noend.vcd",
         "$var wire 1 ! a\n$var wire 1 \" scl $end\n$var wire 1 # sda $end\n"
         "$enddefinitions $end\n",
         "line 2 of the VCD: $var is not closed by $end before $var"},
        {"a $var of width zero", "zero.vcd",
         "$var wire 0 ! scl $end $var wire 1 # sda $end $enddefinitions $end\n",
         "line 1 of the VCD: $var width 0 is not a number of bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempFile file(c.name, c.text);
        EXPECT_EQ(refusal(file.path()), file.path() + ": " + c.message);
    }
#if defined(__linux__)
    // A device that never ends: the first line is too long long before memory runs out.
    EXPECT_EQ(refusal("/dev/zero"), "/dev/zero: line 1 of the CSV is longer than 1048576 bytes");
#endif
}

// An unreadable file says why, instead of being taken for a file of another format.
TEST(HostileFiles, UnreadableFilesSayWhy) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-dir.sr"))
            .string();
    std::filesystem::create_directory(dir);
    const TempFile plain("plain.sr", "x");
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases = {
        {dir, dir + ": is a directory, not a capture file"},
        {dir + "/../" + std::filesystem::path(dir).filename().string() + ".csv",
         "file not found: " + dir + "/../" + std::filesystem::path(dir).filename().string() +
             ".csv"},
        {plain.path() + "/x.sr", "file not found: " + plain.path() + "/x.sr"},
    };
#if defined(__linux__)
    const std::string device = dir + "-device.sr";
    std::filesystem::create_symlink("/dev/zero", device);
    cases.push_back(
        {device, device + ": not a regular file; it is read by offset, so it must be one"});
    if (::geteuid() != 0) { // root reads every file
        const TempFile locked("locked.sr", "x");
        std::filesystem::permissions(locked.path(), std::filesystem::perms::none);
        EXPECT_EQ(refusal(locked.path()), locked.path() + ": cannot open: Permission denied");
    }
#endif
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.path), c.message);
    }
    std::filesystem::remove(dir);
#if defined(__linux__)
    std::filesystem::remove(device);
#endif
}

} // namespace
