#include "capture/capture.h"
#include "capture/text_util.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace Korvel::Capture {

namespace {

std::vector<std::string_view> splitFields(std::string_view line, char delimiter) {
    std::vector<std::string_view> fields;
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
    return fields;
}

bool parseNumber(std::string_view field, bool decimalComma, double& value) {
    field = unquote(field);
    if (field.empty()) {
        return false;
    }
    std::string copy;
    if (decimalComma && field.find(',') != std::string_view::npos) {
        copy.assign(field);
        std::replace(copy.begin(), copy.end(), ',', '.');
        field = copy;
    }
    if (field.front() == '+') {
        field.remove_prefix(1);
    }
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    return ec == std::errc() && end == field.data() + field.size();
}

char pickDelimiter(std::string_view line) {
    return line.find(';') != std::string_view::npos ? ';' : ',';
}

int findColumn(const std::vector<std::string_view>& header, std::string_view needle, bool exact) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string field = lower(unquote(header[i]));
        if (exact ? field == needle : field.find(needle) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int resolveColumn(const Channel& choice, const std::vector<std::string_view>& header,
                  std::string_view usual, int fallback, const char* role) {
    if (!choice.name.empty()) {
        const int found = findColumn(header, lower(choice.name), true);
        if (found < 0) {
            throw CaptureError(std::string("no CSV column named ") + choice.name + " for " + role);
        }
        return found;
    }
    if (choice.index >= 0) {
        return choice.index;
    }
    const int named = findColumn(header, usual, false);
    return named >= 0 ? named : fallback;
}

} // namespace

Capture parseCsv(std::string_view text, const ReadOptions& options) {
    Capture capture;
    capture.kind = CaptureKind::Analog;
    capture.format = "csv";
    std::vector<std::string_view> header;
    std::string headerLine;
    bool inData = false;
    char delimiter = ',';
    int columns[3] = {0, 1, 2};
    std::size_t needed = 3;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (trim(line).empty()) {
            continue;
        }
        if (!inData) {
            delimiter = pickDelimiter(line);
        }
        const std::vector<std::string_view> fields = splitFields(line, delimiter);
        const bool decimalComma = delimiter == ';';
        double first = 0;
        if (!inData) {
            // Header lines are those before the first line that starts with a number.
            if (!parseNumber(fields[0], decimalComma, first)) {
                headerLine.assign(line);
                continue;
            }
            header = splitFields(headerLine, delimiter);
            columns[0] = resolveColumn(options.time, header, "time", 0, "time");
            columns[1] = resolveColumn(options.scl, header, "scl", 1, "SCL");
            columns[2] = resolveColumn(options.sda, header, "sda", 2, "SDA");
            needed = static_cast<std::size_t>(*std::max_element(columns, columns + 3)) + 1;
            for (const std::string_view name : header) {
                capture.channelNames.emplace_back(unquote(name));
            }
            inData = true;
        }
        if (fields.size() < needed) {
            throw CaptureError("line " + std::to_string(lineNumber) + " of the CSV has " +
                               std::to_string(fields.size()) + " fields, " +
                               std::to_string(needed) + " needed");
        }
        double values[3];
        for (int k = 0; k < 3; ++k) {
            if (!parseNumber(fields[static_cast<std::size_t>(columns[k])], decimalComma,
                             values[k])) {
                throw CaptureError("line " + std::to_string(lineNumber) +
                                   " of the CSV is not numeric");
            }
        }
        capture.times.push_back(values[0]);
        capture.scl.push_back(values[1]);
        capture.sda.push_back(values[2]);
    }
    if (capture.times.empty()) {
        throw CaptureError("the CSV holds no samples");
    }
    return capture;
}

Capture readCsv(const std::string& path, const ReadOptions& options) {
    return parseCsv(readWholeFile(path), options);
}

} // namespace Korvel::Capture
