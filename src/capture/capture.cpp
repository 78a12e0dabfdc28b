// What every reader shares: the choice of reader by file name, the size of a capture before it
// is read, and the sample count of a capture of any kind.
#include "capture/capture.h"
#include "capture/sigrok_session.h"
#include "capture/text_readers.h"
#include "capture/text_util.h"

namespace Korvel::Capture {

namespace {

// The file name's ending alone picks the format, and both reading and measuring go through that
// one choice, so they agree on the reader. Measuring turns a sample count into bytes held, capped
// at kNoMemoryLimit.
enum class Format { Csv, Sigrok, Vcd };

Format formatOf(const std::string& path) {
    // Endings are compared in lower case, and a name with neither known ending is taken as CSV.
    const std::string name = lower(path);
    if (name.ends_with(".sr")) {
        return Format::Sigrok;
    }
    return name.ends_with(".vcd") ? Format::Vcd : Format::Csv;
}

// Dividing the limit first keeps the product from wrapping: a count past the quotient gives
// kNoMemoryLimit itself. `bytes` must not be 0.
std::uint64_t times(std::uint64_t count, std::uint64_t bytes) {
    return count > kNoMemoryLimit / bytes ? kNoMemoryLimit : count * bytes;
}

} // namespace

Capture readCapture(const std::string& path, const ReadOptions& options) {
    switch (formatOf(path)) {
    case Format::Sigrok:
        return readSigrok(path, options);
    case Format::Vcd:
        return readVcd(path, options);
    case Format::Csv:
        break;
    }
    return readCsv(path, options);
}

CaptureSize measureCapture(const std::string& path, const ReadOptions& options) {
    const Format format = formatOf(path);
    if (format == Format::Sigrok) {
        return SigrokSession(openFileSource(path), options).size();
    }
    const auto input = openTextFile(path);
    CaptureSize size;
    withPath(path, [&] {
        if (format == Format::Vcd) {
            readVcdText(*input, options, false, size.sampleCount);
            size.kind = CaptureKind::Changes;
            size.heldBytes = times(size.sampleCount, sizeof(LevelChange));
        } else {
            readCsvText(*input, options, false, size.sampleCount);
            size.kind = CaptureKind::Analog;
            // Three doubles per sample: 1000 samples hold 24000 bytes where a double takes 8.
            size.heldBytes = times(size.sampleCount, 3 * sizeof(double));
        }
        return 0;
    });
    return size;
}

// Copies field by field and leaves out `times`, `samples` and `changes`, so the data isn't
// duplicated. A descriptive field added to Capture has to be added here too, or the layout
// silently loses it.
Capture layoutOf(const Capture& capture) {
    Capture layout;
    layout.kind = capture.kind;
    layout.format = capture.format;
    layout.unitSize = capture.unitSize;
    layout.sampleRate = capture.sampleRate;
    layout.sclBit = capture.sclBit;
    layout.sdaBit = capture.sdaBit;
    layout.tickSeconds = capture.tickSeconds;
    layout.initialLines = capture.initialLines;
    layout.endTick = capture.endTick;
    layout.channelNames = capture.channelNames;
    layout.sclPick = capture.sclPick;
    layout.sdaPick = capture.sdaPick;
    layout.timePick = capture.timePick;
    layout.timesInSamples = capture.timesInSamples;
    return layout;
}

std::size_t Capture::sampleCount() const {
    switch (kind) {
    case CaptureKind::Analog:
        return times.size();
    case CaptureKind::Logic:
        // A unit size of 0 counts as no samples instead of dividing by zero, and a trailing
        // partial sample is dropped: 7 bytes in units of 2 give 3.
        return unitSize ? samples.size() / unitSize : 0;
    case CaptureKind::Changes:
        return changes.size();
    }
    return 0;
}

} // namespace Korvel::Capture
