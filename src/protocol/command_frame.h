// The 64-byte request frame and the codes of its header bytes: the protocol that host and
// instrument both speak. Protocol constants keep the upper-case names the instrument's
// documents give them; the library's own constants elsewhere are kCamelCase.
//
// Every request is one frame, filled in place by the operation and written whole. A request
// writes only the bytes it names; the others keep what earlier requests left, because the
// instrument's firmware is known to receive them that way (the frame is never cleared).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace Korvel {

inline constexpr std::size_t FRAME_SIZE = 64;

inline constexpr std::uint8_t MARKER_COMMAND = 0xFC;
inline constexpr std::uint8_t MARKER_PING = 0xFA;
inline constexpr std::uint8_t MARKER_I2C = 0xF2;

inline constexpr std::uint8_t ACCESS_SET = 0;
inline constexpr std::uint8_t ACCESS_GET = 1;

// Groups of MARKER_COMMAND requests (frame byte 3).
inline constexpr std::uint8_t GROUP_BUS_DIRECTION = 0;
inline constexpr std::uint8_t GROUP_CAPTURE_START = 1;
inline constexpr std::uint8_t GROUP_CAPTURE_FETCH = 2;
inline constexpr std::uint8_t GROUP_MONITOR_LEVEL = 3;
inline constexpr std::uint8_t GROUP_MONITOR_LEVEL_STATUS = 4;
inline constexpr std::uint8_t GROUP_SIGNAL = 5;
inline constexpr std::uint8_t GROUP_SLAVE_EEPROM = 6;
inline constexpr std::uint8_t GROUP_MASTER_CONFIG = 7;
inline constexpr std::uint8_t GROUP_SLAVE_CONFIG = 8;
// MARKER_I2C requests always carry group 1; MARKER_PING requests group 0.
inline constexpr std::uint8_t GROUP_I2C_TRANSFER = 1;
inline constexpr std::uint8_t GROUP_PING = 0;

// Capture and level sources (frame byte 4 of groups 1 to 4).
inline constexpr std::uint8_t SOURCE_I2C_BUS = 0;
inline constexpr std::uint8_t SOURCE_VCC = 1;
inline constexpr std::uint8_t SOURCE_SIGNAL = 2;

// Signal operations (frame byte 5 of group 5).
inline constexpr std::uint8_t SIGNAL_OP_STATE = 0;
inline constexpr std::uint8_t SIGNAL_OP_MODE = 1;
inline constexpr std::uint8_t SIGNAL_OP_PULLUP = 2;

// The instrument's one-byte name of a signal; NO_SIGNAL_CODE goes out for a host index that
// its family's map does not list.
using SignalCode = std::uint8_t;
inline constexpr SignalCode NO_SIGNAL_CODE = 255;

// Trace codes of the bus monitor's two traces (frame byte 5 of its fetches).
inline constexpr std::uint8_t TRACE_CODE_FIRST = 3;
inline constexpr std::uint8_t TRACE_CODE_SECOND = 4;

inline constexpr std::uint32_t PING_REPLY_LENGTH = 20;
inline constexpr std::uint32_t CAPTURE_BLOCK_BYTES = 100;
inline constexpr std::uint32_t CAPTURE_BLOCK_SAMPLES = CAPTURE_BLOCK_BYTES / 2;
inline constexpr std::size_t PAYLOAD_OFFSET = 7;
inline constexpr std::size_t PAYLOAD_CAPACITY = FRAME_SIZE - PAYLOAD_OFFSET; // 57
inline constexpr std::size_t WRITE_PIECE_SIZE = 64;

// Byte positions of the header.
inline constexpr std::size_t FRAME_MARKER = 0;
inline constexpr std::size_t FRAME_ACCESS_MODE = 1;
inline constexpr std::size_t FRAME_TRANSFER_LENGTH = 2;
inline constexpr std::size_t FRAME_GROUP = 3;

struct CommandFrame {
    std::array<std::uint8_t, FRAME_SIZE> bytes{};

    std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
    const std::uint8_t* data() const { return bytes.data(); }
    std::uint8_t* data() { return bytes.data(); }

    // Writes the three header bytes that every request writes (byte 2 is left alone).
    void setHeader(std::uint8_t marker, std::uint8_t accessMode, std::uint8_t group) {
        bytes[FRAME_MARKER] = marker;
        bytes[FRAME_ACCESS_MODE] = accessMode;
        bytes[FRAME_GROUP] = group;
    }

    // Writes the listed (position, value) pairs and nothing else.
    void set(std::initializer_list<std::pair<std::size_t, std::uint8_t>> fields) {
        for (const auto& [position, value] : fields) {
            bytes[position] = value;
        }
    }
};

static_assert(sizeof(CommandFrame) == FRAME_SIZE);

} // namespace Korvel
