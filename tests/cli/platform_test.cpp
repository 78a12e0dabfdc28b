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

#if defined(_WIN32)
#include <windows.h>
#else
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
