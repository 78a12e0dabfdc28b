// The zip container under sigrok sessions: what it reads, and every way an archive can lie
// about its sizes, offsets and names.
#include "capture/capture.h"
#include "capture/zip_archive.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace cap = Korvel::Capture;
using Korvel::Testing::ZipMember;
using Korvel::Testing::ZipWriter;

// The generator is built afresh from the seed, so the same n and seed give the same bytes on every
// run. Each byte draws its own divisor from 1 to 64: at i = 130 a divisor of 64 gives 2, and a
// divisor of 10 gives 13 & 3 = 1. The values 0 to 3 include NUL, so the data must travel with
// their length.
std::string patterned(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // Runs, like logic samples: compressible but not trivially.
        s[i] = static_cast<char>((i / (1 + random() % 64)) & 3);
    }
    return s;
}

// The pointer goes in with the size, so NUL bytes do not cut the archive short. "t.zip" is the
// name that opens every message expected below. Callers keep the string alive while they use the
// archive.
cap::ZipArchive archiveOf(const std::string& bytes) {
    return cap::ZipArchive(cap::memorySource(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "t.zip"));
}

// Every byte of the entry, read `piece` bytes at a time into a buffer with guard bytes after
// the piece: the reader must never touch them (zlib is not instrumented, so this is the only
// check that inflate stays inside what it is handed).
std::string readAll(const cap::ZipArchive& archive, const cap::ZipEntry& entry, std::size_t piece) {
    constexpr std::size_t kGuard = 64;
    cap::ZipArchive::Reader reader = archive.open(entry);
    // patterned() yields only 0 to 3, so an overrun with its data cannot pass for the 0xA5 fill.
    std::vector<std::uint8_t> buffer(piece + kGuard, 0xA5);
    std::string out;
    // A read of zero bytes ends the loop, so an empty entry leaves it on the first call with an
    // empty string.
    for (std::size_t got; (got = reader.read(std::span(buffer).first(piece))) > 0;) {
        EXPECT_LE(got, piece);
        out.append(reinterpret_cast<const char*>(buffer.data()), got);
        // Checked after each read, and left at the first changed byte, so that one overrun gives
        // one failure with its offset counted from the end of the piece.
        for (std::size_t i = piece; i < buffer.size(); ++i) {
            if (buffer[i] != 0xA5) {
                ADD_FAILURE() << "byte " << i - piece << " past the piece was written";
                return out;
            }
        }
    }
    // A zero from read() is not enough by itself: the reader must also say that the entry is
    // finished.
    EXPECT_TRUE(reader.done());
    return out;
}

TEST(ZipArchive, ReadsStoredDeflatedAndZip64EntriesInAnyPieceSize) {
    // The two empty entries take different paths: the stored one has no bytes at all, while an
    // empty deflate stream still has an end-of-block code to be consumed.
    const std::vector<ZipMember> entries = {
        {.name = "stored", .data = patterned(5000, 1), .deflate = false},
        {.name = "deflated", .data = patterned(300000, 2)},
        {.name = "empty", .data = "", .deflate = false},
        {.name = "empty deflated", .data = ""},
        {.name = "zip64", .data = patterned(7000, 3), .zip64 = true},
        {.name = "stored zip64", .data = patterned(100, 4), .deflate = false, .zip64 = true},
    };
    // The second round also puts a comment behind the end record, so the record is no longer the
    // last 22 bytes and has to be searched for.
    for (const bool zip64End : {false, true}) {
        ZipWriter w;
        for (const ZipMember& e : entries) {
            w.add(e);
        }
        const std::string bytes = w.finish(zip64End, zip64End ? "a comment" : "");
        const cap::ZipArchive archive = archiveOf(bytes);
        ASSERT_EQ(archive.entries().size(), entries.size());
        for (const ZipMember& e : entries) {
            const cap::ZipEntry* found = archive.find(e.name);
            ASSERT_NE(found, nullptr) << e.name;
            // One megabyte takes the largest entry, 300000 bytes, in a single buffer. Pieces of 7
            // split 5000 bytes into 714 full ones and a rest of 2, but 7000 bytes into exactly
            // 1000.
            for (const std::size_t piece :
                 {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
                EXPECT_EQ(readAll(archive, *found, piece), e.data)
                    << e.name << " in pieces of " << piece;
            }
        }
        EXPECT_EQ(archive.find("missing"), nullptr);
    }
}

// Archives whose directory does not hold together are refused when opened, before any entry
// is read; the message names the entry and the field.
TEST(ZipArchive, RefusesDirectoriesThatDoNotHoldTogether) {
    // The 4000 in several expected messages is this length.
    const std::string data = patterned(4000, 5);
    // A member without data gets the 4000 bytes; one that brings its own, such as "ab", keeps
    // them. The parameter is a copy because it is changed here.
    const auto one = [&](ZipMember member) {
        member.data = member.data.empty() ? data : member.data;
        return Korvel::Testing::zipOf({member});
    };
    // Two entries where the first claims (in both headers) to run into the second.
    const auto overlapping = [&] {
        ZipWriter w;
        // Both sizes say 40, so the rule that a stored entry's sizes agree is met and only the
        // overlap is left to refuse: 30 bytes more than the ten that are there.
        w.add({.name = "a",
               .data = "0123456789",
               .deflate = false,
               .size = 40,
               .compressedSize = 40});
        w.add({.name = "b", .data = "abcdefghij", .deflate = false});
        return w.finish();
    };
    // Offsets and sizes are honest here; the repeated name alone must cause the refusal, since
    // find() looks entries up by name.
    const auto sameHeader = [&] {
        ZipWriter w;
        w.add({.name = "a", .data = "0123456789", .deflate = false});
        w.add({.name = "a", .data = "abcdefghij", .deflate = false});
        return w.finish();
    };
    std::string trailing = one({.name = "x"}) + "junk";
    std::string shortDirectory = one({.name = "x"});
    // Without a comment the end record is the last 22 bytes. Its entry counts, for this disk and
    // in total, start at 8 and 10, which is 14 and 12 from the end. Both are changed so that they
    // agree. Nine entries need at least 9 * 46 = 414 bytes, and the directory has 46 + 1 = 47.
    shortDirectory[shortDirectory.size() - 12] = 9; // 9 entries in the end record
    shortDirectory[shortDirectory.size() - 14] = 9;
    // The values near 2^64 are there for sums that wrap: offset 2^64 - 4 plus a 30-byte local
    // header comes to 26, which would look like a place inside the archive.
    const struct {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"text", "time,scl,sda\n0,0,0\n0,1,1\n",
         "t.zip: not a zip archive (no end-of-central-directory record)"},
        {"tiny", "PK", "t.zip: not a zip archive (too short)"},
        {"bytes after the end record", trailing,
         "t.zip: not a zip archive (no end-of-central-directory record)"},
        {"more entries than the directory holds", shortDirectory,
         "t.zip: 9 entries cannot fit in a central directory of 47 bytes"},
        // The heap overflow of a size near 2^64 in a ZIP64 field, and 3.75 GB in 314 bytes:
        // the declared sizes are refused before anything is allocated for them.
        {"ZIP64 size near 2^64", one({.name = "x", .size = 0xFFFFFFFFFFFFFF00ULL, .zip64 = true}),
         "t.zip: x: uncompressed size 18446744073709551360 is more than deflate can make of"},
        {"3.75 GB in a few bytes", one({.name = "x", .data = "ab", .size = 0xF0000000ULL}),
         "t.zip: x: uncompressed size 4026531840 is more than deflate can make of 4 compressed "
         "bytes"},
        {"compressed size past the directory", one({.name = "x", .compressedSize = 1u << 30}),
         "t.zip: x: compressed size 1073741824 runs past the archive's data"},
        {"ZIP64 compressed size near 2^64",
         one({.name = "x", .compressedSize = ~std::uint64_t{0}, .zip64 = true}),
         "t.zip: x: compressed size 18446744073709551615 runs past"},
        {"stored sizes differ", one({.name = "x", .deflate = false, .size = 10}),
         "t.zip: x: stored entry declares 10 bytes in 4000"},
        {"local name differs", one({.name = "x", .localName = "y"}),
         "t.zip: x: local header names y instead"},
        {"local size differs", one({.name = "x", .localSize = 12}),
         "t.zip: x: local header gives the uncompressed size as 12, the central directory as "
         "4000"},
        {"local method differs", one({.name = "x", .localMethod = 0}),
         "t.zip: x: local header and central directory disagree on the compression method"},
        {"header offset past the data", one({.name = "x", .headerOffset = 1u << 20}),
         "t.zip: x: local header offset 1048576 lies outside the archive's data"},
        {"header offset wraps",
         one({.name = "x", .headerOffset = ~std::uint64_t{0} - 3, .zip64 = true}),
         "t.zip: x: local header offset 18446744073709551612 lies outside"},
        {"entries overlap", overlapping(), "t.zip: entries a and b overlap"},
        {"two entries of one name", sameHeader(), "t.zip: two entries are named a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // No entry is opened, so the exception has to come from opening the archive itself.
            archiveOf(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const cap::CaptureError& e) {
            // Only as much of the text is compared as the row gives, so a row may stop before a
            // detail it does not pin. A message shorter than the row still fails.
            EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.message)), c.message)
                << e.what();
        }
    }
}

// Data that lie about themselves are found out while they are read, and nothing is written
// beyond the piece handed in.
TEST(ZipArchive, EntriesThatLieAreRefusedWhileRead) {
    const std::string data = patterned(100000, 6);
    const std::string packed = Korvel::Testing::rawDeflate(data);
    // A row that supplies its own compressed bytes also gives the true size and CRC where it can,
    // so that the stream is the only lie. In the 0xFF row the first three bits already name the
    // reserved block type 3.
    const struct {
        const char* what;
        ZipMember member;
        const char* message;
    } cases[] = {
        {"more data than declared",
         {.name = "x", .data = data, .size = 99999},
         "t.zip: x: holds more than the 99999 bytes declared"},
        {"less data than declared",
         {.name = "x", .data = data, .size = 100001},
         "t.zip: x: holds 100000 bytes, 100001 declared"},
        {"wrong CRC", {.name = "x", .data = data, .crc = 1}, "t.zip: x: CRC-32 of the data is"},
        {"wrong stored CRC",
         {.name = "x", .data = data, .deflate = false, .crc = 1},
         "t.zip: x: CRC-32 of the data is"},
        {"stream cut short",
         {.name = "x",
          .data = data,
          .compressed = packed.substr(0, packed.size() / 2),
          .size = data.size(),
          .crc = Korvel::Testing::crcOf(data)},
         "t.zip: x: deflate data end after"},
        {"bytes after the stream",
         {.name = "x",
          .data = data,
          .compressed = packed + "tail",
          .size = data.size(),
          .crc = Korvel::Testing::crcOf(data)},
         "t.zip: x: 4 compressed bytes follow the end of the deflate stream"},
        {"not deflate at all",
         {.name = "x", .data = data, .compressed = std::string(64, '\xFF'), .size = 64},
         "t.zip: x: deflate data damaged"},
        {"unknown method",
         {.name = "x", .data = data, .deflate = false, .method = 12},
         "t.zip: x: compression method 12 is not read (only stored and deflate)"},
        {"encrypted", {.name = "x", .data = data, .flags = 1}, "t.zip: x: encrypted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = Korvel::Testing::zipOf({c.member});
        // In pieces of 1000 the lie about 99999 bytes shows only in the hundredth read, where 999
        // declared bytes are left; in the large piece the first read has room for everything.
        for (const std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
            try {
                // Opening is inside the try as well: a row passes whether the refusal comes from
                // the archive, from open() or from a read.
                const cap::ZipArchive archive = archiveOf(bytes);
                readAll(archive, archive.entries().at(0), piece);
                ADD_FAILURE() << "accepted in pieces of " << piece;
            } catch (const cap::CaptureError& e) {
                EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.message)), c.message)
                    << e.what();
            }
        }
    }
}

} // namespace
