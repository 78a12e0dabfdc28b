// The tool's system interface (tools/platform.h) on the system the test runs on: UTF-8 names
// with spaces and characters outside any one code page, files moved into place whole, and no
// temporary file left behind, not even by a process that dies while writing.
#include "cli_error.h"
#include "output.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace Korvel::Cli;

int processId() {
#if defined(_WIN32)
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(::getpid());
#endif
}

// A fresh folder whose own name has spaces and characters from three scripts, as UTF-8. A
// death test's child process runs the test again from its start, so a folder it shares with
// the parent is named by the test, not by the process.
class Folder {
public:
    explicit Folder(const std::string& label = std::to_string(processId())) {
        utf8_ = Platform::utf8FromPath(fs::temp_directory_path()) + "/korvel " + label +
                " r\xc3\xa9sultats \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb5\xd0\xbc "
                "\xe6\x97\xa5\xe6\x9c\xac";
        fs::remove_all(path());
        fs::create_directories(path());
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path(), ignored);
    }
    fs::path path() const { return Platform::pathFromUtf8(utf8_); }
    std::string file(const std::string& name) const { return utf8_ + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(path())) {
            found.push_back(Platform::utf8FromPath(entry.path().filename()));
        }
        return found;
    }

private:
    std::string utf8_;
};

std::string contents(const std::string& utf8) {
    std::ifstream in(Platform::pathFromUtf8(utf8), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& utf8, const std::string& text) {
    std::ofstream(Platform::pathFromUtf8(utf8), std::ios::binary) << text;
}

TEST(Platform, Utf8NamesSurviveTheWayToTheSystemAndBack) {
    const std::string names[] = {
        "plain.csv",
        "with spaces.csv",
        "caf\xc3\xa9 \xe2\x80\x93 \xc2\xb5s.csv",      // Latin-1 and beyond it
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb5\xd0\xbc.sr", // Cyrillic
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.vcd",    // CJK
        "\xf0\x9f\x94\x8c plug.csv",                   // outside the BMP: a surrogate pair
    };
    const Folder folder;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Platform::utf8FromPath(Platform::pathFromUtf8(name)), name);
        // The system stores the name the user gave, character for character.
        const std::string file = folder.file(name);
        put(file, "x");
        EXPECT_EQ(contents(file), "x");
        EXPECT_EQ(Platform::utf8FromPath(Platform::pathFromUtf8(file).filename()), name);
    }
    std::vector<std::string> listed = folder.names();
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected(std::begin(names), std::end(names));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST(Platform, AtomicFileReplacesTheTargetWholeAndLeavesNothingElse) {
    const Folder folder;
    const std::string target = folder.file("bus capture \xc3\xa9t\xc3\xa9.csv");
    for (const std::string& text : {std::string("time,scl,sda\n0,3.3,3.3\n"), std::string("2\n")}) {
        writeFileAtomically(target, text);
        EXPECT_EQ(contents(target), text);
        EXPECT_EQ(folder.names(), std::vector<std::string>{"bus capture \xc3\xa9t\xc3\xa9.csv"});
    }
    // A folder is not replaced, and is named as one.
    try {
        writeFileAtomically(Platform::utf8FromPath(folder.path()), "x");
        ADD_FAILURE() << "a folder was written over";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exitStatus(), EXIT_OUTPUT_FAILED);
        EXPECT_EQ(std::string(e.what()),
                  "cannot write " + Platform::utf8FromPath(folder.path()) + ": Is a directory");
    }
    EXPECT_TRUE(fs::is_directory(folder.path()));

    // A link stays a link, and the file it names gets the output, also when it is not there yet.
    for (const bool there : {true, false}) {
        SCOPED_TRACE(there ? "a link to a file" : "a link to a file not there yet");
        const std::string real = folder.file("real.csv"), link = folder.file("link.csv");
        fs::remove(Platform::pathFromUtf8(real));
        fs::remove(Platform::pathFromUtf8(link));
        if (there) {
            put(real, "old");
        }
        std::error_code noLinks;
        fs::create_symlink(Platform::pathFromUtf8(real).filename(), Platform::pathFromUtf8(link),
                           noLinks);
        if (noLinks) {
            break; // Windows gives links to administrators only
        }
        writeFileAtomically(link, "through the link");
        EXPECT_TRUE(fs::is_symlink(Platform::pathFromUtf8(link)));
        EXPECT_EQ(contents(real), "through the link");
    }
}

TEST(Platform, ScratchFilesThatAreNotMovedAreGone) {
    const Folder folder;
    struct Case {
        const char* what;
        std::string name;
        std::string moveTo; // empty: destroyed without a move
        bool moved;
    };
    const Case cases[] = {
        {"destroyed without a move", folder.file(".a.tmp"), "", false},
        {"moved into a folder that is not there", folder.file(".b.tmp"),
         folder.file("missing/b.csv"), false},
        {"moved into place", folder.file(".c.tmp"), folder.file("c.csv"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Platform::ScratchFile file(c.name);
            ASSERT_NE(file.stream(), nullptr) << file.reason();
            ASSERT_GE(std::fputs("partial", file.stream()), 0);
            if (!c.moveTo.empty()) {
                EXPECT_EQ(file.moveTo(c.moveTo), c.moved);
                EXPECT_EQ(file.reason().empty(), c.moved) << file.reason();
            }
        }
        EXPECT_FALSE(fs::exists(Platform::pathFromUtf8(c.name)));
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"c.csv"});

    // A name that is taken is neither opened nor touched.
    const std::string taken = folder.file("c.csv");
    Platform::ScratchFile clash(taken);
    EXPECT_EQ(clash.stream(), nullptr);
    EXPECT_TRUE(clash.nameTaken()) << clash.reason();
    EXPECT_EQ(contents(taken), "partial");
}

TEST(Platform, DevicesAndPipesAreWrittenStraightTo) {
    const Folder folder;
    const std::string regular = folder.file("capture.csv");
    put(regular, "x");
    struct Case {
        std::string path;
        bool deviceOrPipe;
    };
    const Case cases[] = {
        {regular, false},
        {folder.file("missing.csv"), false},
        {Platform::utf8FromPath(folder.path()), false},
#if defined(_WIN32)
        {"NUL", true},
        {"nul", true},
        {"C:\\folder\\CON", true},
        {"\\\\.\\pipe\\korvel", true},
        {"null.csv", false},
        {"CONSOLE", false},
#else
        {"/dev/null", true},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::isDeviceOrPipe(c.path), c.deviceOrPipe) << c.path;
    }

    // A temporary file moved over a pipe would replace it: the bytes must go through it.
    const std::string text = "time,volts\n0,3.291\n";
    std::string received;
#if defined(_WIN32)
    const std::string pipe = "\\\\.\\pipe\\korvel-platform-test-" + std::to_string(processId());
    HANDLE server =
        CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread reader([&] {
        ConnectNamedPipe(server, nullptr);
        char buffer[256];
        DWORD n = 0;
        while (ReadFile(server, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            received.append(buffer, n);
        }
    });
    writeFileAtomically(pipe, text);
    reader.join();
    CloseHandle(server);
    EXPECT_EQ(received, text);
#else
    const std::string fifo = folder.file("capture.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Open for reading first, without waiting for a writer, so that the write does not block.
    const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    writeFileAtomically(fifo, text);
    char buffer[256];
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    ::close(in);
    received.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(received, text);
    struct stat status {};
    ASSERT_EQ(::stat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the pipe was replaced by a file";
#endif
#if defined(_WIN32)
    const std::vector<std::string> left = {"capture.csv"};
#else
    const std::vector<std::string> left = {"capture.csv", "capture.fifo"};
#endif
    std::vector<std::string> names = folder.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, left) << "a temporary file was left";
}

// The process dies while it writes: the file must not outlive it.
#if defined(_WIN32)
const int kDeaths[] = {7};
#else
const int kDeaths[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
#endif

void writeAndDie(const std::string& path, int death) {
    Platform::prepareProcess();
    Platform::ScratchFile file(path);
    if (!file.stream()) {
        std::_Exit(99);
    }
    std::fputs("half a capture", file.stream());
    std::fflush(file.stream());
#if defined(_WIN32)
    // As Task Manager ends it: no handler, no runtime shutdown.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(death));
#else
    ::raise(death);
#endif
    std::_Exit(98);
}

TEST(PlatformDeathTest, ADyingProcessLeavesNoTemporaryFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Folder folder("death test");
    for (const int death : kDeaths) {
        SCOPED_TRACE(death);
        const std::string path = folder.file(".capture.csv." + std::to_string(death) + ".tmp");
#if defined(_WIN32)
        EXPECT_EXIT(writeAndDie(path, death), testing::ExitedWithCode(death), "");
#else
        EXPECT_EXIT(writeAndDie(path, death), testing::KilledBySignal(death), "");
#endif
        EXPECT_FALSE(fs::exists(Platform::pathFromUtf8(path)));
    }
    EXPECT_TRUE(folder.names().empty());
}

} // namespace
