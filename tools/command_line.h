// Reading a command line the way the user meant it: which command it names, whether it asks
// for the version, and, when CLI11 refuses it, one message that says what is wrong in the
// user's terms (the unknown word and the nearest command or option, the missing value).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Error;
} // namespace CLI

namespace Korvel::Cli {

// Edit distance with adjacent transpositions, case ignored: "pnig" is one step from "ping".
std::size_t editDistance(std::string_view a, std::string_view b);
// The candidate nearest to `word`: a unique one it begins, or one within a small edit
// distance of it; empty when nothing is near enough to be a likely typo.
std::string nearestWord(std::string_view word, std::span<const std::string> candidates);
// " (did you mean X?)" for the nearest candidate, or empty.
std::string didYouMean(std::string_view word, std::span<const std::string> candidates);

struct CommandLineScan {
    const CLI::App* command = nullptr; // the deepest command named
    std::vector<std::string> options;  // the long names of the options given ("json")
    std::optional<std::string> problem;

    bool has(std::string_view longName) const;
};

// Walks the arguments (without the program name) through the command tree: options of a
// command and of every command above it, their values, subcommands and positionals. Does not
// run anything.
CommandLineScan scanCommandLine(const CLI::App& app, const std::vector<std::string>& args);

// "korvel i2c read"
std::string commandPath(const CLI::App& command);

// The one-line message for a command line that CLI11 refused.
std::string parseFailureMessage(const CLI::App& app, const std::vector<std::string>& args,
                                const CLI::Error& error);

// Calls `visit` for every command below `app` with its words ("i2c", "read"), parents first.
void forEachCommand(const CLI::App& app,
                    const std::function<void(const std::vector<std::string>& words,
                                             const CLI::App& command)>& visit);

} // namespace Korvel::Cli
