// The CSV reader on any bytes. Oracles: the text read whole, in small pieces and counted
// without keeping agree exactly; and a capture written back as CSV reads as the same capture.
#include "capture/input.h"
#include "capture/text_readers.h"
#include "capture_fuzz.h"

#include <cinttypes>

namespace cap = Korvel::Capture;

namespace {

cap::ReadOptions optionsFrom(std::uint8_t byte) {
    cap::ReadOptions options;
    options.maxMemory = 1 << 24; // a fuzz input must not make the reader hold more
    if (byte & 1) {
        options.scl.index = byte >> 5;
    }
    if (byte & 2) {
        options.sda.name = "sda";
    }
    if (byte & 4) {
        options.time.index = (byte >> 3) & 3;
    }
    return options;
}

fuzz::Outcome read(std::string_view text, const cap::ReadOptions& options, std::size_t piece) {
    return fuzz::attempt([&] {
        const auto input = cap::memoryText(text, piece);
        std::uint64_t count = 0;
        return cap::readCsvText(*input, options, true, count);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const cap::ReadOptions options = optionsFrom(data[0]);
    const std::size_t piece = 1 + data[1] % 61;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    const fuzz::Outcome whole = read(text, options, 0);
    fuzz::expectSame(whole, read(text, options, piece));
    std::uint64_t counted = 0;
    const fuzz::Outcome count = fuzz::attempt([&] {
        const auto input = cap::memoryText(text);
        return cap::readCsvText(*input, options, false, counted);
    });
    fuzz::expect(count.capture.has_value() == whole.capture.has_value(), "counting refused");
    if (!whole.capture) {
        return 0;
    }
    const cap::Capture& c = *whole.capture;
    fuzz::expect(counted == c.times.size(), "count");
    fuzz::expect(c.scl.size() == c.times.size() && c.sda.size() == c.times.size(), "arrays");
    fuzz::expect(c.times.size() * 24 <= options.maxMemory, "held beyond the limit");

    // Written back with every digit, the samples read again as they were.
    std::string csv = "time,scl,sda\n";
    char line[128];
    for (std::size_t i = 0; i < c.times.size(); ++i) {
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", c.times[i], c.scl[i], c.sda[i]);
        csv += line;
    }
    const fuzz::Outcome again = read(csv, cap::ReadOptions{}, 0);
    fuzz::expect(again.capture.has_value(), "a written capture is refused");
    fuzz::expect(fuzz::sameValues(again.capture->times, c.times) &&
                     fuzz::sameValues(again.capture->scl, c.scl) &&
                     fuzz::sameValues(again.capture->sda, c.sda),
                 "a written capture reads back differently");
    return 0;
}
