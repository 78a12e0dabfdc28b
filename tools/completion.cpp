// korvel completion: a bash completion script written from the command tree itself, so that
// it offers exactly the commands and options the tool has, and the signal names of the
// family given on the line.
#include "cli_context.h"
#include "cli_error.h"
#include "command_line.h"
#include "family.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <set>

namespace Korvel::Cli {
namespace {

// The script's _korvel_has splits such a list again at the spaces, so no item may contain one.
std::string words(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& w : list) {
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

// Must give the same spelling as the script's own path variable, which joins command words with
// one space: {"completion", "bash"} becomes "completion bash", and no words give the empty string.
std::string joined(const std::vector<std::string>& path) {
    return words(path);
}

// The option spellings of a command and of every command above it (global options may
// follow any command), split by whether they take a value.
void optionsOf(const CLI::App& command, std::vector<std::string>& flags,
               std::vector<std::string>& valued) {
    // The walk goes from the command upwards, so a spelling that occurs at several levels is filed
    // by the innermost one.
    std::set<std::string> seen; // every command has its own --help
    for (const CLI::App* c = &command; c != nullptr; c = c->get_parent()) {
        for (const CLI::Option* o : c->get_options()) {
            if (o->get_positional()) {
                continue;
            }
            // An option whose value may be left out counts as a flag. The split matters to the
            // script, which skips the word after a valued option; filed wrongly, that word would
            // be taken for a command or a positional.
            auto& into = o->get_items_expected_min() > 0 ? valued : flags;
            for (const std::string& n : o->get_lnames()) {
                if (seen.insert("--" + n).second) {
                    into.push_back("--" + n);
                }
            }
            for (const std::string& n : o->get_snames()) {
                if (seen.insert("-" + n).second) {
                    into.push_back("-" + n);
                }
            }
        }
    }
}

// Some path options are plain strings with no file type, such as --csv of watch, so they are
// recognised by their long names.
bool namesFile(const CLI::Option& o) {
    if (o.get_type_name() == "FILE") {
        return true;
    }
    for (const std::string& n : o.get_lnames()) {
        if (n == "out" || n == "plot" || n == "csv") {
            return true;
        }
    }
    return o.get_positional() && o.get_name() == "FILE";
}

// What the first positional of a command takes, by its name in the command table.
std::string firstPositionalKind(const CLI::App& command) {
    // The words returned here are the labels of the last case in the bash script and must change
    // together with them. "none" has no branch there, so nothing is offered. SIGNAL is split by
    // command name because mode takes its names from a different list.
    const auto positionals =
        command.get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (positionals.empty()) {
        return "none";
    }
    const CLI::Option& first = *positionals.front();
    if (namesFile(first)) {
        return "file";
    }
    if (first.get_name() == "SIGNAL") {
        return command.get_name() == "mode" ? "mode-signal" : "signal";
    }
    if (first.get_name() == "LINE") {
        return "line";
    }
    return "none";
}

// Builds the branches of a bash case on the family, which may be typed as either its option
// spelling or its name. The last branch catches an empty or unknown family and offers the signals
// of all families, sorted and without repeats thanks to the set.
std::string familySignals(bool modes) {
    std::string cases;
    std::set<std::string> all;
    for (const FamilyInfo& f : families()) {
        std::vector<std::string> names;
        for (const SignalName& s : modes ? f.modeSignals : f.pinSignals) {
            names.emplace_back(s.name);
            all.insert(std::string(s.name));
        }
        cases += fmt::format("        {}|{}) echo '{}' ;;\n", f.option, f.name, words(names));
    }
    cases += fmt::format("        *) echo '{}' ;;\n",
                         words(std::vector<std::string>(all.begin(), all.end())));
    return cases;
}

std::string bashScript(const CLI::App& app) {
    // Each string collects one case branch per command, all keyed by the command's path; they
    // become the bodies of the script's lookup functions.
    std::string subcommands, flags, valued, files, positional;
    auto addCommand = [&](const std::vector<std::string>& path, const CLI::App& command) {
        std::vector<std::string> subs;
        // Called without a filter, CLI11 returns only the subcommands parsed in this run; a filter
        // that accepts everything gives the whole list.
        for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
            subs.push_back(sub->get_name());
        }
        std::vector<std::string> f, v, fileOptions;
        optionsOf(command, f, v);
        // Gathered up through the parents, as in optionsOf, since global options may follow any
        // command. Repeats are not removed: the script only searches this list and never offers
        // it.
        for (const CLI::App* c = &command; c != nullptr; c = c->get_parent()) {
            for (const CLI::Option* o : c->get_options()) {
                if (!o->get_positional() && namesFile(*o)) {
                    for (const std::string& n : o->get_lnames()) {
                        fileOptions.push_back("--" + n);
                    }
                    for (const std::string& n : o->get_snames()) {
                        fileOptions.push_back("-" + n);
                    }
                }
            }
        }
        const std::string key = joined(path);
        subcommands += fmt::format("        '{}') echo '{}' ;;\n", key, words(subs));
        flags += fmt::format("        '{}') echo '{}' ;;\n", key, words(f));
        valued += fmt::format("        '{}') echo '{}' ;;\n", key, words(v));
        files += fmt::format("        '{}') echo '{}' ;;\n", key, words(fileOptions));
        positional +=
            fmt::format("        '{}') echo '{}' ;;\n", key, firstPositionalKind(command));
    };
    // The root gets the empty key, which is the script's path before any command has been typed.
    addCommand({}, app);
    forEachCommand(app, addCommand);
    std::vector<std::string> familyNames;
    for (const FamilyInfo& f : families()) {
        familyNames.emplace_back(f.option);
    }

    // Literal braces are doubled because fmt reads the text, and the plain pairs are filled in the
    // order of the arguments at the end. The script first walks the finished words to find path,
    // family and positionals: in "korvel watch -i 2 --" the path is "watch" and 2 is skipped as
    // the value of -i, so the options of watch are offered. File options are tested before valued
    // ones, since they take values too and the valued test returns with no suggestions.
    return fmt::format(
        R"BASH(# bash completion for korvel; written by "korvel completion bash" from its command table.

_korvel_subcommands() {{
    case "$1" in
{}    esac
}}
_korvel_flags() {{
    case "$1" in
{}    esac
}}
_korvel_valued() {{
    case "$1" in
{}    esac
}}
_korvel_file_options() {{
    case "$1" in
{}    esac
}}
_korvel_first_positional() {{
    case "$1" in
{}    esac
}}
_korvel_signals() {{
    case "$1" in
{}    esac
}}
_korvel_mode_signals() {{
    case "$1" in
{}    esac
}}

_korvel_has() {{
    local word=$1 w
    shift
    for w in $*; do
        [ "$w" = "$word" ] && return 0
    done
    return 1
}}

_korvel() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}}
    local prev=${{COMP_WORDS[COMP_CWORD - 1]}}
    local path="" family="" positionals=0 i w
    # The command named so far: words that are commands, past options and their values.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${{COMP_WORDS[i]}}
        case "$w" in
        --family=*) family=${{w#--family=}}; continue ;;
        --*=*) continue ;;
        esac
        if _korvel_has "$w" "$(_korvel_valued "$path")"; then
            [ "$w" = "--family" ] || [ "$w" = "-f" ] && family=${{COMP_WORDS[i + 1]}}
            ((i++))
            continue
        fi
        case "$w" in
        -*) continue ;;
        esac
        if [ "$positionals" -eq 0 ] && _korvel_has "$w" "$(_korvel_subcommands "$path")"; then
            path=${{path:+$path }}$w
        else
            positionals=$((positionals + 1))
        fi
    done
    COMPREPLY=()
    if [ "$prev" = "--family" ] || [ "$prev" = "-f" ]; then
        COMPREPLY=($(compgen -W '{}' -- "$cur"))
        return
    fi
    if _korvel_has "$prev" "$(_korvel_file_options "$path")"; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    if _korvel_has "$prev" "$(_korvel_valued "$path")"; then
        return
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$(_korvel_flags "$path") $(_korvel_valued "$path")" -- "$cur"))
        return
    fi
    local subcommands=$(_korvel_subcommands "$path")
    if [ -n "$subcommands" ] && [ "$positionals" -eq 0 ]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
        return
    fi
    [ "$positionals" -eq 0 ] || return
    case "$(_korvel_first_positional "$path")" in
    file) COMPREPLY=($(compgen -f -- "$cur")) ;;
    signal) COMPREPLY=($(compgen -W "$(_korvel_signals "$family")" -- "$cur")) ;;
    mode-signal) COMPREPLY=($(compgen -W "$(_korvel_mode_signals "$family")" -- "$cur")) ;;
    line) COMPREPLY=($(compgen -W 'SCL SDA' -- "$cur")) ;;
    esac
}}
complete -F _korvel korvel
)BASH",
        subcommands, flags, valued, files, positional, familySignals(false), familySignals(true),
        words(familyNames));
}

// Only commands that can be completed no further: "completion" has subcommands of its own and is
// left out, while "completion bash" is listed.
std::vector<std::string> leafCommands(const CLI::App& app) {
    std::vector<std::string> leaves;
    forEachCommand(app, [&](const std::vector<std::string>& path, const CLI::App& command) {
        if (command.get_subcommands([](const CLI::App*) { return true; }).empty()) {
            leaves.push_back(joined(path));
        }
    });
    return leaves;
}

} // namespace

void addCompletionCommand(CLI::App& app, Context& c) {
    auto* completion = app.add_subcommand(
        "completion", "Shell completion: 'korvel completion bash' prints the bash script");
    // One subcommand is required, so a bare "korvel completion" is a usage error.
    completion->require_subcommand(1);
    completion
        ->add_subcommand("bash", "The bash completion script (source it, or install it as "
                                 "bash-completion/completions/korvel)")
        ->callback([&c, &app] {
            // Built when the callback runs, not at registration, so commands added to the app
            // after this one are included. The app and the context are captured by reference and
            // must still exist then.
            const std::string script = bashScript(app);
            c.emit(Json{{"shell", "bash"}, {"script", script}}, script);
        });
    completion->add_subcommand("commands", "Every command the tool has, one per line")
        ->callback([&c, &app] {
            const auto leaves = leafCommands(app);
            std::string text;
            for (const std::string& l : leaves) {
                text += l + "\n";
            }
            c.emit(Json{{"commands", leaves}}, text);
        });
}

} // namespace Korvel::Cli
