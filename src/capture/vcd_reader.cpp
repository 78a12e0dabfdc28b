/*
 * Reads a VCD token by token and reduces it to the level changes of two one-bit wires, SCL and
 * SDA. The header is read up to $enddefinitions and the two wires are chosen by name or guess;
 * after that, changes of other identifiers have no effect. Value changes are gathered under their
 * time stamp and written out when the next stamp or the end arrives. The entry points all lead to
 * readVcdChanges, which keeps the changes, hands them to a sink or only counts them.
 */
#include "capture/capture.h"
#include "capture/channel_choice.h"
#include "capture/text_readers.h"
#include "capture/text_util.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

namespace Korvel::Capture {

namespace {

// What the one-bit wires' identifiers and names may take together.
constexpr std::size_t kMaxDeclarationBytes = 64 << 20;
// The token reader limits single tokens, not their sum, so the joined $timescale text needs a
// limit of its own.
constexpr std::size_t kMaxTimescaleText = 64;

// A declared one-bit wire. Its position in the list is also its index in `channelNames`, which is
// how a pick leads back to its identifier.
struct Wire {
    std::string id;
    std::string name;
};

// Takes the tokens joined without spaces, so "10 ns" and "10ns" both arrive as "10ns" and give
// 1e-8. The unit is required and must be in lower case.
double timescaleSeconds(const std::string& compact) {
    double value = 0;
    const auto [end, ec] = std::from_chars(compact.data(), compact.data() + compact.size(), value);
    if (ec != std::errc() || !(value > 0) || !std::isfinite(value)) {
        throw CaptureError("the VCD has an unreadable $timescale: " + shown(compact));
    }
    const std::string unit(end, static_cast<std::size_t>(compact.data() + compact.size() - end));
    static const std::map<std::string, double> kUnits = {
        {"s", 1.0}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"ps", 1e-12}, {"fs", 1e-15}};
    const auto it = kUnits.find(unit);
    if (it == kUnits.end()) {
        throw CaptureError("the VCD has an unreadable $timescale: " + shown(compact));
    }
    return value * it->second;
}

// The words that open a declaration; one inside a $var means its $end is missing. (An
// identifier may itself start with '$'.)
bool isDeclarationKeyword(std::string_view token) {
    static constexpr std::string_view kKeywords[] = {"$var",       "$scope",          "$upscope",
                                                     "$timescale", "$enddefinitions", "$date",
                                                     "$version",   "$comment",        "$dumpvars"};
    return std::find(std::begin(kKeywords), std::end(kKeywords), token) != std::end(kKeywords);
}

bool isWholeNumber(std::string_view text) {
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

} // namespace

namespace {

// `count` is set to zero and then counts level changes; the first levels are not among them.
// `keep` stores the changes in the capture, and `sink` may be null.
Capture readVcdChanges(TextInput& input, const ReadOptions& options, bool keep, SampleSink* sink,
                       std::uint64_t& count) {
    Capture capture;
    capture.kind = CaptureKind::Changes;
    capture.format = "vcd";
    // Stands when the header has no $timescale.
    capture.tickSeconds = 1e-9;
    count = 0;
    TokenReader tokens(input, kMaxVcdToken, "the VCD");
    const auto lineText = [&] {
        return "line " + std::to_string(tokens.lineNumber()) + " of the VCD";
    };
    const auto skipToEnd = [&](const char* inside) {
        // An empty token means the end of the input; without this test a missing $end would keep
        // the loop running for ever.
        for (std::string_view t = tokens.next(); t != "$end"; t = tokens.next()) {
            if (t.empty()) {
                throw CaptureError(std::string("the VCD ends inside ") + inside);
            }
        }
    };

    // Header: declarations up to $enddefinitions.
    std::vector<Wire> wires;
    std::size_t declarationBytes = 0;
    while (true) {
        const std::string_view token = tokens.next();
        if (token.empty()) {
            throw CaptureError("the VCD ends before $enddefinitions");
        }
        if (token == "$timescale") {
            std::string scale;
            for (std::string_view t = tokens.next(); t != "$end"; t = tokens.next()) {
                if (t.empty()) {
                    throw CaptureError("the VCD ends inside $timescale");
                }
                scale += t;
                if (scale.size() > kMaxTimescaleText) {
                    throw CaptureError(lineText() +
                                       " has an unreadable $timescale: " + shown(scale));
                }
            }
            capture.tickSeconds = timescaleSeconds(scale);
        } else if (token == "$var") {
            // $var type width identifier name [bit range] $end: a declaration without its
            // name must not take the next declaration's words for it.
            std::string fields[4];
            std::size_t got = 0;
            for (std::string_view t = tokens.next(); t != "$end"; t = tokens.next()) {
                if (t.empty()) {
                    throw CaptureError("the VCD ends inside a $var declaration");
                }
                if (isDeclarationKeyword(t)) {
                    throw CaptureError(lineText() + ": $var is not closed by $end before " +
                                       shown(t));
                }
                // Words after the name, such as a bit range, are read and dropped.
                if (got < 4) {
                    fields[got++].assign(t);
                }
            }
            static const char* const kParts[] = {"type", "width", "identifier", "name"};
            // `got` is also the index of the first missing part: after two words the message says
            // "identifier".
            if (got < 4) {
                throw CaptureError(lineText() + ": $var declares no " + kParts[got]);
            }
            if (!isWholeNumber(fields[1]) || fields[1] == "0") {
                throw CaptureError(lineText() + ": $var width " + shown(fields[1]) +
                                   " is not a number of bits");
            }
            // Wider variables are checked but not kept, so their later changes match no chosen
            // wire.
            if (fields[1] == "1") {
                declarationBytes += fields[2].size() + fields[3].size();
                if (declarationBytes > kMaxDeclarationBytes) {
                    throw CaptureError(lineText() + ": the wire declarations take more than " +
                                       std::to_string(kMaxDeclarationBytes) + " bytes");
                }
                wires.push_back(Wire{std::move(fields[2]), std::move(fields[3])});
            }
        } else if (token == "$enddefinitions") {
            skipToEnd("$enddefinitions");
            break;
        } else if (token.front() == '$' && token != "$end") {
            // A copy, because `token` is valid only until skipToEnd asks for the next one.
            const std::string keyword(token);
            skipToEnd(keyword.c_str());
        }
    }
    if (wires.size() < 2) {
        throw CaptureError("the VCD declares fewer than two one-bit wires");
    }
    for (const Wire& w : wires) {
        capture.channelNames.push_back(w.name);
    }
    const ChannelRole roles[] = {{&options.scl, "SCL", &sclNameForm},
                                 {&options.sda, "SDA", &sdaNameForm}};
    std::vector<int> guess(wires.size());
    for (std::size_t i = 0; i < guess.size(); ++i) {
        guess[i] = static_cast<int>(i);
    }
    const std::vector<ChannelPick> picks =
        chooseChannels(roles, capture.channelNames, guess, {"VCD wire", "", true});
    capture.sclPick = picks[0];
    capture.sdaPick = picks[1];
    // The identifiers are copied out before the list is emptied; from here on changes are matched
    // by identifier alone.
    const std::string sclId = wires[static_cast<std::size_t>(picks[0].index)].id;
    const std::string sdaId = wires[static_cast<std::size_t>(picks[1].index)].id;
    wires.clear();
    // The sink gets the layout before any level, once the tick length and both picks are settled.
    if (sink != nullptr) {
        sink->layout(capture);
    }

    // Open-drain lines: an undriven (z) or unknown line reads as pulled up.
    std::uint8_t lines = 3;
    std::uint8_t emitted = 3;
    bool started = false;
    std::uint64_t tick = 0;
    // Writes out the levels reached under the current `tick`. The first call only sets the
    // starting levels. Later ones add a change when the levels differ from the last ones written,
    // so a line that falls and rises again under one stamp leaves no trace.
    const auto flush = [&]() {
        if (!started) {
            capture.initialLines = lines;
            emitted = lines;
            started = true;
            if (sink != nullptr) {
                sink->initialLines(lines);
            }
        } else if (lines != emitted) {
            ++count;
            if (sink != nullptr) {
                sink->change(tick, lines);
            }
            if (keep) {
                std::vector<LevelChange>& changes = capture.changes;
                // Growing here keeps the array within options.maxMemory; push_back's own growth
                // knows no such limit.
                if (changes.size() == changes.capacity()) {
                    changes.reserve(
                        grownCapacity(changes.size(), sizeof(LevelChange), options.maxMemory));
                }
                changes.push_back(LevelChange{tick, lines});
            }
            emitted = lines;
        }
    };
    // Bit 0 is SCL and bit 1 is SDA. Another wire's identifier gives a `bit` of 0, which leaves
    // `lines` as it is. With both lines high, a '0' for SCL turns 3 into 2.
    const auto apply = [&](char value, std::string_view id) {
        std::uint8_t bit = 0;
        if (id == sclId) {
            bit |= 1;
        }
        if (id == sdaId) {
            bit |= 2;
        }
        if (value == '0') {
            lines = static_cast<std::uint8_t>(lines & ~bit);
        } else {
            lines = static_cast<std::uint8_t>(lines | bit);
        }
    };
    bool anyTime = false;
    for (std::string_view token = tokens.next(); !token.empty(); token = tokens.next()) {
        const char c = token.front();
        if (c == '#') {
            std::uint64_t t = 0;
            const auto [end, ec] =
                std::from_chars(token.data() + 1, token.data() + token.size(), t);
            // The whole token must be used up, so "#12a" is refused.
            if (ec != std::errc() || end != token.data() + token.size()) {
                throw CaptureError(lineText() + " has an unreadable time: " + shown(token));
            }
            if (anyTime && t < tick) {
                throw CaptureError(lineText() + " goes back in time");
            }
            // The flush must come before `tick` moves on, as the gathered levels belong to the old
            // time. With both lines high at #0 and SCL falling at #5, the stamp #5 flushes the
            // starting levels 3, and #9 flushes the change to 2 at tick 5. Levels set before the
            // first stamp count as starting levels.
            if (anyTime) {
                flush();
            }
            tick = t;
            anyTime = true;
        } else if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
            apply(c, token.substr(1));
        } else if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
            // Here the identifier is a token of its own. The last character of a vector is its
            // lowest bit, so "b10" gives '0'. It is copied before next() ends the life of `token`,
            // and the identifier is read even without a value, or it would be taken for a change.
            const char value = token.size() >= 2 ? token.back() : '\0';
            const std::string_view id = tokens.next();
            if (value != '\0') {
                apply(value, id);
            }
        } else if (c == '$') {
            // $dumpvars, $end and the like frame value changes; their contents are read above.
            if (token == "$comment") {
                // The words of a comment would otherwise be read as value changes.
                skipToEnd("$comment");
            }
        } else {
            throw CaptureError(lineText() + " is not a value change: " + shown(token));
        }
    }
    // No stamp follows the last one, so its levels are written here, as are the starting levels of
    // a dump without any later stamp.
    flush();
    capture.endTick = tick;
    return capture;
}

} // namespace

Capture readVcdText(TextInput& input, const ReadOptions& options, bool keep, std::uint64_t& count) {
    return readVcdChanges(input, options, keep, nullptr, count);
}

// With `keep` false the returned capture holds no changes, and the memory limit does not come into
// play.
Capture readVcdText(TextInput& input, const ReadOptions& options, SampleSink& sink,
                    std::uint64_t& count) {
    return readVcdChanges(input, options, false, &sink, count);
}

// `input` only borrows `text`, which has to stay in place until the parse returns.
Capture parseVcd(std::string_view text, const ReadOptions& options) {
    const auto input = memoryText(text);
    std::uint64_t count = 0;
    return readVcdText(*input, options, true, count);
}

Capture readVcd(const std::string& path, const ReadOptions& options) {
    const auto input = openTextFile(path);
    std::uint64_t count = 0;
    // Messages from the reader name a line but no file, so the path is added here.
    return withPath(path, [&] { return readVcdText(*input, options, true, count); });
}

} // namespace Korvel::Capture
