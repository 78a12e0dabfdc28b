// What the tool needs of the operating system beyond standard C++, behind one interface with
// one source per system (platform_posix.cpp, platform_win32.cpp): arguments and file names in
// UTF-8, the standard streams, files written under a temporary name and moved into place, and
// what happens when the user interrupts the program.
//
// Every file name the tool handles is UTF-8 text. On Windows the arguments come from the wide
// command line and every file is opened through the wide-character functions, so that names
// with spaces and characters outside the ANSI code page work whatever the system's settings.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel::Cli::Platform {

// The command line as UTF-8 strings, the program's name first.
std::vector<std::string> utf8Arguments(int argc, char** argv);

// Run once at the start of main(). Standard output and error are written byte for byte as on
// Linux (on Windows: binary streams, and the console takes the terminal's escape sequences
// until the program ends). An
// interrupted program (Ctrl-C, a closed console, SIGTERM) leaves none of its temporary files
// behind. Past a file-size limit a write fails with an error instead of a signal.
void prepareProcess();

// Writes UTF-8 text to the console when `stream` (stdout or stderr) is one: as UTF-16, so that
// every character shows whatever the console's code page, and a character is never cut in two
// by the C runtime's writes. False, with nothing written, when the stream is not a console
// (always on POSIX); true otherwise, with `reason` set if the console took less than all.
bool writeConsole(std::FILE* stream, std::string_view text, std::string& reason);

// A UTF-8 file name as a path, and a path as UTF-8 (bytes that are not UTF-8 become U+FFFD on
// Windows; on POSIX names are bytes and pass unchanged).
std::filesystem::path pathFromUtf8(std::string_view name);
std::string utf8FromPath(const std::filesystem::path& path);

// The system's text for an error number of the C library (errno).
std::string errnoMessage(int error);

#if defined(_WIN32)
// The system's text for a Windows error code (GetLastError), on one line.
std::string systemErrorMessage(unsigned long code);
#endif

// Whether `path` names something other than a file on disk that output can still be written
// to: a device (/dev/null, a terminal; NUL or CON on Windows) or a pipe. Such a target is
// written straight to: a temporary file moved over it would replace the device or pipe itself.
bool isDeviceOrPipe(const std::string& path);
// Opens `path` for writing in place (a file is emptied first): such a target, or a log that is
// read while it grows. Null with `reason` set when it cannot be opened.
std::FILE* openInPlace(const std::string& path, std::string& reason);

// A file created for writing under a name nobody else has, that does not outlive the program
// unless kept: on Windows it is deleted by the system when its handle closes (also when the
// process is killed); on POSIX the interrupt handler removes it.
class ScratchFile {
public:
    // Creates `path` exclusively: a file or link already there is never written through.
    // Check stream() after: null when creation failed, with nameTaken() and reason() set.
    explicit ScratchFile(const std::string& path);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    std::FILE* stream() const { return stream_; }
    bool nameTaken() const { return nameTaken_; }
    const std::string& reason() const { return reason_; }

    // Flushes and closes the file and moves it over `target` in one step (an existing target is
    // replaced). False with reason() set on any failure, after which the file is gone.
    bool moveTo(const std::string& target);

private:
    void discard();

    std::string path_;
    std::FILE* stream_ = nullptr;
    bool nameTaken_ = false;
    std::string reason_;
    // How the file goes if it is not moved. POSIX: the interrupt handler's slot. Windows: 1
    // when the system deletes it as it closes, 0 when it must be deleted. -1: nothing to remove.
    int cleanup_ = -1;
};

} // namespace Korvel::Cli::Platform
