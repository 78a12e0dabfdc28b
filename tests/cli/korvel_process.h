// Runs the korvel program as a user does, through the shell, and hands back its exit status
// and what it wrote.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Korvel::Testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string shellQuote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        if (c == '\'') {
            q.append("'\\''");
        } else {
            q.push_back(c);
        }
    }
    q.push_back('\'');
    return q;
}

class RemoveFolder : public ::testing::Environment {
public:
    explicit RemoveFolder(fs::path folder) : folder_(std::move(folder)) {}
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

private:
    fs::path folder_;
};

// One folder per test process: ctest runs the tests of a program side by side. Removed when
// the program ends.
inline fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("korvel-cli-test-" + std::to_string(::getpid()));
        fs::create_directories(d);
        ::testing::AddGlobalTestEnvironment(new RemoveFolder(d));
        return d;
    }();
    return dir;
}

struct RunOptions {
    std::string stdoutPath;  // default: a file in scratch(), read back into Result::out
    std::string shellPrefix; // e.g. "ulimit -f 8;"
};

inline Result korvel(const std::vector<std::string>& args, const RunOptions& options = {}) {
    const fs::path out = scratch() / "stdout";
    const fs::path err = scratch() / "stderr";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chains of string "+".
    std::string command = options.shellPrefix;
    command.append(shellQuote(KORVEL_CLI_EXE));
    for (const std::string& a : args) {
        command.append(" ").append(shellQuote(a));
    }
    const std::string stdoutPath = options.stdoutPath.empty() ? out.string() : options.stdoutPath;
    command.append(" >").append(shellQuote(stdoutPath));
    command.append(" 2>").append(shellQuote(err.string())).append(" </dev/null");
    std::error_code ignored;
    fs::remove(out, ignored);
    Result run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = options.stdoutPath.empty() ? readFile(out) : std::string();
    run.err = readFile(err);
    return run;
}

// The simulated bench on its virtual clock, with JSON output.
inline Result sim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--sim", "--virtual-clock", "--json"});
    return korvel(args);
}

// The same in text form.
inline Result simText(std::vector<std::string> args) {
    args.insert(args.begin(), {"--sim", "--virtual-clock"});
    return korvel(args);
}

inline Json parsed(const Result& run) {
    try {
        return Json::parse(run.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON (" << e.what() << "):\n" << run.out << "\nstderr: " << run.err;
        return {};
    }
}

inline std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) {
        text.append(text.empty() ? "" : " ").append(a);
    }
    return text;
}

} // namespace Korvel::Testing
