#include "analyzer/analyzer_base.h"

#include "transport/discovery.h"

#include <algorithm>
#include <array>

namespace Korvel {

namespace {
constexpr std::uint32_t kWriteTimeoutMs = 100;
constexpr std::uint32_t kPingReadTimeoutMs = 100;
constexpr std::uint32_t kPiecePauseMs = 10;
} // namespace

AnalyzerBase::AnalyzerBase(DeviceLayer& layer, const char* vidPid)
    : MonitorLevelTable(kMonitorLevels), VccLevelTable(kVccLevels),
      port(std::make_unique<USBPort>(layer, vidPid)), vidPidFilter(vidPid) {}

AnalyzerBase::~AnalyzerBase() = default;

std::int32_t AnalyzerBase::OpenUSBPort() {
    return port->OpenPipes();
}

bool AnalyzerBase::CloseUSBPort() {
    return port->ClosePipes();
}

std::int32_t AnalyzerBase::GetDeviceCount() {
    return FindDeviceIndex(port->layer(), vidPidFilter) >= 0 ? 1 : 0;
}

std::int32_t AnalyzerBase::Ping(std::uint8_t* reply) {
    replyLength = PING_REPLY_LENGTH;
    frame.setHeader(MARKER_PING, ACCESS_GET, GROUP_PING);
    // A null reply is skipped as every null out-parameter is: the request still goes out.
    std::array<std::uint8_t, PING_REPLY_LENGTH> unused;
    return port->Exchange(frame.data(), reply != nullptr ? reply : unused.data(), &replyLength,
                          kPingReadTimeoutMs);
}

std::int32_t AnalyzerBase::I2C_WritePacket(std::uint8_t deviceAddress, const std::uint8_t* data,
                                           std::uint8_t length, std::uint8_t firstFlag,
                                           std::uint8_t lastFlag) {
    // Without data there is nothing true to put on the bus: sending the bytes the frame still
    // holds (or zeros) would write to the module what the host never gave. Refused, unsent.
    if (data == nullptr && length > 0) {
        return 0;
    }
    // A frame carries at most 57 payload bytes. A longer payload goes out as a chain of
    // requests that continue one bus transfer: the first carries firstFlag, the last lastFlag.
    // The chain stops at the first failure, since later bytes would land at the wrong place.
    const std::size_t total = length;
    std::size_t offset = 0;
    do {
        const std::size_t pieceLength = std::min(PAYLOAD_CAPACITY, total - offset);
        const bool first = offset == 0;
        const bool last = offset + pieceLength == total;
        frame.setHeader(MARKER_I2C, ACCESS_SET, GROUP_I2C_TRANSFER);
        frame[FRAME_TRANSFER_LENGTH] = static_cast<std::uint8_t>(pieceLength);
        frame[4] = deviceAddress;
        frame[5] = first ? firstFlag : 0;
        frame[6] = last ? lastFlag : 0;
        if (pieceLength > 0) {
            std::copy_n(data + offset, pieceLength, frame.data() + PAYLOAD_OFFSET);
        }
        if (Send(*port, frame, kWriteTimeoutMs) == STATUS_NOT_DONE) {
            return 0;
        }
        offset += pieceLength;
    } while (offset < total);
    return 1;
}

std::int32_t AnalyzerBase::I2C_Master_Write(std::uint8_t deviceAddress, const std::uint8_t* data,
                                            std::uint8_t length, std::uint8_t firstFlag,
                                            std::uint8_t lastFlag) {
    // Refused as a single request is (I2C_WritePacket), before any piece or pause.
    if (data == nullptr && length > 0) {
        return 0;
    }
    const std::size_t fullPieces = length / WRITE_PIECE_SIZE;
    const std::size_t remainder = length % WRITE_PIECE_SIZE;
    const std::size_t pieceCount = fullPieces + (remainder != 0 ? 1 : 0);
    std::int32_t result = 1;
    for (std::size_t i = 0; i < pieceCount; ++i) {
        const bool full = i < fullPieces;
        const auto pieceLength = static_cast<std::uint8_t>(full ? WRITE_PIECE_SIZE : remainder);
        const std::uint8_t first = i == 0 ? firstFlag : 0;
        const std::uint8_t last = i + 1 == pieceCount ? lastFlag : 0;
        // A failed piece does not stop the transfer; the result reports it.
        result &= I2C_WritePacket(deviceAddress, data + WRITE_PIECE_SIZE * i, pieceLength, first,
                                  last) == 1
                      ? 1
                      : 0;
        if (full) {
            pause(kPiecePauseMs);
        }
    }
    return result;
}

std::int32_t AnalyzerBase::I2C_Master_Read(std::uint8_t deviceAddress, std::uint8_t* buffer,
                                           std::uint8_t length, std::uint8_t firstFlag,
                                           std::uint8_t lastFlag) {
    frame.setHeader(MARKER_I2C, ACCESS_GET, GROUP_I2C_TRANSFER);
    frame[FRAME_TRANSFER_LENGTH] = length;
    frame.set({{4, deviceAddress}, {5, firstFlag}, {6, lastFlag}});
    // Straight into the host's buffer: bytes past those received stay as they were. A null
    // buffer is skipped as every null out-parameter is: the request still goes out.
    std::array<std::uint8_t, 255> unused;
    return SendAndReceive(*port, frame, buffer != nullptr ? buffer : unused.data(), length,
                          kDefaultTimeouts);
}

// The do-nothing stubs of operations that not every family offers.
std::int32_t AnalyzerBase::I2C_Slave_Config_Status(std::uint8_t*, std::uint16_t*) {
    return 0;
}
std::int32_t AnalyzerBase::I2C_Slave_Config(std::uint8_t, std::uint16_t) {
    return 0;
}
std::int32_t AnalyzerBase::Sig_Monitor(std::uint8_t, std::uint16_t, std::uint16_t*) {
    return 0;
}
std::int32_t AnalyzerBase::Sig_Meas_PullUP(std::uint8_t, std::uint16_t*) {
    return 0;
}
std::int32_t AnalyzerBase::Sig_Analogue_Monitor(std::uint8_t, std::uint16_t, std::uint16_t*) {
    return 0;
}

} // namespace Korvel
