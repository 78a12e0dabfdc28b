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

// A capture file decoded; a sigrok logic session without a glitch filter is decoded chunk by
// chunk while it is read, so that its samples are never held whole.
Bus::DecodeResult decodeFile(const std::string& path, const ReadOptions& read = {},
                             const LineOptions& options = {});

} // namespace Korvel::Capture
