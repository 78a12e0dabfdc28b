/*
 * Runs the instrument's monitor calls and turns the sample words into times and volts, then writes
 * them as CSV or JSON. Each capture function rounds the sample count up to whole blocks, fetches
 * into its own buffers, checks the status and hands the words to a shared step that cuts them to
 * the count asked for. The writers take the finished capture and send their text to the sink in
 * pieces, so a long capture is not built up as one string on the way out.
 */
#include "capture_io.h"

#include "cli_context.h"
#include "cli_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace Korvel::Cli {
namespace {

// Rounds up with integer division: 120 samples give 169 / 50 = 3 blocks, so 150; 150 stays 150 and
// 0 stays 0.
std::size_t wholeBlocks(std::size_t samples) {
    return (samples + kBlockSamples - 1) / kBlockSamples * kBlockSamples;
}

// Times the pauses of the exchange take (1 ms after each fetch, 100 ms around the supply and
// signal captures) plus about a millisecond per USB round trip.
double expectedSeconds(std::size_t blocks, unsigned fetchesPerBlock, double fixedPause) {
    // A bus capture of 1000 samples is 20 blocks with two fetches each, so 40 x 0.002 = 0.08 s.
    return fixedPause + static_cast<double>(blocks * fetchesPerBlock) * 0.002;
}

// Decimals that show one sample count: 3 for the millivolt words.
int decimalsFor(double millivoltsPerCount) {
    // Must be above zero, since the logarithm of zero has no finite value to turn into a count of
    // decimals.
    const double volts = millivoltsPerCount / 1000.0;
    // 1 mV gives 3 and 0.5 mV gives 3.3, rounded up to 4. The small subtraction keeps a logarithm
    // that lands a hair above a whole number from adding a decimal; a count of a volt or more
    // gives 0.
    return std::clamp(static_cast<int>(std::ceil(-std::log10(volts) - 1e-9)), 0, 9);
}

// The traces in `words` must follow the order of the names after "time", and each must hold at
// least `samples` words; words beyond that are the filling of the last block and are dropped.
MonitorCapture assemble(std::vector<std::string> names,
                        const std::vector<const std::vector<std::uint16_t>*>& words,
                        std::size_t samples, double sampleRate, double millivoltsPerCount) {
    MonitorCapture capture;
    capture.columnNames = std::move(names);
    capture.sampleRate = sampleRate;
    capture.voltDecimals = decimalsFor(millivoltsPerCount);
    const double scale = std::pow(10.0, capture.voltDecimals);
    capture.times.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // Divided afresh from the index rather than summed, so rounding errors do not build up
        // over a long capture.
        capture.times[i] = static_cast<double>(i) / sampleRate;
    }
    for (const auto* trace : words) {
        std::vector<double> volts(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            // Rounded to the resolution of a word, so that no digit claims more than was
            // measured.
            volts[i] = std::round((*trace)[i] * millivoltsPerCount / 1000.0 * scale) / scale;
        }
        capture.traces.push_back(std::move(volts));
    }
    return capture;
}

class StringSink final : public OutputSink {
public:
    void write(std::string_view text) override { out.append(text); }
    std::string out;
};

// Collects text and hands it to the sink in pieces of about 64 KiB.
class Chunked {
public:
    // Keeps a reference, so the sink must outlive this object. Nothing is flushed on destruction:
    // a writer has to end with flush() or lose the last piece.
    explicit Chunked(OutputSink& sink) : sink_(sink) {}
    template <typename... Args> void add(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        if (buffer_.size() >= 65536) {
            flush();
        }
    }
    void flush() {
        sink_.write(buffer_);
        buffer_.clear();
    }

private:
    OutputSink& sink_;
    std::string buffer_;
};

} // namespace

MonitorCapture captureBus(const Analyzer& a, std::uint8_t option, std::size_t samples,
                          double sampleRate, double millivoltsPerCount) {
    const std::size_t asked = wholeBlocks(samples);
    std::vector<std::uint16_t> scl(asked, 0), sda(asked, 0);
    std::int32_t status = 0;
    // The lambda sets `status` by reference, and it is checked before the words are used, so a
    // failed capture throws instead of showing the buffers' initial zeros as volts.
    withProgress(expectedSeconds(asked / kBlockSamples, 2, 0), "capturing the bus", [&] {
        status = a.api().I2C_Monitor(a.handle(), option, static_cast<std::uint32_t>(asked),
                                     scl.data(), sda.data());
    });
    Analyzer::require(status, "I2C_Monitor");
    return assemble({"time", "scl", "sda"}, {&scl, &sda}, samples, sampleRate, millivoltsPerCount);
}

MonitorCapture captureVcc(const Analyzer& a, std::uint8_t channel, std::size_t samples,
                          double sampleRate, double millivoltsPerCount) {
    const std::size_t asked = wholeBlocks(samples);
    std::vector<std::uint16_t> words(asked, 0);
    std::int32_t status = 0;
    withProgress(expectedSeconds(asked / kBlockSamples, 1, 0.2), "capturing the supply", [&] {
        // The count is narrowed to 16 bits, so `samples` must not exceed kMaxShortCaptureSamples.
        // That limit is itself 655 whole blocks, so rounding up cannot pass it.
        status = a.api().VCC_Monitor(a.handle(), channel, static_cast<std::uint16_t>(asked),
                                     words.data());
    });
    Analyzer::require(status, "VCC_Monitor");
    return assemble({"time", "volts"}, {&words}, samples, sampleRate, millivoltsPerCount);
}

MonitorCapture captureSignal(const Analyzer& a, std::uint8_t signal, bool analogue,
                             std::size_t samples, double sampleRate, double millivoltsPerCount) {
    const std::size_t asked = wholeBlocks(samples);
    std::vector<std::uint16_t> words(asked, 0);
    std::int32_t status = 0;
    withProgress(expectedSeconds(asked / kBlockSamples, 1, analogue ? 0.2 : 0.1),
                 "capturing the signal", [&] {
                     const auto n = static_cast<std::uint16_t>(asked);
                     // `analogue` also picks the expected pause and the call named in an error, so
                     // the three choices must stay in step.
                     status = analogue ? a.api().Sig_Analogue_Monitor(a.handle(), signal, n,
                                                                      words.data())
                                       : a.api().Sig_Monitor(a.handle(), signal, n, words.data());
                 });
    Analyzer::require(status, analogue ? "Sig_Analogue_Monitor" : "Sig_Monitor");
    return assemble({"time", "volts"}, {&words}, samples, sampleRate, millivoltsPerCount);
}

void writeCaptureCsv(const MonitorCapture& capture, OutputSink& sink) {
    Chunked out(sink);
    for (std::size_t k = 0; k < capture.columnNames.size(); ++k) {
        out.add("{}{}", k ? "," : "", capture.columnNames[k]);
    }
    out.add("\n");
    for (std::size_t i = 0; i < capture.times.size(); ++i) {
        // Nine digits keep neighbouring samples apart: at 2 Msample/s the last time of the longest
        // bus capture, 1.6383995 s, needs eight.
        out.add("{:.9g}", capture.times[i]);
        for (const auto& trace : capture.traces) {
            out.add(",{:.{}f}", trace[i], capture.voltDecimals);
        }
        out.add("\n");
    }
    out.flush();
}

std::string captureCsv(const MonitorCapture& capture) {
    StringSink sink;
    writeCaptureCsv(capture, sink);
    // A member of a local is not moved implicitly on return, so without the move the whole text
    // would be copied.
    return std::move(sink.out);
}

void writeCaptureJson(const Json& head, const MonitorCapture& capture, OutputSink& sink) {
    // The head's own text without its closing brace, then the arrays, which can hold millions
    // of numbers and are written as they are formatted.
    std::string text = jsonText(head);
    // Must match the way jsonText ends an object; otherwise nothing is cut and the arrays land
    // after the closing brace.
    const std::string close = "\n}\n";
    if (text.size() > close.size() &&
        text.compare(text.size() - close.size(), close.size(), close) == 0) {
        text.resize(text.size() - close.size());
    }
    Chunked out(sink);
    // The head goes in as an argument, not as part of the format, so its own braces are left
    // alone.
    out.add("{},\n  \"time\": [", text);
    for (std::size_t i = 0; i < capture.times.size(); ++i) {
        out.add("{}{:.9g}", i ? ", " : "", capture.times[i]);
    }
    out.add("],\n  \"traces\": [");
    for (std::size_t k = 0; k < capture.traces.size(); ++k) {
        out.add("{}[", k ? ", " : "");
        const auto& trace = capture.traces[k];
        for (std::size_t i = 0; i < trace.size(); ++i) {
            out.add("{}{:.{}f}", i ? ", " : "", trace[i], capture.voltDecimals);
        }
        out.add("]");
    }
    // The doubled brace prints as one, closing the object whose end was cut from the head.
    out.add("]\n}}\n");
    out.flush();
}

// The unit is chosen before rounding to six significant digits, so 999999.9 reads "1000
// ksample/s"; 2500000 reads "2.5 Msample/s".
std::string rateText(double samplesPerSecond) {
    if (samplesPerSecond >= 1e6) {
        return fmt::format("{:g} Msample/s", samplesPerSecond / 1e6);
    }
    if (samplesPerSecond >= 1e3) {
        return fmt::format("{:g} ksample/s", samplesPerSecond / 1e3);
    }
    return fmt::format("{:g} sample/s", samplesPerSecond);
}

} // namespace Korvel::Cli
