// Where the readers get their bytes: files or memory, by offset (the zip container) or as a
// stream (CSV, VCD), with the failures of opening and reading turned into one-line messages.
// Nothing here holds more than a fixed buffer, whatever the input's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel::Capture {

// Bytes read by offset. `label` names the input in messages (the path, or "memory").
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly out.size() bytes from `offset`; a CaptureError when they are not there.
    virtual void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
    virtual const std::string& label() const = 0;
};

// A regular file, opened with the checks that turn a missing file, a folder or a file that
// cannot be read into a message that says which.
std::unique_ptr<ByteSource> openFileSource(const std::string& path);
// Whether `path` names a regular file, one that can be read more than once (not a pipe).
bool isRegularFile(const std::string& path);
// Borrowed bytes, for tests and fuzzing; `bytes` must outlive the source.
std::unique_ptr<ByteSource> memorySource(std::span<const std::uint8_t> bytes,
                                         std::string label = "memory");

// Bytes read in order.
class TextInput {
public:
    virtual ~TextInput() = default;
    // Up to out.size() bytes; 0 at the end.
    virtual std::size_t read(std::span<char> out) = 0;
};

// Any file that can be read in order (also a pipe or a device such as /dev/zero).
std::unique_ptr<TextInput> openTextFile(const std::string& path);
// Borrowed text handed out at most `piece` bytes at a time (0: all at once), so that tests can
// check that a reader gives the same result however its input arrives.
std::unique_ptr<TextInput> memoryText(std::string_view text, std::size_t piece = 0);

// Lines of at most `maxLength` bytes, without their line end ("\n" or "\r\n"). A longer line
// is a CaptureError naming its number, before more than about `maxLength` bytes are held.
class LineReader {
public:
    // `what` names the input in messages: "the CSV".
    LineReader(TextInput& input, std::size_t maxLength, std::string what);
    // False at the end of the input; `line` stays valid until the next call.
    bool next(std::string_view& line);
    std::size_t lineNumber() const { return number_; }

private:
    bool fill();

    TextInput& input_;
    std::size_t maxLength_;
    std::string what_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t scanned_ = 0; // bytes after begin_ known to hold no line end
    std::size_t end_ = 0;
    bool atEnd_ = false;
    std::size_t number_ = 0;
};

// Whitespace-separated tokens of at most `maxLength` bytes, counting lines for messages.
class TokenReader {
public:
    TokenReader(TextInput& input, std::size_t maxLength, std::string what);
    // The next token, empty at the end; valid until the next call.
    std::string_view next();
    // Line of the last token returned.
    std::size_t lineNumber() const { return tokenLine_; }

private:
    bool fill();

    TextInput& input_;
    std::size_t maxLength_;
    std::string what_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    std::size_t line_ = 1;
    std::size_t tokenLine_ = 1;
};

// Text from a file, shown in a message: at most `max` bytes, control characters and bytes
// that are not UTF-8 as \xNN, so that a message stays one readable line.
std::string shown(std::string_view text, std::size_t max = 40);

} // namespace Korvel::Capture
