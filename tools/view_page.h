// The capture viewer: one self-contained HTML page (its script, style and data inline, no
// network) that shows SCL and SDA with the bus decoder's result on top.
#pragma once

#include "waveform_decode.h"

#include <korvel/decode.h>

#include <cstddef>
#include <span>
#include <string>

namespace Korvel::Cli {

struct ViewPageOptions {
    std::string file;    // what the page names as its source
    std::string title;   // the page's title, usually the file's name
    std::string format;  // "sigrok session", "CSV", "VCD", "instrument capture"
    bool timing = false; // the timing of every transaction and every violation marked
};

struct ViewPage {
    std::string html;
    std::size_t segments = 0;
    std::size_t changes = 0;
};

// The page for a decoded view. Throws CliError when the decode holds more than a page can.
ViewPage viewPage(const korvel_decode_view* view, const ViewPageOptions& options);

// A capture file read, decoded and made into a page. Throws CliError with the reader's message.
ViewPage viewPageForFile(const std::string& path, const CaptureChoice& choice, bool timing);

// Analog samples (an instrument's capture) made into a page.
ViewPage viewPageForSamples(std::span<const double> times, std::span<const double> scl,
                            std::span<const double> sda, const ViewPageOptions& options);

// The page's template with its script and style inline, generated from tools/viewer/.
std::string viewerTemplate();

} // namespace Korvel::Cli
