/*
 * Assigns channels to roles in three passes over all roles: the caller's requests, then names that
 * match a role's usual form, then guesses in a given order. Each pass fills only picks that are
 * still open, and the later two skip channels already held. A request that cannot be met throws a
 * CaptureError that lists the names there are.
 */
#include "capture/channel_choice.h"
#include "capture/input.h"
#include "capture/text_util.h"

#include <algorithm>
#include <cctype>

namespace Korvel::Capture {

// `line` must be given in lower case, since only the words of `name` are lowered. "I2C_SCL0" gives
// the words "i2c" and "scl0"; the second starts with "scl" and leaves "0", so it matches, while
// "sclk" leaves "k" and does not.
bool isNameFormOf(std::string_view name, std::string_view line) {
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    std::size_t at = 0;
    while (at < name.size()) {
        while (at < name.size() && !alnum(name[at])) {
            ++at;
        }
        const std::size_t begin = at;
        while (at < name.size() && alnum(name[at])) {
            ++at;
        }
        const std::string word = lower(name.substr(begin, at - begin));
        // The size test comes first so that the iterator offset stays within the word; it also
        // drops the empty word left by trailing separators. For a bare "scl" the rest is empty and
        // all_of is true.
        if (word.size() >= line.size() && word.compare(0, line.size(), line) == 0 &&
            std::all_of(word.begin() + static_cast<std::ptrdiff_t>(line.size()), word.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
            return true;
        }
    }
    return false;
}

bool sclNameForm(std::string_view name) {
    return isNameFormOf(name, "scl");
}

bool sdaNameForm(std::string_view name) {
    return isNameFormOf(name, "sda");
}

std::string nameList(const std::vector<std::string>& names) {
    // Keeps messages short for files with many channels: of 20 names, 16 are listed, followed by
    // "(4 more)".
    constexpr std::size_t kShown = 16;
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
        list +=
            (i > 0 ? ", " : "") + (names[i].empty() ? std::string("(unnamed)") : shown(names[i]));
    }
    if (names.size() > kShown) {
        list += ", ... (" + std::to_string(names.size() - kShown) + " more)";
    }
    return list.empty() ? "none" : list;
}

std::vector<ChannelPick> chooseChannels(std::span<const ChannelRole> roles,
                                        const std::vector<std::string>& names,
                                        std::span<const int> guessOrder,
                                        const ChannelWords& words) {
    std::vector<ChannelPick> picks(roles.size());
    // Open picks hold index -1, which matches no position in `names`, so they block nothing.
    const auto taken = [&](int index) {
        return std::any_of(picks.begin(), picks.end(),
                           [&](const ChannelPick& p) { return p.index == index; });
    };
    const std::string available =
        std::string(words.where) +
        (names.empty() ? "; none is named"
                       : "; there are " + std::to_string(names.size()) + ": " + nameList(names));
    // What the caller asked for comes first and may be anything that exists, also a channel
    // that another role asked for too.
    for (std::size_t r = 0; r < roles.size(); ++r) {
        const Channel& choice = *roles[r].choice;
        if (!choice.name.empty()) {
            const std::string wanted = lower(choice.name);
            // Of several names that differ only in case, or not at all, the first one wins.
            const auto it = std::find_if(names.begin(), names.end(),
                                         [&](const std::string& n) { return lower(n) == wanted; });
            if (it == names.end()) {
                throw CaptureError(std::string("no ") + words.noun + " named " +
                                   shown(choice.name) + " for " + roles[r].label + available);
            }
            picks[r] = {static_cast<int>(it - names.begin()), ChoiceReason::ByName};
        } else if (choice.index >= 0) {
            // Without this check an index may lie beyond the names, and the caller has to compare
            // it with the data, as the CSV reader does with its field count.
            if (words.indexWithinNames && static_cast<std::size_t>(choice.index) >= names.size()) {
                throw CaptureError(std::string(words.noun) + " " + std::to_string(choice.index) +
                                   " for " + roles[r].label + " does not exist" + available);
            }
            picks[r] = {choice.index, ChoiceReason::ByIndex};
        }
    }
    // Runs after all requests are placed. With names SCL and SDA and index 0 requested for SDA,
    // the SCL role finds 0 taken and no other match, and is left to the guess, which can give it
    // 1.
    for (std::size_t r = 0; r < roles.size(); ++r) {
        if (picks[r].reason != ChoiceReason::None) {
            continue;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const int index = static_cast<int>(i);
            if (!taken(index) && roles[r].nameForm(names[i])) {
                picks[r] = {index, ChoiceReason::NameForm};
                break;
            }
        }
    }
    // Guessing waits until every role has tried the names, so a guess cannot take a channel that a
    // later role would match. With columns SCL, SDA and x, a time role gets 2, not 0.
    for (std::size_t r = 0; r < roles.size(); ++r) {
        if (picks[r].reason != ChoiceReason::None) {
            continue;
        }
        for (const int index : guessOrder) {
            if (!taken(index)) {
                picks[r] = {index, ChoiceReason::Guessed};
                break;
            }
        }
    }
    return picks;
}

} // namespace Korvel::Capture
