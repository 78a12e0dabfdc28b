/*
 * Turns CSV text into rows of three numbers: time, SCL and SDA. The public entry points all end in
 * readCsvRows, which passes over lines until one starts with a number, fixes the delimiter and the
 * columns there, and then checks every further row against them. Each row is counted and,
 * depending on the caller, handed to a sink, kept in the capture or dropped. Only kept rows take
 * memory that grows with the file, and grownCapacity holds that to the caller's limit.
 */
#include "capture/capture.h"
#include "capture/channel_choice.h"
#include "capture/text_readers.h"
#include "capture/text_util.h"

#include <algorithm>
#include <charconv>

namespace Korvel::Capture {

namespace {

// The fields of a line into `fields`, whose storage is reused from line to line.
void splitFields(std::string_view line, char delimiter, std::vector<std::string_view>& fields) {
    // The fields are views into `line` and last only as long as its text. There is at least one
    // field, even for an empty line, so fields[0] exists; "1;2;" gives three, the last one empty.
    fields.clear();
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = line.find(delimiter, begin);
        fields.push_back(
            trim(line.substr(begin, end == std::string_view::npos ? end : end - begin)));
        if (end == std::string_view::npos) {
            break;
        }
        begin = end + 1;
    }
}

// The whole field must be a number: "3.3" passes, "3.3V" and an empty field do not.
bool parseNumber(std::string_view field, bool decimalComma, double& value) {
    field = unquote(field);
    if (field.empty()) {
        return false;
    }
    // Declared outside the block because `field` may view it until the number is parsed.
    std::string copy;
    if (decimalComma && field.find(',') != std::string_view::npos) {
        copy.assign(field);
        // "1,5" becomes "1.5". A field with two commas becomes one with two dots, at which
        // from_chars stops early, so it is refused.
        std::replace(copy.begin(), copy.end(), ',', '.');
        field = copy;
    }
    // from_chars accepts a minus sign but no plus sign.
    if (field.front() == '+') {
        field.remove_prefix(1);
    }
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    return ec == std::errc() && end == field.data() + field.size();
}

// A semicolon wins over commas, so "0,5;3,3;0,1" is split into three fields with decimal commas,
// not into six.
char pickDelimiter(std::string_view line) {
    return line.find(';') != std::string_view::npos ? ';' : ',';
}

bool timeNameForm(std::string_view name) {
    return lower(name).find("time") != std::string::npos;
}

} // namespace

// Called when the vectors are full; returns a capacity above `size` or throws. With a limit of
// 240000 bytes and 24 bytes per sample, `most` is 10000: the capacity goes 4096, 8192, 10000, and
// the next call throws. `bytesPerSample` must not be zero.
std::size_t grownCapacity(std::size_t size, std::size_t bytesPerSample, std::uint64_t limit) {
    const std::uint64_t most = limit / bytesPerSample;
    if (size >= most) {
        throw CaptureTooLarge("holding it whole needs more than the " + byteSize(limit) +
                              " allowed (" + std::to_string(size) + " samples read so far)");
    }
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::size_t>(2 * size, 4096), most));
}

namespace {

// With `keep` false and no sink the rows are checked and counted only. `count` is reset here and
// goes up with each valid row.
Capture readCsvRows(TextInput& input, const ReadOptions& options, bool keep, SampleSink* sink,
                    std::uint64_t& count) {
    Capture capture;
    capture.kind = CaptureKind::Analog;
    capture.format = "csv";
    count = 0;
    LineReader lines(input, kMaxCsvLine, "the CSV");
    std::string headerLine;
    bool inData = false;
    char delimiter = ',';
    std::size_t columns[3] = {0, 1, 2};
    std::size_t needed = 3;
    std::vector<std::string_view> fields;
    for (std::string_view line; lines.next(line);) {
        if (trim(line).empty()) {
            continue;
        }
        if (!inData) {
            // Picked anew for each line until the data starts; the first data row's delimiter then
            // stays for the rest and also splits the header.
            delimiter = pickDelimiter(line);
        }
        splitFields(line, delimiter, fields);
        const bool decimalComma = delimiter == ';';
        double first = 0;
        if (!inData) {
            // Header lines are those before the first line that starts with a number.
            if (!parseNumber(fields[0], decimalComma, first)) {
                // Each header line replaces the one before, so the column names come from the last
                // non-blank line above the data.
                headerLine.assign(line);
                continue;
            }
            if (!headerLine.empty()) {
                std::vector<std::string_view> names;
                splitFields(headerLine, delimiter, names);
                for (const std::string_view name : names) {
                    capture.channelNames.emplace_back(unquote(name));
                }
            }
            const ChannelRole roles[] = {{&options.time, "time", &timeNameForm},
                                         {&options.scl, "SCL", &sclNameForm},
                                         {&options.sda, "SDA", &sdaNameForm}};
            // Holds at least 0, 1 and 2, so a file without names falls back to its first three
            // columns. With three candidates and at most two held by other roles, each role gets
            // an index and none stays at -1, which the cast to size_t below relies on.
            std::vector<int> guess(std::max<std::size_t>(capture.channelNames.size(), 3));
            for (std::size_t i = 0; i < guess.size(); ++i) {
                guess[i] = static_cast<int>(i);
            }
            const std::vector<ChannelPick> picks =
                chooseChannels(roles, capture.channelNames, guess, {"CSV column", "", false});
            capture.timePick = picks[0];
            capture.sclPick = picks[1];
            capture.sdaPick = picks[2];
            for (std::size_t k = 0; k < 3; ++k) {
                columns[k] = static_cast<std::size_t>(picks[k].index);
            }
            // Columns 0, 4 and 2 need five fields. Longer rows are accepted and their extra fields
            // ignored, while the check below keeps every fields[columns[k]] in range.
            needed = *std::max_element(columns, columns + 3) + 1;
            inData = true;
            // The sink gets names and picks once, before its first row.
            if (sink != nullptr) {
                sink->layout(capture);
            }
        }
        if (fields.size() < needed) {
            throw CaptureError("line " + std::to_string(lines.lineNumber()) + " of the CSV has " +
                               std::to_string(fields.size()) + " fields, " +
                               std::to_string(needed) + " needed");
        }
        double values[3];
        for (std::size_t k = 0; k < 3; ++k) {
            if (!parseNumber(fields[columns[k]], decimalComma, values[k])) {
                throw CaptureError("line " + std::to_string(lines.lineNumber()) +
                                   " of the CSV is not numeric: field " +
                                   std::to_string(columns[k] + 1) + " is '" +
                                   shown(fields[columns[k]]) + "'");
            }
        }
        ++count;
        if (sink != nullptr) {
            sink->row(values[0], values[1], values[2]);
        }
        if (!keep) {
            continue;
        }
        // The three vectors grow in step, so the capacity of `times` stands for all of them.
        // Reserving here, before push_back would grow them by itself, is what puts the limit into
        // effect; a sample takes 3 * 8 = 24 bytes.
        if (capture.times.size() == capture.times.capacity()) {
            const std::size_t grown =
                grownCapacity(capture.times.size(), 3 * sizeof(double), options.maxMemory);
            capture.times.reserve(grown);
            capture.scl.reserve(grown);
            capture.sda.reserve(grown);
        }
        capture.times.push_back(values[0]);
        capture.scl.push_back(values[1]);
        capture.sda.push_back(values[2]);
    }
    // An empty text and one with nothing but header lines both end here.
    if (count == 0) {
        throw CaptureError("the CSV holds no samples");
    }
    return capture;
}

} // namespace

Capture readCsvText(TextInput& input, const ReadOptions& options, bool keep, std::uint64_t& count) {
    return readCsvRows(input, options, keep, nullptr, count);
}

Capture readCsvText(TextInput& input, const ReadOptions& options, SampleSink& sink,
                    std::uint64_t& count) {
    return readCsvRows(input, options, false, &sink, count);
}

Capture parseCsv(std::string_view text, const ReadOptions& options) {
    const auto input = memoryText(text);
    std::uint64_t count = 0;
    return readCsvText(*input, options, true, count);
}

Capture readCsv(const std::string& path, const ReadOptions& options) {
    const auto input = openTextFile(path);
    std::uint64_t count = 0;
    return withPath(path, [&] { return readCsvText(*input, options, true, count); });
}

} // namespace Korvel::Capture
