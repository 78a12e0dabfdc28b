// What every reader shares: the choice of reader by file name, and the sample count of a
// capture of any kind.
#include "capture/capture.h"
#include "capture/text_util.h"

namespace Korvel::Capture {

Capture readCapture(const std::string& path, const ReadOptions& options) {
    const std::string name = lower(path);
    const auto endsWith = [&](std::string_view suffix) {
        return name.size() >= suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith(".sr")) {
        return readSigrok(path, options);
    }
    if (endsWith(".vcd")) {
        return readVcd(path, options);
    }
    return readCsv(path, options);
}

std::size_t Capture::sampleCount() const {
    switch (kind) {
    case CaptureKind::Analog:
        return times.size();
    case CaptureKind::Logic:
        return unitSize ? samples.size() / unitSize : 0;
    case CaptureKind::Changes:
        return changes.size();
    }
    return 0;
}

} // namespace Korvel::Capture
