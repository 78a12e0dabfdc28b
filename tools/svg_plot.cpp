#include "svg_plot.h"

#include "cli_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>

namespace Korvel::Cli {
namespace {

std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A time axis label with a unit that suits the span.
std::string timeLabel(double seconds, double span) {
    if (span < 1e-3) {
        return fmt::format("{:.1f} us", seconds * 1e6);
    }
    if (span < 1) {
        return fmt::format("{:.3f} ms", seconds * 1e3);
    }
    return fmt::format("{:.3f} s", seconds);
}

struct Frame {
    double t0, t1;
    double left, width;
    double x(double t) const { return left + (t - t0) / (t1 - t0) * width; }
};

// One trace as a sample-and-hold path, reduced to what each pixel column can show: its first,
// lowest, highest and last value, so that a million samples still draw as a few thousand points.
std::string tracePath(const std::vector<double>& times, const std::vector<double>& volts,
                      const Frame& f, double top, double height, double vmax) {
    if (times.empty()) {
        return {};
    }
    auto y = [&](double v) { return top + height - std::clamp(v / vmax, 0.0, 1.0) * height; };
    // The level at the window's start is the last sample at or before it.
    std::size_t i = 0;
    while (i + 1 < times.size() && times[i + 1] <= f.t0) {
        ++i;
    }
    double last = volts[i];
    std::string d = fmt::format("M{:.1f},{:.1f}", f.left, y(last));
    ++i;
    const auto columns = static_cast<long>(f.width);
    for (long c = 0; c < columns && i < times.size() && times[i] <= f.t1; ++c) {
        const double columnEnd = f.t0 + (f.t1 - f.t0) * (static_cast<double>(c + 1) / columns);
        if (times[i] > columnEnd) {
            continue;
        }
        const double x = f.x(std::max(times[i], f.t0));
        double lo = last, hi = last;
        bool any = false;
        while (i < times.size() && times[i] <= columnEnd) {
            lo = std::min(lo, volts[i]);
            hi = std::max(hi, volts[i]);
            if (!any && volts[i] != last) {
                d += fmt::format(" H{:.1f}", x);
                any = true;
            }
            last = volts[i];
            ++i;
        }
        if (any) {
            d += fmt::format(" V{:.1f} V{:.1f} V{:.1f}", y(lo), y(hi), y(last));
        }
    }
    d += fmt::format(" H{:.1f}", f.left + f.width);
    return d;
}

} // namespace

std::string plotSvg(const Samples& samples, const WaveformDecoding& decoding,
                    const std::string& title) {
    double t0 = samples.times.empty() ? 0 : samples.times.front();
    double t1 = samples.times.empty() ? 1 : samples.times.back();
    // Long idle stretches say nothing: show the traffic, from a little before the first START
    // to a little after the last STOP.
    if (!decoding.starts.empty() && !decoding.stops.empty()) {
        const double first = decoding.starts.front();
        const double end = std::max(decoding.stops.back(), first);
        const double margin = std::max((end - first) * 0.03, (t1 - t0) * 1e-4);
        t0 = std::max(t0, first - margin);
        t1 = std::min(t1, end + margin);
    }
    if (!(t1 > t0)) {
        t1 = t0 + 1;
    }
    std::size_t byteCount = 0;
    for (const DecodedPacket& p : decoding.packets) {
        byteCount += p.bytes.size();
    }
    // Wide enough that byte labels rarely collide, bounded so that viewers still open it.
    const double plotWidth = std::clamp(static_cast<double>(byteCount) * 64.0, 1200.0, 24000.0);
    const double left = 60, right = 50;
    const double width = left + plotWidth + right;
    // SCL on top, a band of decoded bytes between the traces, SDA below.
    const double sclTop = 60, bandTop = 130, bandHeight = 34, sdaTop = 180, traceHeight = 60,
                 height = 300;
    const Frame f{t0, t1, left, plotWidth};
    double vmax = 3.3;
    for (const auto* trace : {&samples.scl, &samples.sda}) {
        for (double v : *trace) {
            vmax = std::max(vmax, v);
        }
    }
    vmax *= 1.05;

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" "
                       "height=\"{:.0f}\" viewBox=\"0 0 {:.0f} {:.0f}\" "
                       "font-family=\"monospace\" font-size=\"12\">\n",
                       width, height, width, height);
    svg += fmt::format("<rect x=\"0\" y=\"0\" width=\"{:.0f}\" height=\"{:.0f}\" "
                       "fill=\"white\"/>\n",
                       width, height);
    svg +=
        fmt::format("<text x=\"{}\" y=\"20\" font-size=\"14\">{}</text>\n", left, escapeXml(title));
    svg +=
        fmt::format("<text x=\"{}\" y=\"38\" fill=\"#555\">{} STARTs, {} STOPs, {} packets"
                    "</text>\n",
                    left, decoding.starts.size(), decoding.stops.size(), decoding.packets.size());

    // STARTs green, STOPs red, across both traces.
    auto marker = [&](double t, const char* colour, const char* label) {
        const double x = f.x(t);
        svg += fmt::format("<line x1=\"{:.1f}\" y1=\"{}\" x2=\"{:.1f}\" y2=\"{}\" stroke=\"{}\" "
                           "stroke-dasharray=\"3,3\"/>\n",
                           x, sclTop - 10, x, sdaTop + traceHeight + 5, colour);
        svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" fill=\"{}\" text-anchor=\"middle\">{}"
                           "</text>\n",
                           x, sdaTop + traceHeight + 18, colour, label);
    };
    // A START with no STOP since the one before it is a repeated START.
    std::size_t stop = 0;
    bool open = false;
    for (double t : decoding.starts) {
        bool stopped = false;
        while (stop < decoding.stops.size() && decoding.stops[stop] < t) {
            ++stop;
            stopped = true;
        }
        marker(t, "#1a7f37", open && !stopped ? "Sr" : "S");
        open = true;
    }
    for (double t : decoding.stops) {
        marker(t, "#cf222e", "P");
    }

    svg += fmt::format("<text x=\"10\" y=\"{}\">SCL</text>\n", sclTop + traceHeight / 2);
    svg += fmt::format("<text x=\"10\" y=\"{}\">SDA</text>\n", sdaTop + traceHeight / 2);
    svg += fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"#0969da\" stroke-width=\"1.2\"/>\n",
                       tracePath(samples.times, samples.scl, f, sclTop, traceHeight, vmax));
    svg += fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"#8250df\" stroke-width=\"1.2\"/>\n",
                       tracePath(samples.times, samples.sda, f, sdaTop, traceHeight, vmax));

    // Each byte as a box from its first clock to its acknowledge clock, between the traces.
    for (const DecodedPacket& p : decoding.packets) {
        for (const DecodedByte& b : p.bytes) {
            const double x0 = f.x(b.time);
            const double x1 = std::max(f.x(b.ackTime), x0 + 1);
            const char* colour = b.ack ? "#1a7f37" : "#cf222e";
            svg += fmt::format("<rect x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" "
                               "rx=\"3\" fill=\"{}\" fill-opacity=\"0.12\" stroke=\"{}\"/>\n",
                               x0, bandTop, x1 - x0, bandHeight, colour, colour);
            svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" fill=\"{}\">{:02x} {}</text>\n", x0 + 3,
                               bandTop + 14, colour, b.value, b.ack ? "A" : "N");
            if (b.afterStart) {
                // The dashed START line already tells a repeated START from a first one.
                svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" fill=\"#555\">0x{:02x} {}"
                                   "</text>\n",
                                   x0 + 3, bandTop + 28, b.value >> 1, (b.value & 1) ? "R" : "W");
            }
        }
    }

    // Time axis with six ticks.
    const double axisY = height - 20;
    svg += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{:.1f}\" y2=\"{}\" stroke=\"#888\"/>\n",
                       left, axisY, left + plotWidth, axisY);
    for (int k = 0; k <= 5; ++k) {
        const double t = t0 + (t1 - t0) * k / 5.0;
        svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" fill=\"#555\" text-anchor=\"middle\">{}"
                           "</text>\n",
                           f.x(t), axisY + 14, escapeXml(timeLabel(t, t1 - t0)));
    }
    svg += "</svg>\n";
    return svg;
}

} // namespace Korvel::Cli
