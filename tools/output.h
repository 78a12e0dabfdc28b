// Everything the tool writes goes through here, so that a failed write (a full disk, a
// file-size limit, a closed descriptor) ends the program with a message and a non-zero exit
// instead of a cut file and exit 0.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace Korvel::Cli {

namespace Platform {
class ScratchFile;
}

using Json = nlohmann::ordered_json;

// The JSON text of a value, indented by two, ending in a newline. Strings that are not valid
// UTF-8 (file names, bytes from a capture file) are written with U+FFFD in place of the bad
// bytes rather than aborting the serialisation.
std::string jsonText(const Json& value);

// Writes to standard output; throws CliError (EXIT_OUTPUT_FAILED) naming the system's reason
// when the write fails.
void writeStdout(std::string_view text);
// Flushes standard output and reports any write that failed before; run once at the end.
void finishStdout();
// Writes a message to standard error. A failure is not reported: there is nowhere left to.
void writeStderr(std::string_view text);

// Where a long output (a capture's CSV, its JSON arrays) goes piece by piece.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view text) = 0;
};

class StdoutSink final : public OutputSink {
public:
    void write(std::string_view text) override { writeStdout(text); }
};

// A file written under a temporary name beside the target and renamed into place by
// commit(), so that a failure never leaves a half-written file behind: an object destroyed
// without commit() removes its temporary file, and so does an interrupted program. A device
// or a pipe (/dev/null, NUL, a FIFO) is written straight to instead.
class AtomicFile final : public OutputSink {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile() override;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view text) override;
    void commit();

private:
    [[noreturn]] void fail(std::string reason);

    std::FILE* stream() const;

    std::string path_;   // as given, for messages
    std::string target_; // the file replaced: path_, or the file a link there names
    std::unique_ptr<Platform::ScratchFile> scratch_;
    std::FILE* device_ = nullptr;
};

// The whole content at once, through AtomicFile.
void writeFileAtomically(const std::string& path, const std::string& content);

} // namespace Korvel::Cli
