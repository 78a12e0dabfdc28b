// The pieces every device operation is built from: a reply buffer that starts zeroed, the
// status arithmetic of multi-request operations, and the capture engine that fetches blocks.
//
// A request is a few frame bytes plus Send or SendAndReceive; nothing here opens its own
// write/read loop.
#pragma once

#include "protocol/command_frame.h"
#include "transport/usb_port.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Korvel::Requests {

inline constexpr std::uint32_t kEepromTimeoutMs = 1000;
inline constexpr Timeouts kEepromReadTimeouts{100, kEepromTimeoutMs};
inline constexpr Timeouts kBusMonitorStartTimeouts{100, 11000};
inline constexpr std::uint32_t kCaptureSettleMs = 100;
inline constexpr std::uint32_t kBlockPauseMs = 1;
// The wire carries a capture's byte count in 16 bits, the bus monitor's block index too.
inline constexpr std::uint32_t kMaxShortByteCount = 0xFFFF;
inline constexpr std::uint64_t kMaxBusMonitorBlocks = 0x10000;

// A reply of N bytes. It starts zeroed, so bytes that did not arrive read as zero rather
// than as what an earlier request left.
template <std::size_t N> struct Reply {
    std::array<std::uint8_t, N> bytes{};
    std::int32_t status = STATUS_NOT_DONE;

    std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
    std::uint16_t bigEndian16(std::size_t i) const {
        return static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
    }
    std::uint16_t littleEndian16(std::size_t i) const {
        return static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8);
    }
    std::uint32_t bigEndian32(std::size_t i) const {
        return std::uint32_t{bytes[i]} << 24 | std::uint32_t{bytes[i + 1]} << 16 |
               std::uint32_t{bytes[i + 2]} << 8 | bytes[i + 3];
    }
};

template <std::size_t N>
Reply<N> receive(USBPort& port, const CommandFrame& frame, Timeouts timeouts = kDefaultTimeouts) {
    Reply<N> reply;
    reply.status = SendAndReceive(port, frame, reply.bytes.data(), N, timeouts);
    return reply;
}

// Out-parameters are the host's; a null one is skipped rather than written through.
template <typename T, typename V> void store(T* out, V value) {
    if (out != nullptr) {
        *out = static_cast<T>(value);
    }
}

// The status of several requests taken together: any failure fails the whole, else any
// short reply makes it short.
constexpr std::int32_t combine(std::int32_t a, std::int32_t b) {
    if (a == STATUS_NOT_DONE || b == STATUS_NOT_DONE) {
        return STATUS_NOT_DONE;
    }
    return a == STATUS_SHORT_REPLY || b == STATUS_SHORT_REPLY ? STATUS_SHORT_REPLY
                                                              : STATUS_COMPLETE;
}

// One trace of a capture: the code its fetches carry in frame byte 5 (left as the start
// request set it when writesCode is false) and the host's array that receives its samples.
struct CaptureTrace {
    std::uint8_t code = 0;
    bool writesCode = true;
    std::uint16_t* samples = nullptr;
};

// Fetches blocks 0 .. blockCount - 1 of a started capture, every trace of a block in turn,
// pausing after each fetch. Returns the combined status of every fetch (1 when none was due).
inline std::int32_t fetchBlocks(USBPort& port, CommandFrame& frame, std::uint8_t source,
                                std::span<const CaptureTrace> traces, std::uint32_t blockCount) {
    std::int32_t result = STATUS_COMPLETE;
    std::array<std::uint8_t, CAPTURE_BLOCK_BYTES> buffer;
    for (std::uint32_t block = 0; block < blockCount; ++block) {
        for (const CaptureTrace& trace : traces) {
            frame.setHeader(MARKER_COMMAND, ACCESS_GET, GROUP_CAPTURE_FETCH);
            frame[4] = source;
            if (trace.writesCode) {
                frame[5] = trace.code;
            }
            frame[6] = static_cast<std::uint8_t>(block >> 8);
            frame[7] = static_cast<std::uint8_t>(block);
            // Every fetch starts from zero, so a lost block never repeats the one before it.
            buffer.fill(0);
            result = combine(result, SendAndReceive(port, frame, buffer.data(), CAPTURE_BLOCK_BYTES,
                                                    kDefaultTimeouts));
            if (trace.samples != nullptr) {
                std::uint16_t* out = trace.samples + std::size_t{block} * CAPTURE_BLOCK_SAMPLES;
                for (std::size_t k = 0; k < CAPTURE_BLOCK_SAMPLES; ++k) {
                    out[k] = static_cast<std::uint16_t>(buffer[2 * k] | buffer[2 * k + 1] << 8);
                }
            }
            port.layer().sleepMs(kBlockPauseMs);
        }
    }
    return result;
}

} // namespace Korvel::Requests
