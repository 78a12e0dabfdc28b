#include "svg_plot.h"

#include "cli_error.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <type_traits>

#if KORVEL_CLI_HAVE_RSVG
#include <cairo.h>
#include <dlfcn.h>
#include <librsvg/rsvg.h>
#endif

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
        const double columnEnd =
            f.t0 + (f.t1 - f.t0) * (static_cast<double>(c + 1) / static_cast<double>(columns));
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

Picture chainPicture(const WaveformDecoding& decoding, const std::string& title) {
    Picture p;
    p.title = title;
    p.subtitle =
        fmt::format("exported chain (I2C_Get_Edges, I2C_ConvertYdataToBinary, "
                    "I2C_Get_Packets): {} STARTs, {} STOPs, {} packets",
                    decoding.starts.size(), decoding.stops.size(), decoding.packets.size());
    // A START with no STOP since the one before it is a repeated START.
    std::size_t stop = 0;
    bool open = false;
    for (double t : decoding.starts) {
        bool stopped = false;
        while (stop < decoding.stops.size() && decoding.stops[stop] < t) {
            ++stop;
            stopped = true;
        }
        p.markers.push_back({t, open && !stopped ? "Sr" : "S"});
        open = true;
    }
    for (double t : decoding.stops) {
        p.markers.push_back({t, "P"});
    }
    for (const DecodedPacket& packet : decoding.packets) {
        for (const DecodedByte& b : packet.bytes) {
            p.bytes.push_back(PlotByte{b.time, b.ackTime, b.value, b.ack, b.afterStart, false});
        }
    }
    return p;
}

std::string plotSvg(const Samples& samples, const Picture& picture, std::string* note) {
    double t0 = samples.times.empty() ? 0 : samples.times.front();
    double t1 = samples.times.empty() ? 1 : samples.times.back();
    if (picture.window.any()) {
        t0 = picture.window.from.value_or(t0);
        t1 = picture.window.to.value_or(t1);
    } else if (!picture.markers.empty()) {
        // Long idle stretches say nothing: show the traffic, from a little before the first
        // START to a little after the last condition.
        double first = picture.markers.front().first;
        double last = first;
        for (const auto& m : picture.markers) {
            first = std::min(first, m.first);
            last = std::max(last, m.first);
        }
        const double margin = std::max((last - first) * 0.03, (t1 - t0) * 1e-4);
        t0 = std::max(t0, first - margin);
        t1 = std::min(t1, last + margin);
    }
    if (!(t1 > t0)) {
        t1 = t0 + 1;
    }
    std::size_t byteCount = 0;
    for (const PlotByte& b : picture.bytes) {
        byteCount += b.time >= t0 && b.time <= t1 ? 1 : 0;
    }
    // Wide enough to label each byte, but never wider than a viewer shows readably: past that
    // the bytes are drawn without their labels and the user is told to pick a window.
    constexpr double kWidest = 4000;
    const double plotWidth = std::clamp(static_cast<double>(byteCount) * 80.0, 1200.0, kWidest);
    const double perByte = byteCount > 0 ? plotWidth / static_cast<double>(byteCount) : plotWidth;
    const bool byteLabels = perByte >= 36;
    const bool addressLabels = perByte >= 80;
    if (note != nullptr) {
        note->clear();
        if (!byteLabels || !addressLabels) {
            *note = fmt::format("the picture shows {} bytes in {:.0f} px, too many to label {}; "
                                "choose a window with --from and --to",
                                byteCount, plotWidth, byteLabels ? "every address" : "them");
        }
    }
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
    svg += fmt::format("<text x=\"{}\" y=\"20\" font-size=\"14\">{}</text>\n", left,
                       escapeXml(picture.title));
    svg += fmt::format("<text x=\"{}\" y=\"38\" fill=\"#555\">{}</text>\n", left,
                       escapeXml(picture.subtitle));

    // STARTs green, STOPs red, across both traces.
    for (const auto& [t, label] : picture.markers) {
        if (t < t0 || t > t1) {
            continue;
        }
        const char* colour = label[0] == 'P' ? "#cf222e" : "#1a7f37";
        const double x = f.x(t);
        svg += fmt::format("<line x1=\"{:.1f}\" y1=\"{}\" x2=\"{:.1f}\" y2=\"{}\" stroke=\"{}\" "
                           "stroke-dasharray=\"3,3\"/>\n",
                           x, sclTop - 10, x, sdaTop + traceHeight + 5, colour);
        svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" fill=\"{}\" text-anchor=\"middle\">{}"
                           "</text>\n",
                           x, sdaTop + traceHeight + 18, colour, label);
    }

    svg += fmt::format("<text x=\"10\" y=\"{}\">SCL</text>\n", sclTop + traceHeight / 2);
    svg += fmt::format("<text x=\"10\" y=\"{}\">SDA</text>\n", sdaTop + traceHeight / 2);
    svg += fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"#0969da\" stroke-width=\"1.2\"/>\n",
                       tracePath(samples.times, samples.scl, f, sclTop, traceHeight, vmax));
    svg += fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"#8250df\" stroke-width=\"1.2\"/>\n",
                       tracePath(samples.times, samples.sda, f, sdaTop, traceHeight, vmax));

    // Each byte as a box from its first clock to its acknowledge clock, between the traces.
    for (const PlotByte& b : picture.bytes) {
        if (b.time < t0 || b.time > t1) {
            continue;
        }
        const double x0 = f.x(b.time);
        const double x1 = std::max(f.x(std::min(b.ackTime, t1)), x0 + 1);
        const char* colour = b.ack ? "#1a7f37" : "#cf222e";
        svg += fmt::format("<rect x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\" "
                           "rx=\"3\" fill=\"{}\" fill-opacity=\"0.12\" stroke=\"{}\"/>\n",
                           x0, bandTop, x1 - x0, bandHeight, colour, colour);
        if (byteLabels) {
            svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" fill=\"{}\">{:02x} {}</text>\n", x0 + 3,
                               bandTop + 14, colour, b.value, b.ack ? "A" : "N");
        }
        if (b.address && addressLabels) {
            // The 7-bit address, its direction, and the 8-bit form of that direction.
            const std::string label = b.tenBitHeader
                                          ? std::string("10-bit")
                                          : fmt::format("0x{:02x} {} ({:02X})", b.value >> 1,
                                                        (b.value & 1) ? "R" : "W", b.value);
            svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" fill=\"#555\" font-size=\"10\">{}"
                               "</text>\n",
                               x0 + 3, bandTop + 28, label);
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

std::string plotSvg(const Samples& samples, const WaveformDecoding& decoding,
                    const std::string& title) {
    return plotSvg(samples, chainPicture(decoding, title));
}

namespace {

bool endsWith(const std::string& path, const char* suffix) {
    const std::string s = suffix;
    if (path.size() < s.size()) {
        return false;
    }
    std::string end = path.substr(path.size() - s.size());
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return end == s;
}

#if KORVEL_CLI_HAVE_RSVG
// librsvg is loaded when a PNG is first written, not when the tool starts: it and what it
// pulls in (cairo, glib, pango, fontconfig, ...) take every run of the tool a dozen
// milliseconds to map and bind, and only a PNG plot needs them.
constexpr const char* kRsvgLibrary = "librsvg-2.so.2";

struct Rsvg {
    decltype(&rsvg_handle_new_from_data) newFromData = nullptr;
    decltype(&rsvg_handle_get_intrinsic_size_in_pixels) intrinsicSize = nullptr;
    decltype(&rsvg_handle_render_document) render = nullptr;
    decltype(&g_object_unref) unref = nullptr;
    decltype(&g_error_free) errorFree = nullptr;
    decltype(&cairo_image_surface_create) surfaceCreate = nullptr;
    decltype(&cairo_create) create = nullptr;
    decltype(&cairo_surface_write_to_png_stream) writePng = nullptr;
    decltype(&cairo_destroy) destroy = nullptr;
    decltype(&cairo_surface_destroy) surfaceDestroy = nullptr;
};

// The library's functions (cairo's and glib's through its dependencies), or a message that
// says why there are none.
const Rsvg& rsvg(const std::string& path) {
    static const Rsvg* const loaded = []() -> const Rsvg* {
        void* library = ::dlopen(kRsvgLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return nullptr;
        }
        static Rsvg r;
        bool all = true;
        const auto bind = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                ::dlsym(library, name));
            all = all && function != nullptr;
        };
        bind(r.newFromData, "rsvg_handle_new_from_data");
        bind(r.intrinsicSize, "rsvg_handle_get_intrinsic_size_in_pixels");
        bind(r.render, "rsvg_handle_render_document");
        bind(r.unref, "g_object_unref");
        bind(r.errorFree, "g_error_free");
        bind(r.surfaceCreate, "cairo_image_surface_create");
        bind(r.create, "cairo_create");
        bind(r.writePng, "cairo_surface_write_to_png_stream");
        bind(r.destroy, "cairo_destroy");
        bind(r.surfaceDestroy, "cairo_surface_destroy");
        return all ? &r : nullptr;
    }();
    if (loaded == nullptr) {
        throw CliError(fmt::format("cannot write {}: PNG pictures are rendered by librsvg ({}), "
                                   "which is not installed (Debian: librsvg2-2); name the file "
                                   ".svg",
                                   path, kRsvgLibrary));
    }
    return *loaded;
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The SVG rendered by librsvg onto a cairo image of its own size.
std::string renderPng(const std::string& path, const std::string& svg) {
    const Rsvg& r = rsvg(path);
    const auto failed = [&](GError* error, const char* otherwise) {
        const std::string why = error != nullptr ? error->message : otherwise;
        if (error != nullptr) {
            r.errorFree(error);
        }
        return CliError(fmt::format("cannot render the picture as PNG: {}", why));
    };
    GError* error = nullptr;
    RsvgHandle* handle =
        r.newFromData(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
    if (handle == nullptr) {
        throw failed(error, "unknown error");
    }
    gdouble w = 0, h = 0;
    if (!r.intrinsicSize(handle, &w, &h)) {
        w = 1200;
        h = 300;
    }
    cairo_surface_t* surface = r.surfaceCreate(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(w)),
                                               static_cast<int>(std::ceil(h)));
    cairo_t* cr = r.create(surface);
    const RsvgRectangle viewport{0, 0, w, h};
    const bool drawn = r.render(handle, cr, &viewport, &error) != 0;
    std::string png;
    const cairo_status_t written =
        drawn ? r.writePng(surface, appendPng, &png) : CAIRO_STATUS_NO_MEMORY;
    r.destroy(cr);
    r.surfaceDestroy(surface);
    r.unref(handle);
    if (!drawn || written != CAIRO_STATUS_SUCCESS) {
        throw failed(error, "cairo could not write it");
    }
    return png;
}
#endif

} // namespace

void writePlot(const std::string& path, const std::string& svg) {
    if (endsWith(path, ".svg")) {
        writeFileAtomically(path, svg);
        return;
    }
    if (endsWith(path, ".png")) {
#if KORVEL_CLI_HAVE_RSVG
        writeFileAtomically(path, renderPng(path, svg));
        return;
#else
        throw CliError(fmt::format("cannot write {}: this build of korvel writes pictures as SVG "
                                   "only (it was built without librsvg); name the file .svg",
                                   path));
#endif
    }
    throw CliError(fmt::format("--plot {}: the picture is written as SVG or PNG, so the name must "
                               "end in .svg or .png",
                               path));
}

} // namespace Korvel::Cli
