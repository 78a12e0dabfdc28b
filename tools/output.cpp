#include "output.h"

#include "cli_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Korvel::Cli {
namespace {

std::string systemReason(int error) {
    return error != 0 ? std::string(std::strerror(error)) : std::string("write failed");
}

// Creates the temporary file exclusively, so that nothing already there (a stale file, a
// link placed in a shared folder) is written through; the mode follows the umask as any
// new file does.
std::FILE* createExclusive(const std::string& path) {
#if defined(_WIN32)
    const int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, 0666);
    return fd < 0 ? nullptr : _fdopen(fd, "wb");
#else
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
    }
    return file;
#endif
}

} // namespace

std::string jsonText(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void writeStdout(std::string_view text) {
    if (text.empty()) {
        return;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        throw CliError("cannot write standard output: " + systemReason(errno), EXIT_OUTPUT_FAILED);
    }
}

void finishStdout() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw CliError("cannot write standard output: " + systemReason(errno), EXIT_OUTPUT_FAILED);
    }
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    namespace fs = std::filesystem;
    const fs::path target(path_);
    std::random_device seed;
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
        temporary_ = (target.parent_path() /
                      fmt::format(".{}.{:08x}.tmp", target.filename().string(), seed()))
                         .string();
        errno = 0;
        file_ = createExclusive(temporary_);
        if (!file_ && errno != EEXIST) {
            break;
        }
    }
    if (!file_) {
        const int error = errno;
        temporary_.clear();
        fail(systemReason(error));
    }
}

AtomicFile::~AtomicFile() {
    if (file_) {
        std::fclose(file_);
    }
    if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
    }
}

void AtomicFile::fail(const std::string& reason) {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        temporary_.clear();
    }
    throw CliError(fmt::format("cannot write {}: {}", path_, reason), EXIT_OUTPUT_FAILED);
}

void AtomicFile::write(std::string_view text) {
    if (!file_) {
        fail("the file is already closed");
    }
    errno = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
        fail(systemReason(errno));
    }
}

void AtomicFile::commit() {
    if (!file_) {
        fail("the file is already closed");
    }
    errno = 0;
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    const int flushError = errno;
    std::FILE* file = file_;
    file_ = nullptr;
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    if (!flushed || !closed) {
        fail(systemReason(!flushed ? flushError : errno));
    }
    std::error_code error;
    std::filesystem::rename(temporary_, path_, error);
    if (error) {
        fail(error.message());
    }
    temporary_.clear();
}

void writeFileAtomically(const std::string& path, const std::string& content) {
    AtomicFile file(path);
    file.write(content);
    file.commit();
}

} // namespace Korvel::Cli
