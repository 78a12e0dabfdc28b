#include "capture/zip_archive.h"
#include "capture/capture.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>

namespace Korvel::Capture {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;
constexpr std::uint16_t kSaturated16 = 0xFFFF;
constexpr std::size_t kInputBuffer = 64 * 1024;
constexpr std::uint64_t kMaxCall = 1U << 30; // zlib's counts are 32-bit

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Reads a range of the source front to back through a window of fixed size, so that a large
// central directory is never held whole.
class Cursor {
public:
    Cursor(const ByteSource& source, std::uint64_t begin, std::uint64_t end)
        : source_(source), position_(begin), end_(end) {}

    // The next `n` bytes, valid until the next call; false when the range ends first.
    bool take(std::size_t n, const std::uint8_t*& bytes) {
        if (n > end_ - position_) {
            return false;
        }
        if (position_ < windowStart_ || position_ + n > windowStart_ + window_.size()) {
            const std::uint64_t size =
                std::min<std::uint64_t>(std::max<std::size_t>(n, kInputBuffer), end_ - position_);
            window_.resize(static_cast<std::size_t>(size));
            source_.readAt(position_, window_);
            windowStart_ = position_;
        }
        bytes = window_.data() + (position_ - windowStart_);
        position_ += n;
        return true;
    }

    bool skip(std::uint64_t n) {
        if (n > end_ - position_) {
            return false;
        }
        position_ += n;
        return true;
    }

private:
    const ByteSource& source_;
    std::uint64_t position_;
    std::uint64_t end_;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
};

// Values of a ZIP64 extra field that replace the saturated 32-bit ones, in the order the
// format lists them: uncompressed size, compressed size, header offset, disk.
struct Zip64Values {
    std::uint64_t* size;
    std::uint64_t* compressedSize;
    std::uint64_t* headerOffset;
    std::uint32_t* disk;
    bool localHeader; // a local header's field holds both sizes whenever it is there
};

// Empty when the field holds together, else what is wrong.
std::string readZip64Extra(const std::uint8_t* extra, std::size_t length, const Zip64Values& v) {
    std::size_t at = 0;
    while (at + 4 <= length) {
        const std::uint16_t id = le16(extra + at);
        const std::uint16_t size = le16(extra + at + 2);
        at += 4;
        if (size > length - at) {
            return "extra field " + std::to_string(id) + " runs past the end of its record";
        }
        if (id == kZip64ExtraId) {
            const std::uint8_t* field = extra + at;
            std::size_t used = 0;
            const auto next64 = [&](std::uint64_t& value) {
                if (used + 8 > size) {
                    return false;
                }
                value = le64(field + used);
                used += 8;
                return true;
            };
            const bool both = v.localHeader && size >= 16;
            if ((both || *v.size == kSaturated32) && !next64(*v.size)) {
                return "the ZIP64 extra field is too short for the uncompressed size";
            }
            if ((both || *v.compressedSize == kSaturated32) && !next64(*v.compressedSize)) {
                return "the ZIP64 extra field is too short for the compressed size";
            }
            if (v.headerOffset != nullptr && *v.headerOffset == kSaturated32 &&
                !next64(*v.headerOffset)) {
                return "the ZIP64 extra field is too short for the header offset";
            }
            if (v.disk != nullptr && *v.disk == kSaturated16) {
                if (used + 4 > size) {
                    return "the ZIP64 extra field is too short for the disk number";
                }
                *v.disk = le32(field + used);
            }
        }
        at += size;
    }
    return {};
}

} // namespace

ZipArchive::ZipArchive(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {
    const ByteSource& src = *source_;
    const std::string& label = src.label();
    const auto broken = [&](const std::string& problem) {
        return CaptureError(label + ": " + problem);
    };
    const auto notZip = [&](const char* why) {
        return CaptureError(label + ": not a zip archive (" + std::string(why) + ")");
    };
    const std::uint64_t length = src.size();
    if (length < kEndSize) {
        throw notZip("too short");
    }

    // The end record closes the file, followed only by its comment: look in the last 64 KiB.
    const std::size_t tailSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kEndSize + kMaxComment));
    std::vector<std::uint8_t> tail(tailSize);
    src.readAt(length - tailSize, tail);
    std::size_t endAt = tailSize;
    for (std::size_t i = tailSize - kEndSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == kEndSignature && i + kEndSize + le16(&tail[i + 20]) == tailSize) {
            endAt = i;
            break;
        }
    }
    if (endAt == tailSize) {
        throw notZip("no end-of-central-directory record");
    }
    const std::uint8_t* end = &tail[endAt];
    const std::uint64_t endOffset = length - tailSize + endAt;
    std::uint64_t disk = le16(end + 4);
    std::uint64_t directoryDisk = le16(end + 6);
    std::uint64_t entriesHere = le16(end + 8);
    std::uint64_t entryCount = le16(end + 10);
    std::uint64_t directorySize = le32(end + 12);
    std::uint64_t directoryOffset = le32(end + 16);
    std::uint64_t directoryEnd = endOffset;
    if (entryCount == kSaturated16 || entriesHere == kSaturated16 ||
        directorySize == kSaturated32 || directoryOffset == kSaturated32) {
        // ZIP64: a locator right before the end record points to the 64-bit end record.
        if (endOffset < kZip64LocatorSize) {
            throw broken("ZIP64 locator missing before the end record");
        }
        std::array<std::uint8_t, kZip64LocatorSize> locator{};
        src.readAt(endOffset - kZip64LocatorSize, locator);
        if (le32(locator.data()) != kZip64LocatorSignature) {
            throw broken("ZIP64 locator missing before the end record");
        }
        const std::uint64_t zip64At = le64(locator.data() + 8);
        if (le32(locator.data() + 16) > 1 || zip64At > endOffset - kZip64LocatorSize ||
            endOffset - kZip64LocatorSize - zip64At < kZip64EndSize) {
            throw broken("ZIP64 end record offset " + std::to_string(zip64At) +
                         " lies outside the archive");
        }
        std::array<std::uint8_t, kZip64EndSize> record{};
        src.readAt(zip64At, record);
        if (le32(record.data()) != kZip64EndSignature) {
            throw broken("no ZIP64 end record at offset " + std::to_string(zip64At));
        }
        disk = le32(record.data() + 16);
        directoryDisk = le32(record.data() + 20);
        entriesHere = le64(record.data() + 24);
        entryCount = le64(record.data() + 32);
        directorySize = le64(record.data() + 40);
        directoryOffset = le64(record.data() + 48);
        directoryEnd = zip64At;
    }
    if (disk != 0 || directoryDisk != 0 || entriesHere != entryCount) {
        throw broken("split over several disks, which is not read");
    }
    if (directorySize > directoryEnd || directoryOffset > directoryEnd - directorySize) {
        throw broken("central directory (" + std::to_string(directorySize) + " bytes at offset " +
                     std::to_string(directoryOffset) + ") lies outside the archive");
    }
    if (entryCount > kZipMaxEntries) {
        throw broken(std::to_string(entryCount) +
                     " entries are more than a capture holds (at most " +
                     std::to_string(kZipMaxEntries) + ")");
    }
    if (entryCount > directorySize / kCentralSize) {
        throw broken(std::to_string(entryCount) + " entries cannot fit in a central directory of " +
                     std::to_string(directorySize) + " bytes");
    }

    entries_.reserve(static_cast<std::size_t>(entryCount));
    Cursor cursor(src, directoryOffset, directoryOffset + directorySize);
    std::size_t nameBytes = 0;
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* h = nullptr;
        if (!cursor.take(kCentralSize, h) || le32(h) != kCentralSignature) {
            throw broken("central directory record " + std::to_string(i + 1) + " of " +
                         std::to_string(entryCount) + " is missing or damaged");
        }
        ZipEntry e;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc = le32(h + 16);
        e.compressedSize = le32(h + 20);
        e.size = le32(h + 24);
        const std::uint16_t nameLength = le16(h + 28);
        const std::uint16_t extraLength = le16(h + 30);
        const std::uint16_t commentLength = le16(h + 32);
        std::uint32_t startDisk = le16(h + 34);
        e.headerOffset = le32(h + 42);
        const std::uint8_t* name = nullptr;
        if (!cursor.take(nameLength, name)) {
            throw broken("central directory record " + std::to_string(i + 1) +
                         " runs past the directory");
        }
        nameBytes += nameLength;
        if (nameBytes > kZipMaxNameBytes) {
            throw broken("entry names take more than the " + std::to_string(kZipMaxNameBytes) +
                         " bytes a capture's do");
        }
        e.name.assign(reinterpret_cast<const char*>(name), nameLength);
        const std::string where = label + ": " + shown(e.name, 80) + ": ";
        const std::uint8_t* extra = nullptr;
        if (!cursor.take(extraLength, extra) || !cursor.skip(commentLength)) {
            throw CaptureError(where + "central directory record runs past the directory");
        }
        const std::string problem = readZip64Extra(
            extra, extraLength,
            {&e.size, &e.compressedSize, &e.headerOffset, &startDisk, /*localHeader=*/false});
        if (!problem.empty()) {
            throw CaptureError(where + problem);
        }
        if (startDisk != 0) {
            throw CaptureError(where + "begins on disk " + std::to_string(startDisk) +
                               "; split archives are not read");
        }
        entries_.push_back(std::move(e));
    }

    byName_.resize(entries_.size());
    for (std::size_t i = 0; i < byName_.size(); ++i) {
        byName_[i] = i;
    }
    std::sort(byName_.begin(), byName_.end(),
              [&](std::size_t a, std::size_t b) { return entries_[a].name < entries_[b].name; });
    for (std::size_t i = 1; i < byName_.size(); ++i) {
        if (entries_[byName_[i]].name == entries_[byName_[i - 1]].name) {
            throw broken("two entries are named " + shown(entries_[byName_[i]].name, 80));
        }
    }

    // Every local header must be where the directory says and agree with it; the data lie
    // between it and the central directory.
    std::vector<std::uint8_t> local;
    for (ZipEntry& e : entries_) {
        const std::string where = label + ": " + shown(e.name, 80) + ": ";
        if (e.headerOffset > directoryOffset || directoryOffset - e.headerOffset < kLocalSize) {
            throw CaptureError(where + "local header offset " + std::to_string(e.headerOffset) +
                               " lies outside the archive's data");
        }
        local.resize(kLocalSize);
        src.readAt(e.headerOffset, local);
        if (le32(local.data()) != kLocalSignature) {
            throw CaptureError(where + "no local header at offset " +
                               std::to_string(e.headerOffset));
        }
        const std::uint16_t flags = le16(&local[6]);
        const std::uint16_t method = le16(&local[8]);
        const std::uint32_t crc = le32(&local[14]);
        std::uint64_t compressedSize = le32(&local[18]);
        std::uint64_t size = le32(&local[22]);
        const std::uint16_t nameLength = le16(&local[26]);
        const std::uint16_t extraLength = le16(&local[28]);
        const std::uint64_t variable = std::uint64_t{nameLength} + extraLength;
        if (variable > directoryOffset - e.headerOffset - kLocalSize) {
            throw CaptureError(where + "local header runs into the central directory");
        }
        e.dataOffset = e.headerOffset + kLocalSize + variable;
        local.resize(static_cast<std::size_t>(variable));
        src.readAt(e.headerOffset + kLocalSize, local);
        if (std::string_view(reinterpret_cast<const char*>(local.data()), nameLength) != e.name) {
            throw CaptureError(
                where + "local header names " +
                shown(std::string_view(reinterpret_cast<const char*>(local.data()), nameLength),
                      80) +
                " instead");
        }
        if (method != e.method || (flags & kFlagEncrypted) != (e.flags & kFlagEncrypted)) {
            throw CaptureError(where + "local header and central directory disagree on the " +
                               (method != e.method ? "compression method" : "encryption"));
        }
        const std::string problem =
            readZip64Extra(local.data() + nameLength, extraLength,
                           {&size, &compressedSize, nullptr, nullptr, /*localHeader=*/true});
        if (!problem.empty()) {
            throw CaptureError(where + "local header: " + problem);
        }
        // With a data descriptor the local header may leave the three values zero.
        const bool deferred = (e.flags & kFlagDataDescriptor) != 0;
        const struct {
            const char* field;
            std::uint64_t local;
            std::uint64_t central;
        } fields[] = {{"CRC-32", crc, e.crc},
                      {"compressed size", compressedSize, e.compressedSize},
                      {"uncompressed size", size, e.size}};
        for (const auto& f : fields) {
            if (f.local != f.central && !(deferred && f.local == 0)) {
                throw CaptureError(where + "local header gives the " + f.field + " as " +
                                   std::to_string(f.local) + ", the central directory as " +
                                   std::to_string(f.central));
            }
        }
        if (e.compressedSize > directoryOffset - e.dataOffset) {
            throw CaptureError(where + "compressed size " + std::to_string(e.compressedSize) +
                               " runs past the archive's data (" +
                               std::to_string(directoryOffset - e.dataOffset) + " bytes are left)");
        }
        if (e.method == kZipStored && e.size != e.compressedSize) {
            throw CaptureError(where + "stored entry declares " + std::to_string(e.size) +
                               " bytes in " + std::to_string(e.compressedSize));
        }
        const bool ratioHolds =
            e.compressedSize > std::numeric_limits<std::uint64_t>::max() / kDeflateMaxRatio ||
            e.size <= e.compressedSize * kDeflateMaxRatio;
        if (e.method == kZipDeflated && !ratioHolds) {
            throw CaptureError(where + "uncompressed size " + std::to_string(e.size) +
                               " is more than deflate can make of " +
                               std::to_string(e.compressedSize) + " compressed bytes");
        }
    }

    // No entry's data may reach into the next entry.
    std::vector<const ZipEntry*> byOffset;
    byOffset.reserve(entries_.size());
    for (const ZipEntry& e : entries_) {
        byOffset.push_back(&e);
    }
    std::sort(byOffset.begin(), byOffset.end(), [](const ZipEntry* a, const ZipEntry* b) {
        return a->headerOffset < b->headerOffset;
    });
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        const ZipEntry& a = *byOffset[i - 1];
        const ZipEntry& b = *byOffset[i];
        if (a.dataOffset + a.compressedSize > b.headerOffset) {
            throw broken("entries " + shown(a.name, 80) + " and " + shown(b.name, 80) + " overlap");
        }
    }
}

ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

const ZipEntry* ZipArchive::find(std::string_view name) const {
    const auto it = std::lower_bound(
        byName_.begin(), byName_.end(), name,
        [&](std::size_t index, std::string_view n) { return entries_[index].name < n; });
    return it != byName_.end() && entries_[*it].name == name ? &entries_[*it] : nullptr;
}

struct ZipArchive::Reader::Inflater {
    z_stream stream{};
    Inflater() {
        // Raw deflate: zip entries carry no zlib header.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Inflater() { inflateEnd(&stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

ZipArchive::Reader ZipArchive::open(const ZipEntry& entry) const {
    const std::string where = label() + ": " + shown(entry.name, 80) + ": ";
    if ((entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0) {
        throw CaptureError(where + "encrypted, which is not read");
    }
    if (entry.method != kZipStored && entry.method != kZipDeflated) {
        throw CaptureError(where + "compression method " + std::to_string(entry.method) +
                           " is not read (only stored and deflate)");
    }
    return Reader(*source_, entry);
}

ZipArchive::Reader::Reader(const ByteSource& source, const ZipEntry& entry)
    : source_(source), entry_(entry), nextInput_(entry.dataOffset),
      inputLeft_(entry.compressedSize) {
    if (entry.method == kZipDeflated) {
        inflater_ = std::make_unique<Inflater>();
        input_.resize(kInputBuffer);
    }
}

ZipArchive::Reader::~Reader() = default;
ZipArchive::Reader::Reader(Reader&&) noexcept = default;

void ZipArchive::Reader::fail(const std::string& problem) const {
    throw CaptureError(source_.label() + ": " + shown(entry_.name, 80) + ": " + problem);
}

std::size_t ZipArchive::Reader::read(std::span<std::uint8_t> out) {
    if (done_ || out.empty()) {
        return 0;
    }
    return entry_.method == kZipStored ? readStored(out) : readDeflated(out);
}

void ZipArchive::Reader::finish() {
    if (crc_ != entry_.crc) {
        fail("CRC-32 of the data is " + std::to_string(crc_) + ", the archive says " +
             std::to_string(entry_.crc));
    }
    done_ = true;
}

std::size_t ZipArchive::Reader::readStored(std::span<std::uint8_t> out) {
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>({out.size(), entry_.size - produced_, kMaxCall}));
    if (n > 0) {
        source_.readAt(entry_.dataOffset + produced_, out.first(n));
        crc_ = static_cast<std::uint32_t>(crc32(crc_, out.data(), static_cast<uInt>(n)));
        produced_ += n;
    }
    if (produced_ == entry_.size) {
        finish();
    }
    return n;
}

void ZipArchive::Reader::refill() {
    z_stream& z = inflater_->stream;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(inputLeft_, input_.size()));
    source_.readAt(nextInput_, std::span(input_).first(n));
    nextInput_ += n;
    inputLeft_ -= n;
    z.next_in = input_.data();
    z.avail_in = static_cast<uInt>(n);
}

std::size_t ZipArchive::Reader::readDeflated(std::span<std::uint8_t> out) {
    z_stream& z = inflater_->stream;
    const std::uint64_t remaining = entry_.size - produced_;
    // At the declared size the stream must end. Inflate is given one byte of scratch there:
    // should it write it, the entry holds more than declared, and nothing was written past
    // what the caller handed in.
    std::uint8_t scratch = 0;
    std::uint8_t* target = remaining == 0 ? &scratch : out.data();
    const auto room = static_cast<uInt>(
        remaining == 0 ? 1 : std::min<std::uint64_t>({out.size(), remaining, kMaxCall}));
    z.next_out = target;
    z.avail_out = room;
    while (z.avail_out == room && !streamEnded_) {
        if (z.avail_in == 0) {
            if (inputLeft_ == 0) {
                fail("deflate data end after " + std::to_string(produced_) + " of the " +
                     std::to_string(entry_.size) + " bytes declared");
            }
            refill();
        }
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            streamEnded_ = true;
        } else if (status == Z_MEM_ERROR) {
            throw std::bad_alloc();
        } else if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_in == 0)) {
            fail(std::string("deflate data damaged (") + (z.msg != nullptr ? z.msg : "no detail") +
                 ")");
        }
    }
    const std::size_t got = room - z.avail_out;
    if (remaining == 0 && got > 0) {
        fail("holds more than the " + std::to_string(entry_.size) + " bytes declared");
    }
    if (remaining > 0) {
        crc_ = static_cast<std::uint32_t>(crc32(crc_, out.data(), static_cast<uInt>(got)));
        produced_ += got;
    }
    if (streamEnded_) {
        if (produced_ != entry_.size) {
            fail("holds " + std::to_string(produced_) + " bytes, " + std::to_string(entry_.size) +
                 " declared");
        }
        if (z.avail_in > 0 || inputLeft_ > 0) {
            fail(std::to_string(z.avail_in + inputLeft_) +
                 " compressed bytes follow the end of the deflate stream");
        }
        finish();
    }
    return remaining == 0 ? 0 : got;
}

} // namespace Korvel::Capture
