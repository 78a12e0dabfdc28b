// The VCD reader on any bytes. Oracle: the text read whole, in small pieces and counted without
// keeping agree exactly, and the line changes of what it read are in time order (a time given
// twice may hold two changes).
#include "capture/capture_lines.h"
#include "capture/input.h"
#include "capture/text_readers.h"
#include "capture_fuzz.h"

namespace cap = Korvel::Capture;

namespace {

fuzz::Outcome read(std::string_view text, const cap::ReadOptions& options, std::size_t piece) {
    return fuzz::attempt([&] {
        const auto input = cap::memoryText(text, piece);
        std::uint64_t count = 0;
        return cap::readVcdText(*input, options, true, count);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    cap::ReadOptions options;
    options.maxMemory = 1 << 24;
    if (data[0] & 1) {
        options.scl.index = data[0] >> 4;
    }
    if (data[0] & 2) {
        options.sda.name = "sda";
    }
    const std::size_t piece = 1 + data[1] % 61;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    const fuzz::Outcome whole = read(text, options, 0);
    fuzz::expectSame(whole, read(text, options, piece));
    std::uint64_t counted = 0;
    const fuzz::Outcome count = fuzz::attempt([&] {
        const auto input = cap::memoryText(text);
        return cap::readVcdText(*input, options, false, counted);
    });
    fuzz::expect(count.capture.has_value() == whole.capture.has_value(), "counting refused");
    if (!whole.capture) {
        return 0;
    }
    const cap::Capture& c = *whole.capture;
    fuzz::expect(counted == c.changes.size(), "count");
    for (std::size_t i = 1; i < c.changes.size(); ++i) {
        fuzz::expect(c.changes[i - 1].tick <= c.changes[i].tick, "changes out of order");
        fuzz::expect(c.changes[i - 1].lines != c.changes[i].lines, "a change that changes nothing");
    }
    const Korvel::Bus::LineTrace trace = cap::linesFromCapture(c);
    fuzz::expect(trace.changes.size() == c.changes.size(), "line trace");
    return 0;
}
