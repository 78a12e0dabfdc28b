// Where the real captures are, and their reference texts: one lookup for every test program.
// KORVEL_CAPTURES_DIR (set by ctest, and by the Windows stage as a wine path) wins over the
// folder the program was configured with.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Korvel::Testing {

inline std::filesystem::path capturesDir() {
    if (const char* dir = std::getenv("KORVEL_CAPTURES_DIR"); dir != nullptr && *dir != '\0') {
        return std::filesystem::path(dir);
    }
#ifdef KORVEL_TEST_CAPTURES_DIR
    return std::filesystem::path(KORVEL_TEST_CAPTURES_DIR);
#else
    return {};
#endif
}

inline bool haveCaptures() {
    return !capturesDir().empty() && std::filesystem::exists(capturesDir() / "README.md");
}

// A reference text without its line end.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

struct SharedCapture {
    const char* name;
    const char* folder;
    bool quirk; // the exported chain's text (.expected) differs from the bus (.bus)
};

inline constexpr SharedCapture kSharedCaptures[] = {
    {"pca9571_warning", "", false},
    {"ds3231_ex1", "", false},
    {"ad5258_read_eeprom_32_write_eeprom_63_readback_nack_then_ack", "", false},
    {"samsung_syncmaster203b", "", false},
    {"glasgow-firmware-flash_snippet", "", false},
    {"st_m24c02_powerup_and_reset", "bus-quirks", true},
    {"24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay", "bus-quirks", true},
};

inline std::filesystem::path capturePath(const SharedCapture& c, const char* suffix) {
    return capturesDir() / c.folder / (std::string(c.name) + suffix);
}

// What crossed the bus: .bus where the exported chain differs, else .expected.
inline std::string busText(const SharedCapture& c) {
    return readText(capturePath(c, c.quirk ? ".bus" : ".expected"));
}

} // namespace Korvel::Testing
