// A picture of a decoded capture: SCL and SDA as traces over time, the decoded bytes between
// them (ACK in green, NACK in red, each address in its 7-bit and 8-bit forms), STARTs and STOPs
// as marked lines. The picture shows the traffic, or a window of it, at a width a viewer can
// open and a reader can read.
#pragma once

#include "bus_report.h"
#include "output.h"
#include "waveform_decode.h"

#include <optional>
#include <string>

namespace Korvel::Cli {

struct Picture {
    std::string title;
    std::string subtitle; // what decoded it, and the counts
    std::vector<PlotByte> bytes;
    std::vector<std::pair<double, const char*>> markers; // time, "S", "Sr" or "P"
    TimeWindow window; // without one, from just before the first START to just after the end
};

// The exported chain's packets as a picture.
Picture chainPicture(const WaveformDecoding& decoding, const std::string& title);

// The SVG text; `note`, when given, receives a sentence for the user when the bytes were too
// many to label at the widest the picture gets (empty otherwise).
std::string plotSvg(const Samples& samples, const Picture& picture, std::string* note = nullptr);

// The exported chain's packets drawn over the samples.
std::string plotSvg(const Samples& samples, const WaveformDecoding& decoding,
                    const std::string& title);

// Writes the picture in the format its name asks for: .svg as it is, .png rendered (with
// librsvg, when the build has it); any other name, or PNG without librsvg, is refused with a
// message that says what can be written. Written atomically, like every file of the tool.
void writePlot(const std::string& path, const std::string& svg);

} // namespace Korvel::Cli
