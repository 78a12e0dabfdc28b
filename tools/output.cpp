/*
 * Sends text to standard output, standard error or a file, and turns failures into a CliError with
 * the system's reason, except on standard error. AtomicFile's constructor settles on either an
 * open device or a scratch file beside the resolved target; write() appends to the one it holds,
 * and commit() flushes and closes the device or moves the scratch file over the target. After
 * commit() or a failure it holds neither, so a further write() throws. Standard output is
 * buffered, so finishStdout() must come last to catch what earlier writes could not see.
 */
#include "output.h"

#include "cli_error.h"
#include "platform.h"

#include <fmt/format.h>

#include <cerrno>
#include <random>

namespace Korvel::Cli {
namespace {

std::string systemReason(int error) {
    return error != 0 ? Platform::errnoMessage(error) : std::string("write failed");
}

} // namespace

std::string jsonText(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void writeStdout(std::string_view text) {
    if (text.empty()) {
        return;
    }
    std::string reason;
    // True means the console took charge of the text, with a non-empty reason if that failed;
    // false leaves the writing to stdio.
    if (Platform::writeConsole(stdout, text, reason)) {
        if (!reason.empty()) {
            throw CliError("cannot write standard output: " + reason, EXIT_OUTPUT_FAILED);
        }
        return;
    }
    // Cleared first, so that an old error is not reported as the cause when fwrite fails without
    // setting errno.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        throw CliError("cannot write standard output: " + systemReason(errno), EXIT_OUTPUT_FAILED);
    }
}

void writeStderr(std::string_view text) {
    std::string ignored;
    if (!Platform::writeConsole(stderr, text, ignored)) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

void finishStdout() {
    errno = 0;
    // The stream's error indicator stays set, so an earlier failed write is caught even when this
    // flush succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw CliError("cannot write standard output: " + systemReason(errno), EXIT_OUTPUT_FAILED);
    }
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    if (Platform::isDeviceOrPipe(path_)) {
        std::string reason;
        device_ = Platform::openInPlace(path_, reason);
        if (!device_) {
            fail(reason);
        }
        return;
    }
    std::filesystem::path target = Platform::pathFromUtf8(path_);
    // Said before the output is made, not after, when the move would fail (Windows only says
    // "access denied" then).
    std::error_code ignored;
    if (std::filesystem::is_directory(target, ignored)) {
        fail(Platform::errnoMessage(EISDIR));
    }
    // A link is followed: the file it names is replaced whole and the link stays (a move over
    // the link would replace the link itself, /dev/stdout with a file when it names one).
    if (std::filesystem::is_symlink(target, ignored)) {
        std::error_code error;
        // canonical() needs the whole path to exist, so a dangling link lands in the branch below.
        std::filesystem::path real = std::filesystem::canonical(target, error);
        if (error) {
            // A link to a file not there yet: the file it names is made.
            real = std::filesystem::read_symlink(target, error);
            if (!error && real.is_relative()) {
                // A relative link counts from its own directory: /a/link naming b/x.csv gives
                // /a/b/x.csv.
                real = target.parent_path() / real;
            }
            real = error ? target : std::filesystem::weakly_canonical(real, error);
        }
        if (!error) {
            target = real;
        }
    }
    target_ = Platform::utf8FromPath(target);
    const std::string name = Platform::utf8FromPath(target.filename());
    std::random_device seed;
    std::string reason = "no free temporary name";
    // Only a name already taken is worth another try; other errors would recur, so they end the
    // loop at once.
    for (int attempt = 0; attempt < 16 && !scratch_; ++attempt) {
        // Staying in the target's directory keeps the final move within one file system. For
        // out.csv and the value 1a2b the name is .out.csv.00001a2b.tmp.
        const std::filesystem::path temporary =
            target.parent_path() /
            Platform::pathFromUtf8(fmt::format(".{}.{:08x}.tmp", name, seed()));
        auto file = std::make_unique<Platform::ScratchFile>(Platform::utf8FromPath(temporary));
        if (file->stream()) {
            scratch_ = std::move(file);
        } else {
            reason = file->reason();
            if (!file->nameTaken()) {
                break;
            }
        }
    }
    if (!scratch_) {
        fail(reason);
    }
}

AtomicFile::~AtomicFile() {
    if (device_) {
        std::fclose(device_);
    }
}

std::FILE* AtomicFile::stream() const {
    return device_ ? device_ : scratch_ ? scratch_->stream() : nullptr;
}

// Lets go of whichever output is held before throwing, so stream() returns null from then on and
// the target keeps its old content.
void AtomicFile::fail(std::string reason) {
    // The reason may be the scratch file's own: taken by value before the file goes.
    scratch_.reset();
    if (device_) {
        std::fclose(device_);
        device_ = nullptr;
    }
    throw CliError(fmt::format("cannot write {}: {}", path_, reason), EXIT_OUTPUT_FAILED);
}

void AtomicFile::write(std::string_view text) {
    std::FILE* out = stream();
    if (!out) {
        fail("the file is already closed");
    }
    errno = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        fail(systemReason(errno));
    }
}

void AtomicFile::commit() {
    if (device_) {
        errno = 0;
        const bool flushed = std::fflush(device_) == 0 && !std::ferror(device_);
        // Saved here because errno is cleared and possibly set again by the fclose below.
        const int flushError = errno;
        std::FILE* device = device_;
        // Cleared before closing, so that neither fail() nor the destructor closes the stream a
        // second time.
        device_ = nullptr;
        errno = 0;
        const bool closed = std::fclose(device) == 0;
        if (!flushed || !closed) {
            fail(systemReason(!flushed ? flushError : errno));
        }
        return;
    }
    if (!scratch_) {
        fail("the file is already closed");
    }
    if (!scratch_->moveTo(target_)) {
        fail(scratch_->reason());
    }
    scratch_.reset();
}

void writeFileAtomically(const std::string& path, const std::string& content) {
    // If write() or commit() throws, the scratch file is dropped and an existing target stays as
    // it was.
    AtomicFile file(path);
    file.write(content);
    file.commit();
}

} // namespace Korvel::Cli
