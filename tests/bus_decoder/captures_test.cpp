// Every shared real capture, in both of its forms, must decode to the bytes that crossed the bus.
#include "capture/capture_lines.h"
#include "support/captures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Korvel::Bus::decode;
using Korvel::Bus::packetText;
using Korvel::Testing::SharedCapture;
namespace capture = Korvel::Capture;

class RealCapture : public ::testing::TestWithParam<std::tuple<SharedCapture, const char*>> {};

TEST_P(RealCapture, BytesMatchWhatCrossedTheBus) {
    const auto& [c, form] = GetParam();
    if (!Korvel::Testing::haveCaptures()) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    if (std::string(form) == ".sr" && !capture::sigrokSupported()) {
        GTEST_SKIP() << "built without sigrok session files";
    }
    const auto file = Korvel::Testing::capturePath(c, form);
    const capture::Capture cap = capture::readCapture(file.string());
    const auto result = decode(capture::linesFromCapture(cap));
    EXPECT_EQ(packetText(result), Korvel::Testing::busText(c)) << file;
}

// Where the exported chain's rules lose or shift bytes, the decoder must not follow them: the
// reference of the chain (.expected) and of the bus (.bus) stand side by side here.
TEST(BusQuirks, DecoderGivesTheBusWhereTheExportedChainDiffers) {
    if (!Korvel::Testing::haveCaptures()) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    for (const SharedCapture& c : Korvel::Testing::kSharedCaptures) {
        if (!c.quirk) {
            continue;
        }
        const std::string chain =
            Korvel::Testing::readText(Korvel::Testing::capturePath(c, ".expected"));
        const std::string wire = Korvel::Testing::readText(Korvel::Testing::capturePath(c, ".bus"));
        ASSERT_NE(chain, wire) << c.name;
        const auto cap = capture::readCapture(Korvel::Testing::capturePath(c, ".csv").string());
        const std::string decoded = packetText(decode(capture::linesFromCapture(cap)));
        EXPECT_EQ(decoded, wire) << c.name;
        EXPECT_NE(decoded, chain) << c.name;
    }
}

// A real standard-mode capture with one clock cut short: the bytes stay, the timing report
// names that clock.
TEST(RealTiming, ShortenedHighPeriodInARealCaptureIsFlagged) {
    if (!Korvel::Testing::haveCaptures() || !capture::sigrokSupported()) {
        GTEST_SKIP() << "captures or sigrok reading not available";
    }
    capture::Capture cap = capture::readCapture(
        Korvel::Testing::capturePath(Korvel::Testing::kSharedCaptures[3], ".sr").string());
    const auto before =
        Korvel::Bus::decodeLogic(cap.samples, cap.unitSize, cap.sclBit, cap.sdaBit, cap.sampleRate);
    ASSERT_TRUE(before.timing.compliant[0]); // a clean 100 kHz bus
    // The first bit of the fifth byte of the EDID read: SCL falls two samples after it rose.
    const Korvel::Bus::DecodedByte& b = before.segments.back().bytes.at(4);
    const auto rise = static_cast<std::size_t>(std::llround(b.time * cap.sampleRate));
    const std::uint8_t scl = static_cast<std::uint8_t>(1U << cap.sclBit);
    std::size_t i = rise + 2;
    for (; cap.samples[i] & scl; ++i) {
        cap.samples[i] &= static_cast<std::uint8_t>(~scl);
    }
    const auto after =
        Korvel::Bus::decodeLogic(cap.samples, cap.unitSize, cap.sclBit, cap.sdaBit, cap.sampleRate);
    EXPECT_EQ(packetText(after), packetText(before));
    std::vector<Korvel::Bus::Violation> high;
    for (const auto& v : after.timing.violations) {
        if (v.parameter == Korvel::Bus::TimingParameter::HighPeriod) {
            high.push_back(v);
        }
    }
    ASSERT_EQ(high.size(), 1U);
    EXPECT_EQ(high[0].modes, 1U << static_cast<unsigned>(Korvel::Bus::BusMode::Standard));
    EXPECT_DOUBLE_EQ(high[0].time, b.time);
    EXPECT_NEAR(high[0].measured, 2 / cap.sampleRate, 1e-12);
    EXPECT_FALSE(after.timing.compliant[0]);
    EXPECT_TRUE(after.timing.compliant[1]);
}

std::string caseName(const ::testing::TestParamInfo<RealCapture::ParamType>& info) {
    std::string name = std::string(std::get<0>(info.param).name) + std::get<1>(info.param);
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shared, RealCapture,
                         ::testing::Combine(::testing::ValuesIn(Korvel::Testing::kSharedCaptures),
                                            ::testing::Values(".csv", ".sr")),
                         caseName);

} // namespace
