// Every shared real capture, in both of its forms, must decode to the bytes that crossed the bus.
#include "capture_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using korvel::bus::decode;
using korvel::bus::packetText;
namespace capture = korvel::capture;

std::filesystem::path capturesDir() {
    const char* dir = std::getenv("KORVEL_CAPTURES_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

struct CaptureCase {
    const char* name;
    const char* folder;
    const char* reference; // what crossed the bus
};

constexpr CaptureCase kCaptures[] = {
    {"pca9571_warning", "", ".expected"},
    {"ds3231_ex1", "", ".expected"},
    {"ad5258_read_eeprom_32_write_eeprom_63_readback_nack_then_ack", "", ".expected"},
    {"samsung_syncmaster203b", "", ".expected"},
    {"glasgow-firmware-flash_snippet", "", ".expected"},
    {"st_m24c02_powerup_and_reset", "bus-quirks", ".bus"},
    {"24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay", "bus-quirks", ".bus"},
};

class RealCapture : public ::testing::TestWithParam<std::tuple<CaptureCase, const char*>> {};

TEST_P(RealCapture, BytesMatchTheReference) {
    const auto& [c, form] = GetParam();
    const std::filesystem::path dir = capturesDir() / c.folder;
    const std::filesystem::path file = dir / (std::string(c.name) + form);
    if (capturesDir().empty() || !std::filesystem::exists(file)) {
        GTEST_SKIP() << "captures not available: " << file;
    }
    const capture::Capture cap = capture::readCapture(file.string());
    const auto result = decode(capture::linesFromCapture(cap));
    const std::string want = readText(dir / (std::string(c.name) + c.reference));
    EXPECT_EQ(packetText(result), want) << file;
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
                         ::testing::Combine(::testing::ValuesIn(kCaptures),
                                            ::testing::Values(".csv", ".sr")),
                         caseName);

} // namespace
