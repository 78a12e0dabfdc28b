#include "capture/capture.h"
#include "capture/text_util.h"

#include <cctype>
#include <charconv>
#include <map>

namespace Korvel::Capture {

namespace {

struct Wire {
    std::string id;
    std::string name;
};

double timescaleSeconds(std::string_view text) {
    std::string compact;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact.push_back(c);
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(compact.data(), compact.data() + compact.size(), value);
    if (ec != std::errc() || !(value > 0)) {
        throw CaptureError("the VCD has an unreadable $timescale: " + compact);
    }
    const std::string unit(end, static_cast<std::size_t>(compact.data() + compact.size() - end));
    static const std::map<std::string, double> kUnits = {
        {"s", 1.0}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"ps", 1e-12}, {"fs", 1e-15}};
    const auto it = kUnits.find(unit);
    if (it == kUnits.end()) {
        throw CaptureError("the VCD has an unreadable $timescale: " + compact);
    }
    return value * it->second;
}

} // namespace

Capture parseVcd(std::string_view text, const ReadOptions& options) {
    Capture capture;
    capture.kind = CaptureKind::Changes;
    capture.format = "vcd";
    capture.tickSeconds = 1e-9;
    std::vector<Wire> wires;
    std::size_t pos = 0;
    std::size_t line = 1;
    const auto next = [&]() -> std::string_view {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
            if (text[pos] == '\n') {
                ++line;
            }
            ++pos;
        }
        const std::size_t begin = pos;
        while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        return text.substr(begin, pos - begin);
    };
    const auto skipToEnd = [&]() {
        std::string_view t;
        do {
            t = next();
        } while (!t.empty() && t != "$end");
    };

    // Header: declarations up to $enddefinitions.
    while (true) {
        const std::string_view token = next();
        if (token.empty()) {
            throw CaptureError("the VCD ends before $enddefinitions");
        }
        if (token == "$timescale") {
            std::string scale;
            for (std::string_view t = next(); !t.empty() && t != "$end"; t = next()) {
                scale += t;
            }
            capture.tickSeconds = timescaleSeconds(scale);
        } else if (token == "$var") {
            const std::string_view type = next();
            const std::string_view width = next();
            const std::string_view id = next();
            const std::string_view name = next();
            skipToEnd();
            (void)type;
            if (width == "1") {
                wires.push_back(Wire{std::string(id), std::string(name)});
            }
        } else if (token == "$enddefinitions") {
            skipToEnd();
            break;
        } else if (!token.empty() && token.front() == '$') {
            skipToEnd();
        }
    }
    if (wires.size() < 2) {
        throw CaptureError("the VCD declares fewer than two one-bit wires");
    }
    for (const Wire& w : wires) {
        capture.channelNames.push_back(w.name);
    }
    const auto pickWire = [&](const Channel& choice, std::string_view usual, std::size_t fallback,
                              const char* role) -> std::size_t {
        if (!choice.name.empty()) {
            for (std::size_t i = 0; i < wires.size(); ++i) {
                if (lower(wires[i].name) == lower(choice.name)) {
                    return i;
                }
            }
            throw CaptureError(std::string("no VCD wire named ") + choice.name + " for " + role);
        }
        if (choice.index >= 0) {
            if (static_cast<std::size_t>(choice.index) >= wires.size()) {
                throw CaptureError(std::string("VCD wire ") + std::to_string(choice.index) +
                                   " for " + role + " does not exist");
            }
            return static_cast<std::size_t>(choice.index);
        }
        for (std::size_t i = 0; i < wires.size(); ++i) {
            if (lower(wires[i].name).find(usual) != std::string::npos) {
                return i;
            }
        }
        return fallback;
    };
    const std::string sclId = wires[pickWire(options.scl, "scl", 0, "SCL")].id;
    const std::string sdaId = wires[pickWire(options.sda, "sda", 1, "SDA")].id;

    // Open-drain lines: an undriven (z) or unknown line reads as pulled up.
    std::uint8_t lines = 3;
    std::uint8_t emitted = 3;
    bool started = false;
    std::uint64_t tick = 0;
    const auto flush = [&]() {
        if (!started) {
            capture.initialLines = lines;
            emitted = lines;
            started = true;
        } else if (lines != emitted) {
            capture.changes.push_back(LevelChange{tick, lines});
            emitted = lines;
        }
    };
    const auto apply = [&](char value, std::string_view id) {
        std::uint8_t bit = 0;
        if (id == sclId) {
            bit = 1;
        } else if (id == sdaId) {
            bit = 2;
        } else {
            return;
        }
        if (value == '0') {
            lines = static_cast<std::uint8_t>(lines & ~bit);
        } else {
            lines = static_cast<std::uint8_t>(lines | bit);
        }
    };
    bool anyTime = false;
    for (std::string_view token = next(); !token.empty(); token = next()) {
        const char c = token.front();
        if (c == '#') {
            std::uint64_t t = 0;
            const auto [end, ec] =
                std::from_chars(token.data() + 1, token.data() + token.size(), t);
            if (ec != std::errc() || end != token.data() + token.size()) {
                throw CaptureError("line " + std::to_string(line) +
                                   " of the VCD has an unreadable time: " + std::string(token));
            }
            if (anyTime && t < tick) {
                throw CaptureError("line " + std::to_string(line) +
                                   " of the VCD goes back in time");
            }
            if (anyTime) {
                flush();
            }
            tick = t;
            anyTime = true;
        } else if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
            apply(c, token.substr(1));
        } else if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
            const std::string_view id = next();
            if (token.size() >= 2) {
                apply(token.back(), id);
            }
        } else if (c == '$') {
            // $dumpvars, $end and the like frame value changes; their contents are read above.
            if (token == "$comment") {
                skipToEnd();
            }
        } else {
            throw CaptureError("line " + std::to_string(line) +
                               " of the VCD is not a value change: " + std::string(token));
        }
    }
    flush();
    capture.endTick = tick;
    return capture;
}

Capture readVcd(const std::string& path, const ReadOptions& options) {
    return parseVcd(readWholeFile(path), options);
}

} // namespace Korvel::Capture
