// The tool's system interface on Windows (see platform.h). Text crosses into the system as
// UTF-16 through the wide-character functions, converted from and to UTF-8 here only.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cwctype>
#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

namespace Korvel::Cli::Platform {
namespace {

std::wstring wideFromUtf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // Without MB_ERR_INVALID_CHARS a byte that is not UTF-8 becomes U+FFFD.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

} // namespace

std::string systemErrorMessage(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? utf8FromWide(std::wstring_view(buffer, length)) : std::string();
    LocalFree(buffer);
    // One line, ending like the C library's messages: without the full stop and line end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(code) : text;
}

namespace {

// What the program changed of the console, put back when it ends: the mode of its output
// before the terminal's escape sequences.
HANDLE consoleOutput = INVALID_HANDLE_VALUE;
DWORD savedConsoleMode = 0;

void restoreConsole() {
    if (consoleOutput != INVALID_HANDLE_VALUE) {
        SetConsoleMode(consoleOutput, savedConsoleMode);
    }
}

// Ctrl-C, Ctrl-Break and a closed console end the program at once, as the system's own
// handler would and with its exit status, but without running the C runtime's and the
// libraries' shutdown while the main thread may be inside a library call. The temporary files
// go with the process (ScratchFile). Ctrl-C and Ctrl-Break come through the C runtime's
// signals, so that a command that takes SIGINT for itself (korvel watch ends its loop) gets it
// as on POSIX; the console's other events have no signal.
[[noreturn]] void endInterrupted() {
    restoreConsole();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    std::_Exit(static_cast<int>(STATUS_CONTROL_C_EXIT));
}

void onInterruptSignal(int) {
    endInterrupted();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        endInterrupted();
    default:
        return FALSE; // Ctrl-C and Ctrl-Break: on to the C runtime's signals
    }
}

// Marks an open file to be deleted when its last handle closes, or takes the mark back.
bool setDeleteOnClose(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

} // namespace

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    // The narrow argv holds the ANSI code page's rendering, which loses every character
    // outside it; the wide command line holds what the user typed.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(utf8FromWide(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

void prepareProcess() {
    // The libraries are looked for where the tool says and on the system's path, never in the
    // current folder, where a file of that name may have been put by anyone.
    SetDllDirectoryW(L"");
    // The bytes a Linux run writes, line ends included, whether to a console, a pipe or a file.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // korvel watch redraws its table with the escape sequences a Linux terminal takes.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode) &&
        (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        consoleOutput = output;
        savedConsoleMode = mode;
    }
    std::atexit(restoreConsole);
    std::signal(SIGINT, onInterruptSignal);
    std::signal(SIGBREAK, onInterruptSignal);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool writeConsole(std::FILE* stream, std::string_view text, std::string& reason) {
    const DWORD which = stream == stdout   ? STD_OUTPUT_HANDLE
                        : stream == stderr ? STD_ERROR_HANDLE
                                           : 0;
    const HANDLE console = which != 0 ? GetStdHandle(which) : INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || console == nullptr || !GetConsoleMode(console, &mode)) {
        return false;
    }
    // What the C runtime holds (the libraries' own printf) goes first.
    std::fflush(stream);
    const std::wstring wide = wideFromUtf8(text);
    for (std::size_t at = 0; at < wide.size();) {
        // In pieces, none ending between the two halves of a surrogate pair.
        std::size_t piece = std::min<std::size_t>(wide.size() - at, 8192);
        if (at + piece < wide.size() && wide[at + piece - 1] >= 0xD800 &&
            wide[at + piece - 1] < 0xDC00) {
            --piece;
        }
        DWORD written = 0;
        if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(piece), &written,
                           nullptr) ||
            written == 0) {
            reason = systemErrorMessage(GetLastError());
            return true;
        }
        at += written;
    }
    return true;
}

std::filesystem::path pathFromUtf8(std::string_view name) {
    return std::filesystem::path(wideFromUtf8(name));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    return utf8FromWide(path.native());
}

std::string errnoMessage(int error) {
    return std::error_code(error, std::generic_category()).message();
}

bool isDeviceOrPipe(const std::string& path) {
    // Told by the name, without opening it: a look at a pipe would use up one of its instances.
    const std::wstring wide = pathFromUtf8(path).native();
    if (wide.rfind(L"\\\\.\\", 0) == 0 || wide.rfind(L"//./", 0) == 0) {
        return true; // the device namespace: \\.\pipe\..., \\.\COM10
    }
    std::wstring name = std::filesystem::path(wide).filename().native();
    for (wchar_t& c : name) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    static const wchar_t* const kDevices[] = {
        L"NUL",  L"CON",  L"PRN",  L"AUX",  L"CONIN$", L"CONOUT$", L"COM1", L"COM2",
        L"COM3", L"COM4", L"COM5", L"COM6", L"COM7",   L"COM8",    L"COM9", L"LPT1",
        L"LPT2", L"LPT3", L"LPT4", L"LPT5", L"LPT6",   L"LPT7",    L"LPT8", L"LPT9"};
    for (const wchar_t* device : kDevices) {
        if (name == device) {
            return true;
        }
    }
    return false;
}

std::FILE* openInPlace(const std::string& path, std::string& reason) {
    std::FILE* stream = _wfopen(pathFromUtf8(path).c_str(), L"wb");
    if (!stream) {
        reason = errnoMessage(errno);
    }
    return stream;
}

ScratchFile::ScratchFile(const std::string& path) : path_(path) {
    const std::wstring name = pathFromUtf8(path_).native();
    // CREATE_NEW: exclusive. DELETE access and FILE_SHARE_DELETE: the mark below, and removing
    // the file if the move fails.
    HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        nameTaken_ = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        reason_ = systemErrorMessage(error);
        return;
    }
    // Deleted by the system when the handle closes, whichever way the process ends, until
    // moveTo() takes the mark back. A file system without the mark still gets the file removed
    // on every path but a killed process.
    cleanup_ = setDeleteOnClose(handle, true) ? 1 : 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        reason_ = errnoMessage(errno);
        CloseHandle(handle);
        discard();
        return;
    }
    stream_ = _fdopen(fd, "wb");
    if (!stream_) {
        reason_ = errnoMessage(errno);
        _close(fd);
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
        // Already gone when it was marked; otherwise (or if the mark was taken back) now.
        DeleteFileW(pathFromUtf8(path_).c_str());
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
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream_)));
    // A file that is to be deleted cannot be renamed: take the mark back while it is open.
    const bool kept = !flushed || cleanup_ != 1 || setDeleteOnClose(handle, false);
    const DWORD keepError = kept ? 0 : GetLastError();
    std::FILE* stream = stream_;
    stream_ = nullptr;
    errno = 0;
    const bool closed = std::fclose(stream) == 0;
    if (!flushed || !closed) {
        reason_ = errnoMessage(!flushed ? flushError : errno);
        discard();
        return false;
    }
    if (!kept) {
        reason_ = systemErrorMessage(keepError);
        discard();
        return false;
    }
    if (!MoveFileExW(pathFromUtf8(path_).c_str(), pathFromUtf8(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason_ = systemErrorMessage(GetLastError());
        discard();
        return false;
    }
    cleanup_ = -1;
    return true;
}

} // namespace Korvel::Cli::Platform
