// Every shared real capture, in both of its forms, must decode to the bytes that crossed the bus.
#include "capture_lines.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using korvel::bus::decode;
using korvel::bus::packetText;
using korvel::test::SharedCapture;
namespace capture = korvel::capture;

class RealCapture : public ::testing::TestWithParam<std::tuple<SharedCapture, const char*>> {};

TEST_P(RealCapture, BytesMatchWhatCrossedTheBus) {
    const auto& [c, form] = GetParam();
    if (!korvel::test::haveCaptures()) {
        GTEST_SKIP() << "KORVEL_CAPTURES_DIR not set or empty";
    }
    if (std::string(form) == ".sr" && !capture::sigrokSupported()) {
        GTEST_SKIP() << "built without sigrok session files";
    }
    const auto file = korvel::test::capturePath(c, form);
    const capture::Capture cap = capture::readCapture(file.string());
    const auto result = decode(capture::linesFromCapture(cap));
    EXPECT_EQ(packetText(result), korvel::test::busText(c)) << file;
}

// Where the exported chain's rules lose or shift bytes, the decoder must not follow them: the
// reference of the chain (.expected) and of the bus (.bus) stand side by side here.
TEST(BusQuirks, DecoderGivesTheBusWhereTheExportedChainDiffers) {
    if (!korvel::test::haveCaptures()) {
        GTEST_SKIP() << "KORVEL_CAPTURES_DIR not set or empty";
    }
    for (const SharedCapture& c : korvel::test::kSharedCaptures) {
        if (!c.quirk) {
            continue;
        }
        const std::string chain = korvel::test::readText(korvel::test::capturePath(c, ".expected"));
        const std::string wire = korvel::test::readText(korvel::test::capturePath(c, ".bus"));
        ASSERT_NE(chain, wire) << c.name;
        const auto cap = capture::readCapture(korvel::test::capturePath(c, ".csv").string());
        const std::string decoded = packetText(decode(capture::linesFromCapture(cap)));
        EXPECT_EQ(decoded, wire) << c.name;
        EXPECT_NE(decoded, chain) << c.name;
    }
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
                         ::testing::Combine(::testing::ValuesIn(korvel::test::kSharedCaptures),
                                            ::testing::Values(".csv", ".sr")),
                         caseName);

} // namespace
