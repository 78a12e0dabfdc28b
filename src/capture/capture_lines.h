// A capture of any kind reduced to the line changes that the bus decoder reads.
#pragma once

#include "bus/bus_decoder.h"
#include "capture/capture.h"

namespace Korvel::Capture {

struct LineOptions {
    Bus::AnalogOptions analog;
    double glitchWidth = 0.0; // seconds; shorter pulses of either line are ignored
};

Bus::LineTrace linesFromCapture(const Capture& capture, const LineOptions& options = {});

// The decoded bus; packed logic without a glitch filter takes the path that keeps no changes.
Bus::DecodeResult decodeCapture(const Capture& capture, const LineOptions& options = {});

// A capture file decoded; a sigrok logic session without a glitch filter is decoded piece by
// piece while it is inflated, so that neither its samples nor any one chunk are ever held
// whole. Other captures are read whole, within `read.maxMemory`. `layout`, when given,
// receives what was read and how (the capture without its samples).
Bus::DecodeResult decodeFile(const std::string& path, const ReadOptions& read = {},
                             const LineOptions& options = {}, Capture* layout = nullptr);

} // namespace Korvel::Capture
