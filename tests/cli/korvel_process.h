// The korvel program run as a user runs it: its exit status, standard output and standard
// error, and for the memory test the peak of its resident memory.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Korvel::Testing {

namespace fs = std::filesystem;

struct ProcessRun {
    int status = -1;
    std::string out;
    std::string err;
    std::size_t peakKiB = 0;   // VmHWM from /proc/PID/status, read while it ran
    std::size_t maxRssKiB = 0; // ru_maxrss from wait4
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One folder per test process: ctest runs the tests of this program side by side.
inline fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("korvel-decode-test-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

inline std::size_t highWaterKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
        }
    }
    return 0;
}

// Runs korvel with `args`, standard output and error into files; polls the process's peak
// resident memory while it runs.
inline ProcessRun korvel(const std::vector<std::string>& args) {
    const fs::path out = scratch() / "stdout";
    const fs::path err = scratch() / "stderr";
    std::vector<std::string> argv = {KORVEL_CLI_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    ProcessRun run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::dup2(in, 0);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const std::size_t seen = highWaterKiB(pid);
        run.peakKiB = std::max(run.peakKiB, seen);
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxRssKiB = static_cast<std::size_t>(usage.ru_maxrss);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

inline nlohmann::json parsed(const ProcessRun& run) {
    try {
        return nlohmann::json::parse(run.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON (" << e.what() << "):\n"
                      << run.out.substr(0, 2000) << "\nstderr: " << run.err;
        return {};
    }
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace Korvel::Testing
