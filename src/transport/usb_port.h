// The analyzer's link to its instrument: two pipes below the device path, timed transfers,
// and the rule that an invalid handle (instrument unplugged) drops both pipes.
#pragma once

#include "protocol/command_frame.h"
#include "transport/device_layer.h"

#include <cstdint>

namespace Korvel {

inline constexpr std::uint32_t EXCHANGE_WRITE_TIMEOUT_MS = 100;

class USBPort {
public:
    USBPort(DeviceLayer& layer, const char* vidPidFilter);
    ~USBPort() = default;
    USBPort(const USBPort&) = delete;
    USBPort& operator=(const USBPort&) = delete;

    // Finds the family's instrument and opens both pipes: 1 when both are open, else 0.
    // Pipes still held from an earlier open are closed first.
    std::int32_t OpenPipes();
    // Closes every valid pipe: true when all that were open closed without error.
    bool ClosePipes();
    // One timed 64-byte write; 1 written, 0 failed. Records the outcome for the drop rule.
    std::int32_t WriteFrame(PipeHandle pipe, const std::uint8_t* request, std::uint32_t* bytesDone,
                            std::uint32_t timeoutMs);
    // One timed read of up to n bytes; 1 read (possibly fewer), 0 failed.
    std::int32_t ReadReply(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t n,
                           std::uint32_t* bytesDone, std::uint32_t timeoutMs);
    // After a failed transfer: closes both pipes when it failed with an invalid handle.
    void DropPipesOnInvalidHandle();
    // Write then read, with the fixed 100 ms write timeout (Ping's sequence).
    std::int32_t Exchange(const std::uint8_t* request, std::uint8_t* reply,
                          std::uint32_t* replyLength, std::uint32_t readTimeoutMs);

    bool isOpen() const { return writePipe != kInvalidPipe && readPipe != kInvalidPipe; }
    DeviceLayer& layer() { return *layer_; }

    // Fields in the record's documented order.
    std::int32_t deviceIndex = -1;
    const char* vidPidFilter;
    const char* writePipeSuffix = PIPE_SUFFIX;
    const char* readPipeSuffix = PIPE_SUFFIX;
    PipeHandle writePipe = kInvalidPipe;
    PipeHandle readPipe = kInvalidPipe;

private:
    std::int32_t finishTransfer(PipeHandle pipe, const TransferOutcome& outcome,
                                std::uint32_t* bytesDone);
    DeviceLayer* layer_;
    TransferErrorKind lastError_ = TransferErrorKind::None;
};

// The two request sequences every device operation uses. Both check that the port is open
// before writing; on a failed transfer they run the drop rule.
struct Timeouts {
    std::uint32_t writeMs = 100;
    std::uint32_t readMs = 100;
};
inline constexpr Timeouts kDefaultTimeouts{100, 100};

enum TransferStatus : std::int32_t {
    STATUS_NOT_DONE = 0,
    STATUS_COMPLETE = 1,
    STATUS_SHORT_REPLY = 2,
};

// Send: write the frame, read nothing. 1 written, 0 not.
std::int32_t Send(USBPort& port, const CommandFrame& frame, std::uint32_t writeTimeoutMs);

// Send and receive: write, then read a reply of n bytes into `reply`. `received` (optional)
// gets the byte count. 1 complete, 2 short, 0 failed or port not open.
std::int32_t SendAndReceive(USBPort& port, const CommandFrame& frame, std::uint8_t* reply,
                            std::uint32_t n, Timeouts timeouts, std::uint32_t* received = nullptr);

} // namespace Korvel
