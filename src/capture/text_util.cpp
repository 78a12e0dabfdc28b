/*
 * Cuts fields out of text, formats byte counts for messages and finds where UTF-8 characters end.
 * The functions share no state. trim and unquote return views into their argument, which must
 * outlive them, while lower and byteSize return strings of their own. utf8Cut walks through text
 * by the lengths that utf8SequenceLength reports.
 */
#include "capture/text_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Korvel::Capture {

namespace {

// The white space of the C locale, which the readers use whatever the host's locale: a
// comparison, not a library call per character of every field.
constexpr bool isAsciiSpace(char c) {
    // The range from '\t' to '\r' is the codes 9 to 13.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isAsciiSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view unquote(std::string_view s) {
    s = trim(s);
    // A lone quote is left as it is, and only one pair is taken off.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        s = trim(s.substr(1, s.size() - 2));
    }
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string byteSize(std::uint64_t bytes) {
    const auto b = static_cast<double>(bytes);
    char text[40];
    if (bytes < (1U << 20)) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < (1U << 30)) {
        std::snprintf(text, sizeof text, "%.1f MiB", b / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%.1f GiB", b / (1 << 30));
    }
    return text;
}

std::size_t utf8SequenceLength(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned low = 0x80;  // the range of the second byte, narrowed against overlong forms,
    unsigned high = 0xBF; // surrogates and code points above U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so that a sequence cut short is not read past its end.
    if (s.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

std::size_t utf8Cut(std::string_view s, std::size_t max) {
    std::size_t at = 0;
    while (at < s.size()) {
        // An invalid byte counts as 1, which keeps the loop moving. With "a" and a two-byte
        // character and `max` 2, the cut is at 1, because 1 + 2 is too much.
        const std::size_t n = std::max<std::size_t>(utf8SequenceLength(s.substr(at)), 1);
        if (at + n > max) {
            break;
        }
        at += n;
    }
    return at;
}

} // namespace Korvel::Capture
