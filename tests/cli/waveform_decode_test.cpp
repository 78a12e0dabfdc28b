// The decode pipeline in-process: time shifting for captures that begin at or before zero,
// the byte placement against the library's packet text, and the SVG picture.
#include "cli_error.h"
#include "decode_report.h"
#include "session.h"
#include "support/captures.h"
#include "svg_plot.h"
#include "waveform_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace Korvel::Cli {
namespace {

namespace fs = std::filesystem;

std::string capturesDir() {
    return Korvel::Testing::capturesDir().string();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

class Decode : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = DriverLibrary::open(true);
        analyzer_ = std::make_unique<Analyzer>(*library_, KORVEL_FAMILY_QSFP, false);
    }
    const DriverApi& api() const { return analyzer_->api(); }
    AnalyzerHandle handle() const { return analyzer_->handle(); }

    Samples pca9571() {
        const fs::path csv = fs::path(capturesDir()) / "pca9571_warning.csv";
        if (!fs::exists(csv)) {
            return {};
        }
        return loadCapture(csv.string(), {});
    }

    std::unique_ptr<DriverLibrary> library_;
    std::unique_ptr<Analyzer> analyzer_;
};

TEST(PositiveTimeShift, OnlyWhenATimeIsAtOrBelowZero) {
    EXPECT_EQ(positiveTimeShift({1.0, 2.0}), 0);
    EXPECT_EQ(positiveTimeShift({}), 0);
    EXPECT_DOUBLE_EQ(positiveTimeShift({0.0, 0.5, 1.0}), 0.5);
    EXPECT_DOUBLE_EQ(positiveTimeShift({-2.0, -1.5, -1.0}), 2.5);
    EXPECT_DOUBLE_EQ(positiveTimeShift({0.0}), 1.0);
}

TEST_F(Decode, TextMatchesTheExpectedFileAndBytesArePlaced) {
    const Samples s = pca9571();
    if (s.times.empty()) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    const WaveformDecoding d = decodeWaveform(api(), handle(), s, std::nullopt);
    const std::string expected =
        trimmed(readFile(fs::path(capturesDir()) / "pca9571_warning.expected"));
    EXPECT_EQ(d.packetText, expected);
    EXPECT_EQ(directPacketText(api(), handle(), s), expected);
    ASSERT_TRUE(d.bytesPlaced);
    ASSERT_EQ(d.packets.size(), 2u);
    ASSERT_EQ(d.packets[0].bytes.size(), 2u);
    const DecodedByte& address = d.packets[0].bytes[0];
    EXPECT_TRUE(address.afterStart);
    EXPECT_EQ(address.value, 0x4b); // 0x25, read
    EXPECT_TRUE(address.ack);
    EXPECT_FALSE(d.packets[0].bytes[1].ack);
    EXPECT_EQ(formatPacketBytes(d.packets[0]), "S 0x25 (4A/4B) R | 4b ACK d0 NACK");
    EXPECT_EQ(d.starts.size(), 2u);
    EXPECT_EQ(d.stops.size(), 2u);
    // Every byte starts inside its packet, after its START and before its STOP.
    for (const DecodedPacket& p : d.packets) {
        for (const DecodedByte& b : p.bytes) {
            EXPECT_LT(p.start, b.time);
            EXPECT_LT(b.time, p.stop);
        }
    }
}

// An oscilloscope export centred on the trigger: the same capture with every time moved so
// that the trigger is at zero. It must decode to the same packets at the moved times.
TEST_F(Decode, CaptureCentredOnTheTriggerDecodesLikeTheOriginal) {
    const Samples original = pca9571();
    if (original.times.empty()) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    const double trigger = 70e-6;
    Samples centred = original;
    for (double& t : centred.times) {
        t -= trigger;
    }
    ASSERT_LT(centred.times.front(), 0);
    const WaveformDecoding a = decodeWaveform(api(), handle(), original, std::nullopt);
    const WaveformDecoding b = decodeWaveform(api(), handle(), centred, std::nullopt);
    EXPECT_EQ(b.packetText, a.packetText);
    EXPECT_EQ(directPacketText(api(), handle(), centred), a.packetText);
    ASSERT_EQ(b.packets.size(), a.packets.size());
    ASSERT_EQ(b.starts.size(), a.starts.size());
    for (std::size_t i = 0; i < a.starts.size(); ++i) {
        EXPECT_NEAR(b.starts[i], a.starts[i] - trigger, 1e-12);
    }
    for (std::size_t i = 0; i < a.packets.size(); ++i) {
        EXPECT_NEAR(b.packets[i].start, a.packets[i].start - trigger, 1e-12);
        ASSERT_EQ(b.packets[i].bytes.size(), a.packets[i].bytes.size());
        for (std::size_t k = 0; k < a.packets[i].bytes.size(); ++k) {
            EXPECT_NEAR(b.packets[i].bytes[k].time, a.packets[i].bytes[k].time - trigger, 1e-12);
        }
    }
    // Unshifted, the library would lose the packets whose times fall at or below zero.
    std::vector<double> starts(centred.times.size(), 0.0), stops(centred.times.size(), 0.0),
        edges(centred.times.size(), 0.0);
    std::string text(4096, '\0');
    std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
    api().I2C_GetPacket_Direct(handle(), centred.times.data(), centred.scl.data(),
                               centred.sda.data(), static_cast<std::int32_t>(centred.times.size()),
                               edges.data(), &edgeCount, starts.data(), &startCount, stops.data(),
                               &stopCount, text.data());
    EXPECT_NE(std::string(text.c_str()), a.packetText);
}

// The reduced form that large captures are analysed in gives exactly the same results.
TEST_F(Decode, EventSamplesDecodeLikeEverySample) {
    if (capturesDir().empty() || !fs::exists(capturesDir())) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    std::size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(capturesDir())) {
        if (entry.path().extension() != ".sr") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        const Samples all = loadCapture(entry.path().string(), {});
        const Samples events = eventSamples(all);
        EXPECT_LT(events.times.size(), all.times.size());
        EXPECT_EQ(events.times.front(), all.times.front());
        EXPECT_EQ(events.times.back(), all.times.back());
        EXPECT_EQ(directPacketText(api(), handle(), events),
                  directPacketText(api(), handle(), all));
        const WaveformDecoding a = decodeWaveform(api(), handle(), all, 5e-6);
        const WaveformDecoding b = decodeWaveform(api(), handle(), events, 5e-6);
        // The reduced form begins with a longer interval, so its time shift (and with it the
        // last bits of every time) may differ; the text may not.
        EXPECT_EQ(b.packetText, a.packetText);
        EXPECT_EQ(b.edgeCount, a.edgeCount);
        auto near = [](const std::vector<double>& x, const std::vector<double>& y) {
            if (x.size() != y.size()) {
                return false;
            }
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (std::abs(x[i] - y[i]) > 1e-12) {
                    return false;
                }
            }
            return true;
        };
        EXPECT_TRUE(near(b.starts, a.starts));
        EXPECT_TRUE(near(b.stops, a.stops));
        ASSERT_EQ(b.stretches.size(), a.stretches.size());
        for (std::size_t i = 0; i < a.stretches.size(); ++i) {
            EXPECT_NEAR(b.stretches[i].duration, a.stretches[i].duration, 1e-12);
        }
        ++checked;
    }
    EXPECT_GE(checked, 5u);
}

// Synthetic bus: bytes with a clock whose low phase after the acknowledge of byte 0 is held.
Samples synthBus(double stretchAfterFirstByte) {
    Samples s;
    double t = 0;
    const double half = 5e-6;
    auto push = [&](double scl, double sda, double dt) {
        s.times.push_back(t);
        s.scl.push_back(scl);
        s.sda.push_back(sda);
        t += dt;
    };
    const double hi = 3.3, lo = 0.0;
    push(hi, hi, half);
    push(hi, lo, half); // START
    const std::uint8_t bytes[] = {0xA0, 0x10};
    for (std::size_t b = 0; b < 2; ++b) {
        for (int bit = 8; bit >= 0; --bit) {
            const bool value = bit == 0 ? false : ((bytes[b] >> (bit - 1)) & 1) != 0;
            const double sda = value ? hi : lo;
            const double low = (b == 1 && bit == 8) ? half + stretchAfterFirstByte : half;
            push(lo, sda, low);
            push(hi, sda, half);
        }
    }
    push(lo, lo, half);
    push(hi, lo, half);
    push(hi, hi, half); // STOP
    return s;
}

TEST_F(Decode, ClockStretchingIsMeasuredAndPlaced) {
    const Samples s = synthBus(20e-6);
    // A period a little above the clock's 10 us keeps rounding out of the unstretched gaps.
    const double period = 10.5e-6;
    const WaveformDecoding d = decodeWaveform(api(), handle(), s, period);
    EXPECT_EQ(d.packetText, "a0 0 10 0");
    ASSERT_EQ(d.stretches.size(), 1u);
    EXPECT_NEAR(d.stretches[0].duration, 30e-6 - period, 1e-12);
    ASSERT_TRUE(d.stretches[0].time);
    // The acknowledge clock of byte 0 is its ninth rising edge.
    EXPECT_NEAR(*d.stretches[0].time, d.packets[0].bytes[0].time + 8 * 10e-6, 1e-12);
    EXPECT_TRUE(decodeWaveform(api(), handle(), synthBus(0), period).stretches.empty());
}

// Just enough XML checking for a picture: one root, every element closed in order.
bool wellFormed(const std::string& xml) {
    std::vector<std::string> open;
    std::size_t at = xml.find("<svg");
    if (at == std::string::npos) {
        return false;
    }
    const std::regex tag(R"(<(/?)([A-Za-z][\w:-]*)[^<>]*?(/?)>)");
    auto begin = std::sregex_iterator(xml.begin() + static_cast<long>(at), xml.end(), tag);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const bool closing = (*it)[1] == "/";
        const bool selfClosing = (*it)[3] == "/";
        const std::string name = (*it)[2];
        if (closing) {
            if (open.empty() || open.back() != name) {
                return false;
            }
            open.pop_back();
        } else if (!selfClosing) {
            open.push_back(name);
        }
    }
    return open.empty();
}

TEST_F(Decode, PlotIsAValidSvgWithTheDecodedBytes) {
    const Samples s = pca9571();
    if (s.times.empty()) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    const WaveformDecoding d = decodeWaveform(api(), handle(), s, std::nullopt);
    const std::string svg = plotSvg(s, d, "pca9571 <warning> & more");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(wellFormed(svg));
    for (const char* text : {">4b A<", ">d0 N<", ">4a A<", ">d0 A<", ">0x25 R (4B)<",
                             ">0x25 W (4A)<", "&lt;warning&gt; &amp; more", "exported chain"}) {
        EXPECT_NE(svg.find(text), std::string::npos) << text;
    }
    // Two STARTs and two STOPs are marked.
    std::size_t markers = 0;
    for (std::size_t at = 0; (at = svg.find("stroke-dasharray", at)) != std::string::npos; ++at) {
        ++markers;
    }
    EXPECT_EQ(markers, 4u);
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNoTemporary) {
    const fs::path dir = fs::temp_directory_path() / "korvel-cli-atomic";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "out.svg";
    writeFileAtomically(target.string(), "first");
    writeFileAtomically(target.string(), "second");
    EXPECT_EQ(readFile(target), "second");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
    EXPECT_THROW(writeFileAtomically((dir / "missing" / "x.svg").string(), "x"), CliError);
    fs::remove_all(dir);
}

} // namespace
} // namespace Korvel::Cli
