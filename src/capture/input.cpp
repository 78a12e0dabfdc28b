/*
 * Supplies the capture readers with bytes and text, from files or from memory. A ByteSource is
 * read at any offset, checked against a size fixed when it is made; a TextInput hands out the next
 * piece in sequence and returns zero at its end. LineReader and TokenReader cut such a sequence
 * into lines and tokens, sharing refill(), which keeps the unread bytes at the front of a buffer
 * of bounded size. The views they return point into that buffer, so they hold only until the next
 * call. Failures are thrown as CaptureError.
 */
#include "capture/input.h"
#include "capture/capture.h"
#include "capture/text_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace Korvel::Capture {

namespace {

std::string systemMessage(int error) {
    return std::error_code(error, std::generic_category()).message();
}

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

#if defined(_WIN32)
// File names arrive as UTF-8, as the tool, the Python binding (os.fsencode) and most hosts
// pass them; a name that is not UTF-8 is taken in the ANSI code page, as the system's narrow
// functions take it. Either way the file is opened through the wide-character functions, so
// that no character is lost to the code page.
std::wstring wideName(const std::string& path) {
    // UTF-8 has to be tried first, with the flag that makes the conversion fail on malformed
    // input; only that failure leads on to the ANSI code page.
    for (const UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        // The function takes its length as an int. Passing a length, not -1, also keeps a
        // terminating null out of the count.
        const int size = static_cast<int>(std::min<std::size_t>(path.size(), INT32_MAX));
        // The first call only measures; zero means that the name could not be converted or is
        // empty.
        const int length = MultiByteToWideChar(codePage, flags, path.data(), size, nullptr, 0);
        if (length > 0) {
            std::wstring wide(static_cast<std::size_t>(length), L'\0');
            MultiByteToWideChar(codePage, flags, path.data(), size, wide.data(), length);
            return wide;
        }
    }
    return {};
}

std::filesystem::path fileName(const std::string& path) {
    return std::filesystem::path(wideName(path));
}

std::FILE* openForReading(const std::string& path) {
    return _wfopen(wideName(path).c_str(), L"rb");
}
#else
std::filesystem::path fileName(const std::string& path) {
    return std::filesystem::path(path);
}

std::FILE* openForReading(const std::string& path) {
    return std::fopen(path.c_str(), "rb");
}
#endif

// The checks every reader makes before it reads: a missing file, a folder and a file that
// cannot be opened each get their own message. A sigrok session is read by offset, so it
// must also be a regular file.
FileHandle openChecked(const std::string& path, bool regularOnly) {
    // The overload with an error code reports failures without throwing, so each can get a message
    // with the path.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(fileName(path), ec);
    // Tested before `ec`, which may be set for a missing file too and would then give the general
    // message.
    if (status.type() == std::filesystem::file_type::not_found) {
        throw CaptureError("file not found: " + path);
    }
    if (ec) {
        throw CaptureError(path + ": cannot open: " + ec.message());
    }
    if (status.type() == std::filesystem::file_type::directory) {
        throw CaptureError(path + ": is a directory, not a capture file");
    }
    // openTextFile passes false, so a pipe or a device is not refused here and can be read as a
    // stream.
    if (regularOnly && status.type() != std::filesystem::file_type::regular) {
        throw CaptureError(path + ": not a regular file; it is read by offset, so it must be one");
    }
    // Cleared so that the message cannot show an error left by an earlier call.
    errno = 0;
    // unique_ptr does not run its deleter on null, so fclose is not called when opening failed.
    FileHandle file(openForReading(path), &std::fclose);
    if (!file) {
        throw CaptureError(path + ": cannot open: " + systemMessage(errno));
    }
    return file;
}

// Uses the 64-bit seek on Windows, where long has 32 bits and plain fseek could not reach beyond 2
// GiB.
bool seekTo(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Leaves the position at the end of the file, so whoever reads next must seek first, as readAt
// does.
std::uint64_t lengthOf(std::FILE* file, const std::string& path) {
#if defined(_WIN32)
    const bool ok = _fseeki64(file, 0, SEEK_END) == 0;
    const __int64 end = ok ? _ftelli64(file) : -1;
#else
    const bool ok = fseeko(file, 0, SEEK_END) == 0;
    const off_t end = ok ? ftello(file) : -1;
#endif
    if (end < 0) {
        throw CaptureError(path + ": cannot find its length: " + systemMessage(errno));
    }
    return static_cast<std::uint64_t>(end);
}

// Owns its file and takes the length once, at construction. readAt is const but moves the position
// of the one FILE held, so calls on the same source must not overlap.
class FileSource final : public ByteSource {
public:
    FileSource(FileHandle file, std::string path)
        : file_(std::move(file)), path_(std::move(path)), size_(lengthOf(file_.get(), path_)) {}

    std::uint64_t size() const override { return size_; }
    const std::string& label() const override { return path_; }

    void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        if (out.empty()) {
            return;
        }
        // Subtracting after the offset is known to be within the size avoids a sum that could
        // wrap. For a size of 100, an offset of 90 and 20 bytes wanted, 20 > 10 throws.
        if (offset > size_ || out.size() > size_ - offset) {
            throw CaptureError(path_ + ": read past the end of the file at byte " +
                               std::to_string(offset));
        }
        errno = 0;
        if (!seekTo(file_.get(), offset)) {
            throw CaptureError(path_ + ": read error: " + systemMessage(errno));
        }
        const std::size_t got = std::fread(out.data(), 1, out.size(), file_.get());
        // The range lay within the size found at opening, so a short read is either a device
        // error, which ferror tells, or a file that has become shorter.
        if (got != out.size()) {
            throw CaptureError(std::ferror(file_.get())
                                   ? path_ + ": read error: " + systemMessage(errno)
                                   : path_ + ": ends early at byte " +
                                         std::to_string(offset + got) +
                                         " (did it change while it was read?)");
        }
    }

private:
    // The order of these members matters: size_ is computed from file_ and path_, so it must be
    // declared after them.
    FileHandle file_;
    std::string path_;
    std::uint64_t size_;
};

// Borrows the bytes, which must outlive the source, but owns its label.
class MemorySource final : public ByteSource {
public:
    MemorySource(std::span<const std::uint8_t> bytes, std::string label)
        : bytes_(bytes), label_(std::move(label)) {}

    std::uint64_t size() const override { return bytes_.size(); }
    const std::string& label() const override { return label_; }

    void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
            throw CaptureError(label_ + ": read past the end at byte " + std::to_string(offset));
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::string label_;
};

class FileText final : public TextInput {
public:
    explicit FileText(FileHandle file) : file_(std::move(file)) {}

    std::size_t read(std::span<char> out) override {
        errno = 0;
        const std::size_t got = std::fread(out.data(), 1, out.size(), file_.get());
        // The error flag of a FILE stays set, so a read that got some bytes before failing returns
        // them, and the error is thrown once a later read gets none.
        if (got == 0 && std::ferror(file_.get())) {
            throw CaptureError("read error: " + systemMessage(errno)); // the reader names the file
        }
        return got;
    }

private:
    FileHandle file_;
};

// Views the text without copying it, so the text must outlive this object. A `piece` above zero
// caps each read: with 3, "abcdefg" arrives as 3, 3 and 1 bytes, then 0. Zero means no cap.
class MemoryText final : public TextInput {
public:
    MemoryText(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}

    std::size_t read(std::span<char> out) override {
        std::size_t n = std::min(out.size(), text_.size());
        if (piece_ > 0) {
            n = std::min(n, piece_);
        }
        std::copy_n(text_.begin(), n, out.begin());
        text_.remove_prefix(n);
        return n;
    }

private:
    std::string_view text_;
    std::size_t piece_;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Read-ahead beyond the longest line or token held; the buffer starts at this size and grows
// only while a line or token needs it.
constexpr std::size_t kReadAhead = 64 * 1024;

// Moves the bytes still wanted to the front, grows the buffer when they fill it (never beyond
// the longest line or token plus the read-ahead), and reads more after them.
bool refill(TextInput& input, std::vector<char>& buffer, std::size_t maxLength, std::size_t& begin,
            std::size_t& end, bool& atEnd) {
    // This moves the bytes under any view handed out before, and positions stay valid only if they
    // are counted from `begin`.
    if (begin > 0) {
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                  buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
        end -= begin;
        begin = 0;
    }
    // For a longest line of 1048576 bytes the buffer doubles from 65536 up to 1048576 and stops at
    // 1114112. Callers ask for more only while what they hold is at most maxLength, so there is
    // room left at that cap; with none, read() would return 0 and be mistaken for the end.
    if (end == buffer.size()) {
        buffer.resize(std::min(2 * buffer.size(), maxLength + kReadAhead));
    }
    const std::size_t got = input.read(std::span(buffer).subspan(end));
    end += got;
    atEnd = got == 0;
    return got > 0;
}

} // namespace

std::unique_ptr<ByteSource> openFileSource(const std::string& path) {
    return std::make_unique<FileSource>(openChecked(path, true), path);
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    // A missing file or a failed query gives false, not an exception.
    return std::filesystem::is_regular_file(fileName(path), ec);
}

std::unique_ptr<ByteSource> memorySource(std::span<const std::uint8_t> bytes, std::string label) {
    return std::make_unique<MemorySource>(bytes, std::move(label));
}

std::unique_ptr<TextInput> openTextFile(const std::string& path) {
    return std::make_unique<FileText>(openChecked(path, false));
}

std::unique_ptr<TextInput> memoryText(std::string_view text, std::size_t piece) {
    return std::make_unique<MemoryText>(text, piece);
}

LineReader::LineReader(TextInput& input, std::size_t maxLength, std::string what)
    : input_(input), maxLength_(maxLength), what_(std::move(what)),
      buffer_(std::min(kReadAhead, maxLength + kReadAhead)) {}

bool LineReader::fill() {
    return refill(input_, buffer_, maxLength_, begin_, end_, atEnd_);
}

// Returns the next line without its line ending, or false at the end. The view is valid until the
// next call.
bool LineReader::next(std::string_view& line) {
    while (true) {
        // scanned_ counts the bytes of this line already searched, so a line that spans several
        // refills is not searched again from its start. It is relative to begin_ and so survives
        // the move in refill().
        const char* from = buffer_.data() + begin_ + scanned_;
        const char* to = buffer_.data() + end_;
        const char* newline = std::find(from, to, '\n');
        std::size_t length = 0;
        if (newline != to) {
            length = static_cast<std::size_t>(newline - (buffer_.data() + begin_));
        } else {
            scanned_ = end_ - begin_;
            // A fill that reads nothing sets atEnd_, and the next round then goes on to the last
            // line without a newline. A line already too long also goes on, to the error below,
            // without reading the rest of it.
            if (scanned_ <= maxLength_ && !atEnd_) {
                fill();
                continue;
            }
            // Nothing is left after the last newline, so "a\n" is one line, not two.
            if (scanned_ == 0) {
                return false;
            }
            length = scanned_;
        }
        if (length > maxLength_) {
            throw CaptureError("line " + std::to_string(number_ + 1) + " of " + what_ +
                               " is longer than " + std::to_string(maxLength_) + " bytes");
        }
        line = std::string_view(buffer_.data() + begin_, length);
        // Steps over the newline too, if there is one. For a last line "b" without it, length + 1
        // is 2 but only 1 byte is held, so begin_ stops at end_.
        begin_ += std::min(length + 1, end_ - begin_);
        scanned_ = 0;
        // Blank lines count as well, so the number in an error message matches the file.
        ++number_;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return true;
    }
}

TokenReader::TokenReader(TextInput& input, std::size_t maxLength, std::string what)
    : input_(input), maxLength_(maxLength), what_(std::move(what)),
      buffer_(std::min(kReadAhead, maxLength + kReadAhead)) {}

bool TokenReader::fill() {
    return refill(input_, buffer_, maxLength_, begin_, end_, atEnd_);
}

// Returns the next run of non-space bytes, valid until the next call; an empty view means the end
// of the input.
std::string_view TokenReader::next() {
    // Whitespace first; what is skipped need not be held.
    while (true) {
        while (begin_ < end_ && isSpace(buffer_[begin_])) {
            // Counting newlines here is enough, since a token cannot contain one.
            line_ += buffer_[begin_] == '\n' ? 1U : 0U;
            ++begin_;
        }
        // Goes round again only when the buffer held nothing but whitespace and more has arrived.
        if (begin_ < end_ || atEnd_ || !fill()) {
            break;
        }
    }
    tokenLine_ = line_;
    std::size_t length = 0;
    while (true) {
        // `length` is counted from begin_, because fill() may move the token to the front of the
        // buffer.
        while (begin_ + length < end_ && !isSpace(buffer_[begin_ + length])) {
            ++length;
        }
        if (length > maxLength_) {
            throw CaptureError("a token on line " + std::to_string(line_) + " of " + what_ +
                               " is longer than " + std::to_string(maxLength_) + " bytes");
        }
        // A token that touches the end of the held bytes may go on in the next piece, so it is
        // complete only at a space or at the end of the input.
        if (begin_ + length < end_ || atEnd_ || !fill()) {
            break;
        }
    }
    const std::string_view token(buffer_.data() + begin_, length);
    begin_ += length;
    return token;
}

// Makes text from a file fit for a one-line message: control characters and bytes for which
// utf8SequenceLength gives 0 become escapes, a newline for example \x0a. `max` counts bytes of
// output.
std::string shown(std::string_view text, std::size_t max) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t n = utf8SequenceLength(text.substr(at));
        const auto byte = static_cast<unsigned char>(text[at]);
        std::string piece;
        if (n == 0 || byte < 0x20 || byte == 0x7F) {
            piece = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
        } else {
            piece.assign(text.substr(at, n));
        }
        // Compares whole pieces, so neither an escape nor a multi-byte character is cut in half.
        // The dots come on top, so the result can be max + 3 bytes long.
        if (out.size() + piece.size() > max) {
            return out + "...";
        }
        out += piece;
        // A length of 0 still has to move on by the one byte just escaped, or the loop would not
        // end.
        at += std::max<std::size_t>(n, 1);
    }
    return out;
}

} // namespace Korvel::Capture
