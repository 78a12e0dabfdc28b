// Host-side helpers for talking to a virtual module the way host code does on hardware.
#pragma once

#include "sim/module/virtual_module.h"

#include <cstdint>
#include <vector>

namespace Korvel::Sim::Testing {

// The usual register read: the offset written without STOP, then a read after a repeated START.
inline std::vector<std::uint8_t> readAt(ModuleSlot& m, std::uint8_t address, std::uint8_t offset,
                                        std::size_t n) {
    std::vector<std::uint8_t> out(n, 0xEE);
    m.masterWrite(address, &offset, 1, true, false);
    m.masterRead(address, out.data(), n, true, true);
    return out;
}

inline std::uint8_t readByte(ModuleSlot& m, std::uint8_t address, std::uint8_t offset) {
    return readAt(m, address, offset, 1)[0];
}

inline MasterResult writeAt(ModuleSlot& m, std::uint8_t address, std::uint8_t offset,
                            std::vector<std::uint8_t> bytes) {
    bytes.insert(bytes.begin(), offset);
    return m.masterWrite(address, bytes.data(), bytes.size(), true, true);
}

inline void selectPage(ModuleSlot& m, std::uint8_t page, std::uint8_t bank = 0) {
    writeAt(m, 0xA0, 126, {bank, page});
}

inline std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

} // namespace Korvel::Sim::Testing
