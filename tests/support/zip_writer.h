// Zip archives written by the tests, the fuzz harnesses and the benchmarks, with zlib's
// deflate: the sigrok sessions they need, and damaged ones, whose declared sizes, CRCs,
// names and offsets lie in chosen ways.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Korvel::Testing {

// One member (file) of an archive, as the writer below lays it out.
struct ZipMember {
    std::string name;
    std::string data; // the uncompressed bytes
    bool deflate = true;
    int level = Z_DEFAULT_COMPRESSION;
    // Raw deflate bytes to store instead of compressing `data` (then `size` and `crc` must be
    // given): for large generated entries.
    std::optional<std::string> compressed;
    // Values written in place of the true ones, in both headers unless said otherwise.
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> compressedSize;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> localSize; // the local header only
    std::optional<std::string> localName;
    std::optional<std::uint16_t> method; // compression method in both headers
    std::optional<std::uint16_t> localMethod;
    std::optional<std::uint64_t> headerOffset; // the central directory's pointer
    bool zip64 = false;                        // sizes and offset in ZIP64 extra fields
    std::uint16_t flags = 0;
    std::string after; // bytes written after the data
};

inline std::string rawDeflate(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

inline std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

class ZipWriter {
public:
    // Bytes go to `sink` as they are written (a file for large archives).
    explicit ZipWriter(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
    // Into a string, taken with finish().
    ZipWriter() : sink_([this](const std::string& s) { bytes_ += s; }) {}

    void add(const ZipMember& member) {
        const std::string body = member.compressed ? *member.compressed
                                 : member.deflate  ? rawDeflate(member.data, member.level)
                                                   : member.data;
        Central c;
        c.name = member.name;
        c.method = member.method.value_or(member.deflate ? 8 : 0);
        c.crc = member.crc.value_or(member.compressed ? 0 : crcOf(member.data));
        c.size = member.size.value_or(member.data.size());
        c.compressedSize = member.compressedSize.value_or(body.size());
        c.headerOffset = member.headerOffset.value_or(offset_);
        c.zip64 = member.zip64;
        c.flags = member.flags;
        const std::string& localName = member.localName ? *member.localName : member.name;
        const std::uint64_t localSize = member.localSize.value_or(c.size);
        std::string h;
        put32(h, 0x04034b50);
        put16(h, 20);
        put16(h, c.flags);
        put16(h, member.localMethod.value_or(c.method));
        put16(h, 0);
        put16(h, 0x21);
        put32(h, c.crc);
        std::string extra;
        if (c.zip64) {
            put32(h, 0xFFFFFFFF);
            put32(h, 0xFFFFFFFF);
            put16(extra, 1);
            put16(extra, 16);
            put64(extra, localSize);
            put64(extra, c.compressedSize);
        } else {
            put32(h, static_cast<std::uint32_t>(c.compressedSize));
            put32(h, static_cast<std::uint32_t>(localSize));
        }
        put16(h, static_cast<std::uint16_t>(localName.size()));
        put16(h, static_cast<std::uint16_t>(extra.size()));
        write(h + localName + extra);
        write(body);
        write(member.after);
        central_.push_back(c);
    }

    // Writes the central directory and the end records; returns the archive when it was
    // written into a string.
    std::string finish(bool zip64End = false, const std::string& comment = {}) {
        const std::uint64_t directoryOffset = offset_;
        for (const Central& c : central_) {
            std::string h;
            put32(h, 0x02014b50);
            put16(h, 0x031E);
            put16(h, c.zip64 ? 45 : 20);
            put16(h, c.flags);
            put16(h, c.method);
            put16(h, 0);
            put16(h, 0x21);
            put32(h, c.crc);
            std::string extra;
            if (c.zip64) {
                put32(h, 0xFFFFFFFF);
                put32(h, 0xFFFFFFFF);
                put16(extra, 1);
                put16(extra, 24);
                put64(extra, c.size);
                put64(extra, c.compressedSize);
                put64(extra, c.headerOffset);
            } else {
                put32(h, static_cast<std::uint32_t>(c.compressedSize));
                put32(h, static_cast<std::uint32_t>(c.size));
            }
            put16(h, static_cast<std::uint16_t>(c.name.size()));
            put16(h, static_cast<std::uint16_t>(extra.size()));
            put16(h, 0);
            put16(h, 0);
            put16(h, 0);
            put32(h, 0);
            put32(h, c.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(c.headerOffset));
            write(h + c.name + extra);
        }
        const std::uint64_t directorySize = offset_ - directoryOffset;
        if (zip64End) {
            const std::uint64_t at = offset_;
            std::string r;
            put32(r, 0x06064b50);
            put64(r, 44);
            put16(r, 45);
            put16(r, 45);
            put32(r, 0);
            put32(r, 0);
            put64(r, central_.size());
            put64(r, central_.size());
            put64(r, directorySize);
            put64(r, directoryOffset);
            put32(r, 0x07064b50);
            put32(r, 0);
            put64(r, at);
            put32(r, 1);
            write(r);
        }
        std::string e;
        put32(e, 0x06054b50);
        put16(e, 0);
        put16(e, 0);
        const auto count = static_cast<std::uint16_t>(zip64End ? 0xFFFF : central_.size());
        put16(e, count);
        put16(e, count);
        put32(e, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directorySize));
        put32(e, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directoryOffset));
        put16(e, static_cast<std::uint16_t>(comment.size()));
        write(e + comment);
        return bytes_;
    }

    std::uint64_t offset() const { return offset_; }

    static void put16(std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    }
    static void put32(std::string& s, std::uint32_t v) {
        put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
        put16(s, static_cast<std::uint16_t>(v >> 16));
    }
    static void put64(std::string& s, std::uint64_t v) {
        put32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
        put32(s, static_cast<std::uint32_t>(v >> 32));
    }

private:
    struct Central {
        std::string name;
        std::uint16_t method;
        std::uint16_t flags;
        std::uint32_t crc;
        std::uint64_t size;
        std::uint64_t compressedSize;
        std::uint64_t headerOffset;
        bool zip64;
    };

    void write(const std::string& s) {
        sink_(s);
        offset_ += s.size();
    }

    std::function<void(const std::string&)> sink_;
    std::string bytes_;
    std::uint64_t offset_ = 0;
    std::vector<Central> central_;
};

// A sigrok session with these entries (metadata first when given), as bytes.
inline std::string zipOf(const std::vector<ZipMember>& entries) {
    ZipWriter w;
    for (const ZipMember& e : entries) {
        w.add(e);
    }
    return w.finish();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        throw std::runtime_error("cannot write " + path);
    }
    std::fclose(f);
}

} // namespace Korvel::Testing
