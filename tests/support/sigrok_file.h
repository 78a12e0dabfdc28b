// Writes sigrok session files (.sr) of packed logic for tests: a zip archive with "version",
// "metadata" and the samples in chunks "logic-1-1", "logic-1-2", ..., each deflated with zlib
// (raw deflate, as zip stores it) and its CRC-32, as sigrok writes them. Sizes stay below 4 GiB,
// so no ZIP64 records are needed.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace Korvel::Testing {

class ZipWriter {
public:
    explicit ZipWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
        if (file_ == nullptr) {
            throw std::runtime_error("cannot create " + path);
        }
    }
    ~ZipWriter() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add(const std::string& name, const std::uint8_t* data, std::size_t size) {
        const auto crc = static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
        std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(size)) + 64);
        z_stream z{};
        if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
            deflateEnd(&z);
            throw std::runtime_error("deflate failed");
        }
        packed.resize(z.total_out);
        deflateEnd(&z);
        Entry e{name, crc, static_cast<std::uint32_t>(packed.size()),
                static_cast<std::uint32_t>(size), offset_};
        header(0x04034b50, e, false);
        put(packed.data(), packed.size());
        entries_.push_back(e);
    }
    void add(const std::string& name, const std::string& text) {
        add(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    void finish() {
        const std::uint32_t directory = offset_;
        for (const Entry& e : entries_) {
            header(0x02014b50, e, true);
        }
        const std::uint32_t directorySize = offset_ - directory;
        u32(0x06054b50);
        u16(0);
        u16(0);
        u16(static_cast<std::uint16_t>(entries_.size()));
        u16(static_cast<std::uint16_t>(entries_.size()));
        u32(directorySize);
        u32(directory);
        u16(0);
        if (std::fclose(file_) != 0) {
            file_ = nullptr;
            throw std::runtime_error("cannot write the archive");
        }
        file_ = nullptr;
    }

private:
    struct Entry {
        std::string name;
        std::uint32_t crc, packed, size, offset;
    };

    void header(std::uint32_t signature, const Entry& e, bool central) {
        u32(signature);
        if (central) {
            u16(20); // made by
        }
        u16(20);   // needed to extract
        u16(0);    // flags
        u16(8);    // deflate
        u16(0);    // time
        u16(0x21); // date: 1980-01-01
        u32(e.crc);
        u32(e.packed);
        u32(e.size);
        u16(static_cast<std::uint16_t>(e.name.size()));
        u16(0); // extra field
        if (central) {
            u16(0); // comment
            u16(0); // disk
            u16(0); // internal attributes
            u32(0); // external attributes
            u32(e.offset);
        }
        put(reinterpret_cast<const std::uint8_t*>(e.name.data()), e.name.size());
    }
    void u16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        put(b, 2);
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void put(const std::uint8_t* data, std::size_t n) {
        if (std::fwrite(data, 1, n, file_) != n) {
            throw std::runtime_error("cannot write the archive");
        }
        offset_ += static_cast<std::uint32_t>(n);
    }

    std::FILE* file_;
    std::uint32_t offset_ = 0;
    std::vector<Entry> entries_;
};

// A logic session with channels SCL (bit 0) and SDA (bit 1), one byte per sample, in chunks
// of `chunk` bytes as sigrok writes them; a rate of 0 leaves the samplerate out, as some
// sessions do.
inline void writeSigrokLogic(const std::string& path, const std::vector<std::uint8_t>& samples,
                             double sampleRate, std::size_t chunk = 4u << 20) {
    ZipWriter zip(path);
    zip.add("version", "2");
    char rate[64] = "";
    if (sampleRate > 0) {
        std::snprintf(rate, sizeof rate, "samplerate=%.0f Hz\n", sampleRate);
    }
    zip.add("metadata", std::string("[global]\nsigrok version=0.5.2\n\n[device 1]\n"
                                    "capturefile=logic-1\ntotal probes=2\n") +
                            rate + "total analog=0\nprobe1=SCL\nprobe2=SDA\nunitsize=1\n");
    for (std::size_t at = 0, n = 1; at < samples.size(); at += chunk, ++n) {
        const std::size_t size = std::min(chunk, samples.size() - at);
        zip.add("logic-1-" + std::to_string(n), samples.data() + at, size);
    }
    zip.finish();
}

} // namespace Korvel::Testing
