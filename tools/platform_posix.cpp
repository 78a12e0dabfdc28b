// The tool's system interface on Linux and other POSIX systems (see platform.h).
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Korvel::Cli::Platform {
namespace {

// The temporary files being written, for the interrupt handler. Each slot owns a malloc'd
// copy of one name; whoever takes it out of the slot (an atomic exchange) owns it, so the
// handler and the code that finishes the file never both use or free it.
constexpr int kWatchSlots = 16;
std::atomic<char*> watched[kWatchSlots];
static_assert(std::atomic<char*>::is_always_lock_free, "the signal handler reads the slots");
// A file with no free slot is still removed on every path but an interrupt.
constexpr int kNoSlot = kWatchSlots;

int watch(const std::string& path) {
    char* copy = ::strdup(path.c_str());
    if (!copy) {
        return kNoSlot;
    }
    for (int slot = 0; slot < kWatchSlots; ++slot) {
        char* expected = nullptr;
        if (watched[slot].compare_exchange_strong(expected, copy)) {
            return slot;
        }
    }
    std::free(copy);
    return kNoSlot;
}

void unwatch(int slot) {
    if (slot >= 0 && slot < kWatchSlots) {
        std::free(watched[slot].exchange(nullptr));
    }
}

// Removes the temporary files, then dies of the signal as the program would without the
// handler, so that the shell sees it. The default action is put back here, not only by
// SA_RESETHAND: a command that took the signal for a while (korvel watch) gives the handler
// back through signal(), without the flag.
void removeTemporariesAndDie(int signal) {
    for (std::atomic<char*>& slot : watched) {
        if (char* name = slot.exchange(nullptr)) {
            ::unlink(name);
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void handle(int signal) {
    struct sigaction previous {};
    // A signal the parent set to be ignored (nohup, a background job) stays ignored.
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndDie;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

} // namespace

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void prepareProcess() {
    // Past a file-size limit a write then fails with EFBIG, which is reported, instead of the
    // signal ending the program silently with the file cut mid-line.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        handle(signal);
    }
}

bool writeConsole(std::FILE*, std::string_view, std::string&) {
    return false;
}

std::filesystem::path pathFromUtf8(std::string_view name) {
    return std::filesystem::path(std::string(name));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    return path.string();
}

std::string errnoMessage(int error) {
    return std::error_code(error, std::generic_category()).message();
}

bool isDeviceOrPipe(const std::string& path) {
    struct stat status {};
    // stat() follows links: /dev/stdout is a link to the descriptor's pipe or terminal.
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
           !S_ISDIR(status.st_mode);
}

std::FILE* openInPlace(const std::string& path, std::string& reason) {
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    if (!stream) {
        reason = errnoMessage(errno);
    }
    return stream;
}

ScratchFile::ScratchFile(const std::string& path) : path_(path) {
    // The mode follows the umask, as any new file's does.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        nameTaken_ = errno == EEXIST;
        reason_ = errnoMessage(errno);
        return;
    }
    // Only once the file is ours: a name someone else holds is never removed.
    cleanup_ = watch(path_);
    stream_ = ::fdopen(fd, "wb");
    if (!stream_) {
        reason_ = errnoMessage(errno);
        ::close(fd);
        discard();
    }
}

ScratchFile::~ScratchFile() {
    discard();
}

void ScratchFile::discard() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (cleanup_ >= 0) {
        ::unlink(path_.c_str());
        unwatch(cleanup_);
        cleanup_ = -1;
    }
}

bool ScratchFile::moveTo(const std::string& target) {
    if (!stream_) {
        reason_ = "the file is already closed";
        return false;
    }
    errno = 0;
    const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
    const int flushError = errno;
    std::FILE* stream = stream_;
    stream_ = nullptr;
    errno = 0;
    const bool closed = std::fclose(stream) == 0;
    if (!flushed || !closed) {
        reason_ = errnoMessage(!flushed ? flushError : errno);
        discard();
        return false;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        reason_ = errnoMessage(errno);
        discard();
        return false;
    }
    unwatch(cleanup_);
    cleanup_ = -1;
    return true;
}

} // namespace Korvel::Cli::Platform
