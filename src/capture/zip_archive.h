// The zip container of sigrok session files, read over zlib's streaming inflate.
//
// A zip archive is a list of sizes and offsets that its writer declares; here none of them is
// believed before it has been checked against the file's length and against the others:
// the end-of-central-directory record is looked for in the last 64 KiB only, every entry's
// data must lie between its local header and the central directory without a wrap in any
// sum, no two entries may overlap or share a name, each local header must agree with its
// central-directory record, and a declared uncompressed size must be one that the compressed
// size can hold. Entries are read in pieces the caller sizes: inflate never writes beyond the
// piece it is given, more output than declared is an error (never a write), and the CRC-32 is
// checked at the end of every entry.
#pragma once

#include "capture/input.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel::Capture {

struct ZipEntry {
    std::string name;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0; // uncompressed, as declared (and checked when read)
    std::uint64_t headerOffset = 0;
    std::uint64_t dataOffset = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
};

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;
// Deflate cannot expand one byte to more than 1032: a larger declared size is a lie.
inline constexpr std::uint64_t kDeflateMaxRatio = 1032;
// More entries, or longer names, than these are not a capture; together they bound what the
// directory takes in memory (a session of 4 MiB chunks reaches 256 GiB before the first).
inline constexpr std::size_t kZipMaxEntries = 1 << 16;
inline constexpr std::size_t kZipMaxNameBytes = 4 << 20; // all names together

class ZipArchive {
public:
    // Reads and checks the whole directory and every local header; CaptureError on anything
    // that does not hold together, naming the source's label, the entry and the field.
    explicit ZipArchive(std::unique_ptr<ByteSource> source);
    ~ZipArchive();
    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;

    const std::vector<ZipEntry>& entries() const { return entries_; }
    // Null when no entry has this name.
    const ZipEntry* find(std::string_view name) const;
    const std::string& label() const { return source_->label(); }

    class Reader;
    // A reader of one entry's uncompressed bytes. Only stored and deflated entries are read;
    // another method, or encryption, is a CaptureError here. Several readers may be open at
    // once; each must not outlive the archive.
    Reader open(const ZipEntry& entry) const;

private:
    std::unique_ptr<ByteSource> source_;
    std::vector<ZipEntry> entries_; // in the order of the central directory
    std::vector<std::size_t> byName_;
};

class ZipArchive::Reader {
public:
    ~Reader();
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) = delete;

    // Writes at most out.size() bytes into `out` (never more, whatever the data) and returns
    // how many; 0 only at the end, after the entry's size and CRC-32 have been checked, or
    // for an empty `out`. A CaptureError when the data are damaged, end early, run on beyond
    // the declared size or fail the CRC.
    std::size_t read(std::span<std::uint8_t> out);
    bool done() const { return done_; }
    const ZipEntry& entry() const { return entry_; }

private:
    friend class ZipArchive;
    struct Inflater;
    Reader(const ByteSource& source, const ZipEntry& entry);
    [[noreturn]] void fail(const std::string& problem) const;
    void finish();
    std::size_t readStored(std::span<std::uint8_t> out);
    std::size_t readDeflated(std::span<std::uint8_t> out);
    void refill();

    const ByteSource& source_;
    const ZipEntry& entry_;
    std::unique_ptr<Inflater> inflater_; // deflated entries only
    std::vector<std::uint8_t> input_;
    std::uint64_t nextInput_ = 0; // offset of the next compressed byte to fetch
    std::uint64_t inputLeft_ = 0; // compressed bytes not fetched yet
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool streamEnded_ = false;
    bool done_ = false;
};

} // namespace Korvel::Capture
