/*
 * Checks typed arguments against the CLI11 command tree to produce messages that name the command,
 * its usage and a likely spelling. scanCommandLine walks the arguments once, descending into
 * subcommands as it meets them, and records the command reached, the options seen and the first
 * problem. parseFailureMessage runs that scan after CLI11 has failed and falls back on CLI11's own
 * error when the scan finds nothing. The spelling helpers rest on editDistance and also serve
 * callers outside the scan, while forEachCommand visits the whole tree without any arguments.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace Korvel::Cli {
namespace {

char folded(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The size test must come first, as std::equal reads as many characters of text as prefix has.
bool startsWithFolded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return folded(a) == folded(b); });
}

// Without a filter CLI11 returns only the subcommands that were parsed; a filter that accepts
// everything yields all that are defined, so the scan does not depend on how far parsing got.
std::vector<const CLI::App*> subcommandsOf(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

std::vector<std::string> subcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : subcommandsOf(app)) {
        names.push_back(sub->get_name());
    }
    return names;
}

const CLI::App* findSubcommand(const CLI::App& app, std::string_view name) {
    for (const CLI::App* sub : subcommandsOf(app)) {
        if (sub->get_name() == name) {
            return sub;
        }
    }
    return nullptr;
}

// Options reach down: the tool's global options may follow any command.
const CLI::Option* findOption(const CLI::App* command, std::string_view name, bool isLong) {
    // The search starts at the command itself, so its own option hides one of the same name
    // further up.
    for (; command != nullptr; command = command->get_parent()) {
        for (const CLI::Option* option : command->get_options()) {
            const auto& names = isLong ? option->get_lnames() : option->get_snames();
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                return option;
            }
        }
    }
    return nullptr;
}

// The names carry their dashes because they are compared with the option as it was typed. Parents
// are included to match what findOption accepts.
std::vector<std::string> optionNames(const CLI::App* command) {
    std::vector<std::string> names;
    for (; command != nullptr; command = command->get_parent()) {
        for (const CLI::Option* option : command->get_options()) {
            for (const std::string& n : option->get_lnames()) {
                names.push_back("--" + n);
            }
        }
    }
    return names;
}

// A flag expects no items. An option whose value may be left out also has a minimum of 0, so the
// scan does not take the next word for it.
bool takesValue(const CLI::Option& option) {
    return option.get_items_expected_min() > 0;
}

std::vector<const CLI::Option*> positionalsOf(const CLI::App& command) {
    return command.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

// A required positional appears as ADDR, an optional one as [ADDR], and one that takes several
// items gets "..." after its name.
std::string usage(const CLI::App& command) {
    std::string text = commandPath(command);
    for (const CLI::Option* p : positionalsOf(command)) {
        const std::string name = p->get_name();
        const bool many = p->get_items_expected_max() > 1;
        text += p->get_required() ? fmt::format(" {}{}", name, many ? "..." : "")
                                  : fmt::format(" [{}{}]", name, many ? "..." : "");
    }
    return text + " [options]";
}

std::string listOf(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out;
}

std::string needsCommand(const CLI::App& command) {
    return fmt::format("'{}' needs a command: {}", commandPath(command),
                       listOf(subcommandNames(command)));
}

// Lets "-5" and "-.5" pass as values where "-x" is an option. A lone "-" is neither.
bool looksLikeNumber(std::string_view token) {
    return token.size() > 1 && token[0] == '-' &&
           (std::isdigit(static_cast<unsigned char>(token[1])) || token[1] == '.');
}

} // namespace

std::size_t editDistance(std::string_view a, std::string_view b) {
    // Optimal string alignment: insertions, deletions, substitutions and swaps of neighbours.
    const std::size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 stand for an empty string, where the distance is simply the other length.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Counts two swapped neighbours as one step. For "sacn" and "scan", "ac" against "ca"
            // at i = j = 3 takes d[1][1] + 1 = 1, where two substitutions would cost 2. The bounds
            // keep the i - 2 and j - 2 accesses inside the table and the strings.
            if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
                folded(a[i - 2]) == folded(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// A word that begins exactly one candidate picks it, however much is left to type. With several
// such candidates, or none, all candidates compete by edit distance. An empty result means there
// is no suggestion.
std::string nearestWord(std::string_view word, std::span<const std::string> candidates) {
    if (word.empty()) {
        return {};
    }
    std::vector<std::string> prefixed;
    for (const std::string& c : candidates) {
        if (startsWithFolded(c, word)) {
            prefixed.push_back(c);
        }
    }
    if (prefixed.size() == 1) {
        return prefixed.front();
    }
    // Near enough to be a typo: one step in a short word, two in a longer one, and never
    // more than a third of the word.
    const std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(2, word.size() / 3));
    // Words of up to 5 characters get a limit of 1 and longer ones 2: 5 / 3 gives 1 and 6 / 3
    // gives 2. The lower bound of 1 still lets a word of one or two characters match.
    std::string best;
    std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
    bool tie = false;
    for (const std::string& c : candidates) {
        const std::size_t distance = editDistance(word, c);
        if (distance < bestDistance) {
            best = c;
            bestDistance = distance;
            // A closer candidate cancels a tie among worse ones. A tie that lasts to the end
            // yields nothing, because either candidate could be meant.
            tie = false;
        } else if (distance == bestDistance) {
            tie = true;
        }
    }
    return bestDistance <= limit && !tie ? best : std::string();
}

// The result starts with a space or is empty, so callers append it directly to a finished message.
std::string didYouMean(std::string_view word, std::span<const std::string> candidates) {
    const std::string nearest = nearestWord(word, candidates);
    return nearest.empty() ? std::string() : fmt::format(" (did you mean {}?)", nearest);
}

// Names are collected from the command up to the root and then joined in reverse, which puts the
// program's name first.
std::string commandPath(const CLI::App& command) {
    std::vector<std::string> words;
    for (const CLI::App* c = &command; c != nullptr; c = c->get_parent()) {
        words.push_back(c->get_name());
    }
    std::string path;
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        path += (path.empty() ? "" : " ") + *it;
    }
    return path;
}

// Matches the name exactly and without dashes, in the form scanCommandLine stores it.
bool CommandLineScan::has(std::string_view longName) const {
    return std::find(options.begin(), options.end(), longName) != options.end();
}

// args must hold the words in typed order without the program name, since the first element is
// already scanned as an argument. The scan goes on after a problem, so command and options also
// cover what follows it.
CommandLineScan scanCommandLine(const CLI::App& app, const std::vector<std::string>& args) {
    CommandLineScan scan;
    scan.command = &app;
    // Keeps the first problem only, as later ones are often a consequence of it.
    auto report = [&scan](std::string message) {
        if (!scan.problem) {
            scan.problem = std::move(message);
        }
    };
    std::size_t positionals = 0;
    bool onlyPositionals = false;
    std::vector<const CLI::Option*> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        const CLI::App& command = *scan.command;
        const bool option =
            !onlyPositionals && token.size() > 1 && token[0] == '-' && !looksLikeNumber(token);
        // Only the first "--" is a separator. After it each word counts as a positional, even one
        // that starts with a dash or names a subcommand.
        if (!onlyPositionals && token == "--") {
            onlyPositionals = true;
            continue;
        }
        if (option) {
            const bool isLong = token.rfind("--", 0) == 0;
            const std::size_t equals = token.find('=');
            // For "--max=5" the equals sign is at index 5, so 3 characters from index 2 give
            // "max". A short option is its one letter, and anything after that is treated as an
            // attached value.
            const std::string name =
                isLong
                    ? token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2)
                    : token.substr(1, 1);
            const CLI::Option* found = findOption(&command, name, isLong);
            if (!found) {
                const std::string shown = isLong ? "--" + name : "-" + name;
                report(fmt::format("unknown option '{}' for '{}'{}", shown, commandPath(command),
                                   didYouMean(shown, optionNames(&command))));
                continue;
            }
            // All long names of the option are stored, so has() finds it whichever spelling was
            // typed, including the short one.
            for (const std::string& n : found->get_lnames()) {
                scan.options.push_back(n);
            }
            // Repeating is refused only for options that take a single value; flags and options
            // with several items may recur.
            const bool once = takesValue(*found) && found->get_items_expected_max() == 1;
            if (once && std::find(given.begin(), given.end(), found) != given.end()) {
                report(fmt::format("option '{}' is given twice",
                                   found->get_lnames().empty()
                                       ? "-" + found->get_snames().front()
                                       : "--" + found->get_lnames().front()));
            }
            given.push_back(found);
            const bool attached = isLong ? equals != std::string::npos : token.size() > 2;
            // Catches "--max=", where the equals sign is the last character and the attached value
            // is therefore empty.
            if (takesValue(*found) && isLong && attached && equals + 1 == token.size()) {
                report(fmt::format("option '{}' needs a value (see '{} --help')",
                                   token.substr(0, equals), commandPath(command)));
            }
            if (takesValue(*found) && !attached) {
                // The value is missing at the end of the line or when the next word looks like an
                // option. A negative number or a lone "-" is accepted as the value.
                const bool missing =
                    i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                             !looksLikeNumber(args[i + 1]));
                if (missing) {
                    report(fmt::format("option '{}' needs a value (see '{} --help')", token,
                                       commandPath(command)));
                } else {
                    // Steps over the value, which would otherwise be looked up as a subcommand or
                    // counted as a positional.
                    ++i;
                    // A value of several items (BYTE...) takes what follows up to an option.
                    while (found->get_items_expected_max() > 1 && i + 1 < args.size() &&
                           !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
                        ++i;
                    }
                }
            }
            continue;
        }
        if (!onlyPositionals) {
            // A subcommand's name takes precedence over a positional. The count restarts because
            // each command has its own positionals.
            if (const CLI::App* sub = findSubcommand(command, token)) {
                scan.command = sub;
                positionals = 0;
                continue;
            }
        }
        const auto slots = positionalsOf(command);
        // A command with subcommands and no positionals can only have been given a wrong
        // subcommand name. Without a near match the message lists the valid ones.
        if (slots.empty() && !subcommandsOf(command).empty() && !onlyPositionals) {
            const auto names = subcommandNames(command);
            const std::string hint = didYouMean(token, names);
            report(fmt::format("unknown command '{}' for '{}'{}", token, commandPath(command),
                               hint.empty() ? "; commands: " + listOf(names) : hint));
            continue;
        }
        // The limit is the sum of what all positionals accept. With one that takes a single item,
        // the second word is the first to be reported. A negative maximum counts as 0, as the cast
        // would turn it into a huge number.
        std::size_t capacity = 0;
        for (const CLI::Option* slot : slots) {
            capacity += static_cast<std::size_t>(std::max(slot->get_items_expected_max(), 0));
        }
        if (++positionals > capacity) {
            report(fmt::format("unexpected argument '{}' for '{}' (usage: {})", token,
                               commandPath(command), usage(command)));
        }
    }
    // Checked last and only if nothing else went wrong, so a mistyped subcommand is reported as
    // such and not as a missing one.
    if (!scan.problem && scan.command->get_require_subcommand_min() > 0) {
        scan.problem = needsCommand(*scan.command);
    }
    return scan;
}

// A problem found by the scan comes before CLI11's text because it names the command and can
// suggest a spelling. The error's own name and text matter only when the scan finds none.
std::string parseFailureMessage(const CLI::App& app, const std::vector<std::string>& args,
                                const CLI::Error& error) {
    const CommandLineScan scan = scanCommandLine(app, args);
    if (scan.problem) {
        return *scan.problem;
    }
    const CLI::App& command = *scan.command;
    const std::string name = error.get_name();
    if (name == "RequiredError" && !subcommandsOf(command).empty() &&
        command.get_require_subcommand_min() > 0) {
        return needsCommand(command);
    }
    if (name == "RequiredError") {
        // CLI11 says "ADDR is required"; name the command and its usage beside it.
        std::string what = error.what();
        const std::string suffix = " is required";
        // The length test keeps the subtraction from wrapping on a short message. Text with a
        // different ending is used whole.
        if (what.size() > suffix.size() &&
            what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0) {
            what = what.substr(0, what.size() - suffix.size());
        }
        return fmt::format("missing {} for '{}' (usage: {})", what, commandPath(command),
                           usage(command));
    }
    return fmt::format("{} (see '{} --help')", error.what(), commandPath(command));
}

// Visits each command before its subcommands, and not app itself, so words never includes the
// program's name.
void forEachCommand(const CLI::App& app,
                    const std::function<void(const std::vector<std::string>& words,
                                             const CLI::App& command)>& visit) {
    // A std::function, because the lambda has to call itself by name.
    std::function<void(const CLI::App&, std::vector<std::string>&)> walk =
        [&](const CLI::App& command, std::vector<std::string>& words) {
            for (const CLI::App* sub : subcommandsOf(command)) {
                // One vector is shared by the whole walk, and each push is undone after the
                // subtree. A visitor that wants to keep the words must copy them.
                words.push_back(sub->get_name());
                visit(words, *sub);
                walk(*sub, words);
                words.pop_back();
            }
        };
    std::vector<std::string> words;
    walk(app, words);
}

} // namespace Korvel::Cli
