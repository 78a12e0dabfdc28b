/*
 * Turns the text of a family's environment variable into a choice and applies it to a list of
 * present interfaces. instrumentChoiceFor finds the family from the filter, reads its variable and
 * passes the text to parseInstrumentChoice; the result then goes, with a list the caller supplies,
 * to chosenInterface. Nothing is kept between calls, so the position returned holds only for the
 * list it was computed from.
 */
#include "transport/instrument_choice.h"

#include "protocol/family_profile.h"
#include "transport/discovery.h"
#include "transport/environment.h"

#include <cctype>
#include <limits>

namespace Korvel {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The cast to unsigned char comes first because std::tolower is undefined for negative values
// other than EOF, which a plain char can hold for bytes above 127.
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view kIndexPrefix = "index:";

} // namespace

InstrumentChoice parseInstrumentChoice(std::string_view value) {
    while (!value.empty() && isSpace(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && isSpace(value.back())) {
        value.remove_suffix(1);
    }
    InstrumentChoice choice;
    if (value.empty()) {
        return choice; // set but naming nothing: malformed, never "the first one"
    }
    if (value.size() >= kIndexPrefix.size() &&
        equalsIgnoringCase(value.substr(0, kIndexPrefix.size()), kIndexPrefix)) {
        const std::string_view digits = value.substr(kIndexPrefix.size());
        if (digits.empty()) {
            return choice;
        }
        std::uint64_t n = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return choice;
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so n never wraps round to a small index. With n at
            // 1844674407370955161, a digit of 5 still fits and gives the maximum exactly, while 6
            // saturates. Once at the maximum n stays there, but the loop goes on so that a later
            // non-digit still makes the value malformed.
            n = n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10
                    ? std::numeric_limits<std::uint64_t>::max()
                    : n * 10 + digit;
        }
        choice.kind = InstrumentChoice::Kind::Index;
        choice.index = n;
        return choice;
    }
    choice.kind = InstrumentChoice::Kind::Name;
    choice.name = std::string(value);
    return choice;
}

std::optional<InstrumentChoice> instrumentChoiceFor(const char* vidPidFilter) {
    if (vidPidFilter == nullptr) {
        return std::nullopt;
    }
    const FamilyProfile* family = familyOfFilter(vidPidFilter);
    if (family == nullptr) {
        return std::nullopt;
    }
    const auto value = readEnvironment(family->instrumentVariable);
    if (!value) {
        return std::nullopt;
    }
    return parseInstrumentChoice(*value);
}

std::string_view serialOfInstance(std::string_view instanceId) {
    const std::size_t slash = instanceId.rfind('\\');
    return slash == std::string_view::npos ? instanceId : instanceId.substr(slash + 1);
}

std::int64_t chosenInterface(const std::vector<InterfaceInfo>& interfaces, const char* vidPidFilter,
                             const InstrumentChoice& choice) {
    if (choice.kind == InstrumentChoice::Kind::Malformed) {
        return -1;
    }
    std::int64_t chosen = -1;
    std::uint64_t ordinal = 0; // position among the family's instruments
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const InterfaceInfo& info = interfaces[i];
        if (MatchDeviceInstance(info, vidPidFilter) == 0) {
            continue;
        }
        if (choice.kind == InstrumentChoice::Kind::Index) {
            // The ordinal advances only for interfaces that match the filter: with matches at
            // positions 0 and 2, index 1 returns 2.
            if (ordinal++ == choice.index) {
                return static_cast<std::int64_t>(i);
            }
            continue;
        }
        if (equalsIgnoringCase(info.instanceId, choice.name) ||
            equalsIgnoringCase(serialOfInstance(info.instanceId), choice.name)) {
            // The scan goes on after a first match, since only the whole list can show that the
            // name is unique.
            if (chosen >= 0) {
                return -1; // two instruments carry the name: which one is meant is unknown
            }
            chosen = static_cast<std::int64_t>(i);
        }
    }
    return chosen;
}

} // namespace Korvel
