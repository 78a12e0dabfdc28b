// How every reader chooses its channels: what the caller asked for first (by name or index),
// then a channel whose name is a usual form of the line's name, then a guess by position.
// Each choice says which of these it was, so that a tool can tell its user.
#pragma once

#include "capture/capture.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel::Capture {

// Whether `name` is a usual way of naming the line `line` ("scl" or "sda"): a word of the
// name, split at anything but letters and digits, is the line's name, alone or followed by
// digits. SCL, I2C_SCL, PB6/SCL, scl0, "Channel 1 (SDA)" and SDA_1 are; SCLK and DSCL are not.
bool isNameFormOf(std::string_view name, std::string_view line);

struct ChannelRole {
    const Channel* choice; // the caller's
    const char* label;     // "SCL", in messages
    bool (*nameForm)(std::string_view name);
};

// How the messages call the channels and the file: "channel", " in the sigrok session file".
struct ChannelWords {
    const char* noun;
    const char* where;
    // An index beyond `names` is refused (false for a CSV, whose header may be shorter
    // than its rows or missing).
    bool indexWithinNames;
};

// One pick per role, in the order of `roles`. A guess takes the first entry of `guessOrder`
// that no other role holds; a role that nothing fits keeps index -1.
std::vector<ChannelPick> chooseChannels(std::span<const ChannelRole> roles,
                                        const std::vector<std::string>& names,
                                        std::span<const int> guessOrder, const ChannelWords& words);

// "SCL, SDA, D2, ... (13 more)", names shown safely.
std::string nameList(const std::vector<std::string>& names);

bool sclNameForm(std::string_view name);
bool sdaNameForm(std::string_view name);

} // namespace Korvel::Capture
