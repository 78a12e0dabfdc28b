// The device operations of the family classes: captures, monitor levels, bus direction and
// master configuration, slave emulation and EEPROM, and the sideband signals.
//
// Each operation sets a few frame bytes and sends them; the families differ only by the row of
// kFamilies they read.
#include "analyzer/analyzers.h"
#include "analyzer/device_requests.h"
#include "analyzer/family_analyzer.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace Korvel {

using Requests::CaptureTrace;
using Requests::combine;
using Requests::receive;
using Requests::store;

namespace {

// Level n is table entry n - 1; there is no entry to read for any other number.
double levelValueOf(const std::array<double, LEVEL_COUNT>& table, std::uint8_t level) {
    return level >= 1 && level <= LEVEL_COUNT ? table[level - 1] : 0.0;
}

void setByteCount16(CommandFrame& frame, std::size_t position, std::uint16_t byteCount) {
    frame[position] = static_cast<std::uint8_t>(byteCount >> 8);
    frame[position + 1] = static_cast<std::uint8_t>(byteCount);
}

// The 16-bit byte count of a one-trace capture, or nothing when the wire cannot carry it:
// a wrapped count would fetch fewer blocks than asked and still report success.
std::optional<std::uint16_t> shortByteCount(std::uint16_t sampleCount) {
    const std::uint32_t bytes = 2U * sampleCount;
    if (bytes > Requests::kMaxShortByteCount) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(bytes);
}

} // namespace

// ---- Captures ----------------------------------------------------------------------------

namespace {

// The three one-trace captures (supply, signal, analogue signal) are one exchange: a start
// request announcing the byte count, a pause, one fetch per block. They differ only in these.
struct OneTraceCapture {
    std::uint8_t source; // frame byte 4
    std::size_t countAt; // the byte count's two bytes; those between 6 and it are cleared
    bool closingPause;   // a pause after the last block
};
constexpr OneTraceCapture kSupplyCapture{SOURCE_VCC, 8, true};
constexpr OneTraceCapture kSignalCapture{SOURCE_SIGNAL, 6, false};
constexpr OneTraceCapture kAnalogueCapture{SOURCE_SIGNAL, 8, true};

// Starts the capture with startCode in frame byte 5 and fetches its blocks into the trace.
std::int32_t captureOneTrace(AnalyzerBase& a, const OneTraceCapture& kind, std::uint8_t startCode,
                             std::uint16_t sampleCount, const CaptureTrace& trace) {
    const auto byteCount = shortByteCount(sampleCount);
    if (!byteCount) {
        return 0;
    }
    a.frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_CAPTURE_START);
    a.frame.set({{4, kind.source}, {5, startCode}});
    for (std::size_t position = 6; position < kind.countAt; ++position) {
        a.frame[position] = 0;
    }
    setByteCount16(a.frame, kind.countAt, *byteCount);
    const std::int32_t started = Send(*a.port, a.frame, EXCHANGE_WRITE_TIMEOUT_MS);
    a.port->layer().sleepMs(Requests::kCaptureSettleMs);
    const std::int32_t fetched = Requests::fetchBlocks(*a.port, a.frame, kind.source, {&trace, 1},
                                                       *byteCount / CAPTURE_BLOCK_BYTES);
    if (kind.closingPause) {
        a.port->layer().sleepMs(Requests::kCaptureSettleMs);
    }
    return combine(started, fetched);
}

} // namespace

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::VCC_Monitor(std::uint8_t channel, std::uint16_t sampleCount,
                                            std::uint16_t* samples) {
    // Channels without a fetch code leave byte 5 as the start request set it.
    const bool mapped = channel < profile.vccChannelCount;
    return captureOneTrace(
        *this, kSupplyCapture, profile.vccStartChannelByte.value_or(channel), sampleCount,
        {mapped ? profile.VccChannelMap[channel] : std::uint8_t{0}, mapped, samples});
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Monitor(std::uint8_t option, std::uint32_t sampleCount,
                                            std::uint16_t* firstTrace, std::uint16_t* secondTrace) {
    // Counted without wrapping: a capture the byte count or the 16-bit block index cannot
    // carry is refused rather than fetched short or with repeated indices.
    const std::uint64_t bytes = 2ULL * sampleCount;
    const std::uint64_t blockCount = bytes / CAPTURE_BLOCK_BYTES;
    if (bytes > UINT32_MAX || blockCount > Requests::kMaxBusMonitorBlocks) {
        return 0;
    }
    const auto byteCount = static_cast<std::uint32_t>(bytes);
    frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_CAPTURE_START);
    frame.set({{4, SOURCE_I2C_BUS},
               {5, static_cast<std::uint8_t>(byteCount >> 24)},
               {6, static_cast<std::uint8_t>(byteCount >> 16)},
               {7, static_cast<std::uint8_t>(byteCount >> 8)},
               {8, static_cast<std::uint8_t>(byteCount)},
               {9, option}});
    // The instrument answers 1 when it has the capture; anything else ends it here.
    const auto started = receive<1>(*port, frame, Requests::kBusMonitorStartTimeouts);
    if (started.status != STATUS_COMPLETE || started[0] != 1) {
        return 0;
    }
    const std::array<CaptureTrace, 2> traces{
        {{TRACE_CODE_FIRST, true, firstTrace}, {TRACE_CODE_SECOND, true, secondTrace}}};
    return Requests::fetchBlocks(*port, frame, SOURCE_I2C_BUS, traces,
                                 static_cast<std::uint32_t>(blockCount));
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Monitor(std::uint8_t signalCode, std::uint16_t sampleCount,
                                            std::uint16_t* samples) {
    if constexpr (!profile.offersSigMonitor) {
        return AnalyzerBase::Sig_Monitor(signalCode, sampleCount, samples);
    } else {
        return captureOneTrace(*this, kSignalCapture, signalCode, sampleCount,
                               {signalCode, true, samples});
    }
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Analogue_Monitor(std::uint8_t signal, std::uint16_t sampleCount,
                                                     std::uint16_t* samples) {
    if constexpr (!profile.offersAnalogueMonitor) {
        return AnalyzerBase::Sig_Analogue_Monitor(signal, sampleCount, samples);
    } else {
        // An index without a code would capture whatever signal the frame still names.
        const auto code = profile.AnalogueSignalMap.find(signal);
        if (!code) {
            return 0;
        }
        return captureOneTrace(*this, kAnalogueCapture, *code, sampleCount, {*code, true, samples});
    }
}

// ---- Monitor levels ------------------------------------------------------------------------

namespace {

// Both monitors take a level number and answer with one; only the source byte and the table
// that turns the number into volts differ.
std::int32_t setLevel(AnalyzerBase& a, std::uint8_t source,
                      const std::array<double, LEVEL_COUNT>& table, std::uint8_t level,
                      double* levelValue) {
    a.frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_MONITOR_LEVEL);
    a.frame.set({{4, source}, {5, level}});
    const std::int32_t status = Send(*a.port, a.frame, EXCHANGE_WRITE_TIMEOUT_MS);
    // The host learns the value it asked for even when the request did not go out.
    store(levelValue, levelValueOf(table, level));
    return status;
}

std::int32_t readLevel(AnalyzerBase& a, std::uint8_t source,
                       const std::array<double, LEVEL_COUNT>& table, double* levelValue) {
    a.frame.setHeader(MARKER_COMMAND, ACCESS_GET, GROUP_MONITOR_LEVEL_STATUS);
    a.frame[4] = source;
    const auto reply = receive<1>(*a.port, a.frame);
    store(levelValue, levelValueOf(table, reply[0]));
    return reply.status;
}

} // namespace

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::VCC_Monitor_Config(std::uint8_t level, double* levelValue) {
    return setLevel(*this, SOURCE_VCC, VccLevelTable, level, levelValue);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::VCC_Monitor_Config_Status(double* levelValue) {
    return readLevel(*this, SOURCE_VCC, VccLevelTable, levelValue);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Monitor_Config(std::uint8_t level, double* levelValue) {
    return setLevel(*this, SOURCE_I2C_BUS, MonitorLevelTable, level, levelValue);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Monitor_Config_Status(double* levelValue) {
    return readLevel(*this, SOURCE_I2C_BUS, MonitorLevelTable, levelValue);
}

// ---- Bus direction and master configuration ----------------------------------------------

template <FamilyType F> std::int32_t FamilyAnalyzer<F>::I2C_Bus_Direction(std::uint8_t direction) {
    frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_BUS_DIRECTION);
    frame[4] = direction;
    return Send(*port, frame, EXCHANGE_WRITE_TIMEOUT_MS);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Bus_Direction_Status(std::uint8_t* direction) {
    frame.setHeader(MARKER_COMMAND, ACCESS_GET, GROUP_BUS_DIRECTION);
    const auto reply = receive<1>(*port, frame);
    store(direction, reply[0]);
    return reply.status;
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Master_Config(std::uint16_t frequency,
                                                  std::uint8_t masterSetting,
                                                  std::uint16_t masterParameter) {
    // The instrument takes the frequency in thousandths, big-endian.
    const std::uint32_t scaled = std::uint32_t{frequency} * 1000U;
    frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_MASTER_CONFIG);
    frame.set({{4, static_cast<std::uint8_t>(scaled >> 24)},
               {5, static_cast<std::uint8_t>(scaled >> 16)},
               {6, static_cast<std::uint8_t>(scaled >> 8)},
               {7, static_cast<std::uint8_t>(scaled)},
               {8, masterSetting},
               {9, static_cast<std::uint8_t>(masterParameter >> 8)},
               {10, static_cast<std::uint8_t>(masterParameter)}});
    return Send(*port, frame, EXCHANGE_WRITE_TIMEOUT_MS);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Master_Config_status(std::uint16_t* frequency,
                                                         std::uint8_t* masterSetting,
                                                         std::uint16_t* masterParameter) {
    frame.setHeader(MARKER_COMMAND, ACCESS_GET, GROUP_MASTER_CONFIG);
    const auto reply = receive<7>(*port, frame);
    store(frequency, reply.bigEndian32(0) / 1000U);
    store(masterSetting, reply[4]);
    store(masterParameter, reply.bigEndian16(5));
    return reply.status;
}

// ---- Slave emulation and EEPROM ------------------------------------------------------------

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Slave_Config_Status(std::uint8_t* slaveSetting,
                                                        std::uint16_t* slaveParameter) {
    frame.setHeader(MARKER_COMMAND, ACCESS_GET, GROUP_SLAVE_CONFIG);
    const auto reply = receive<3>(*port, frame);
    store(slaveSetting, reply[0]);
    store(slaveParameter, reply.bigEndian16(1));
    return reply.status;
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Slave_Config(std::uint8_t slaveSetting,
                                                 std::uint16_t slaveParameter) {
    const auto low = static_cast<std::uint8_t>(slaveParameter);
    frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_SLAVE_CONFIG);
    // Sent low byte first, unlike the status reply.
    frame.set({{4, slaveSetting}, {5, low}, {6, static_cast<std::uint8_t>(slaveParameter >> 8)}});
    if constexpr (profile.slaveConfigRepeatsParameter) {
        // The QSFP instrument expects the low byte once more.
        frame[7] = low;
    }
    return Send(*port, frame, EXCHANGE_WRITE_TIMEOUT_MS);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Slave_EEPROM_Write(std::uint8_t offset, std::uint8_t value,
                                                       std::uint8_t bank) {
    frame.setHeader(MARKER_COMMAND, ACCESS_SET, GROUP_SLAVE_EEPROM);
    if constexpr (profile.eepromBanks > 0) {
        frame.set({{4, bank}, {5, offset}, {6, value}});
    } else {
        frame.set({{4, offset}, {5, value}});
    }
    // The instrument may be busy programming its memory: a longer write limit.
    return Send(*port, frame, Requests::kEepromTimeoutMs);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Slave_EEPROM_Read(std::uint8_t offset, std::uint8_t* value,
                                                      std::uint8_t bank) {
    frame.setHeader(MARKER_COMMAND, ACCESS_GET, GROUP_SLAVE_EEPROM);
    if constexpr (profile.eepromBanks > 0) {
        frame.set({{4, bank}, {5, offset}});
    } else {
        frame[4] = offset;
    }
    const auto reply = receive<1>(*port, frame, Requests::kEepromReadTimeouts);
    store(value, reply[0]);
    return reply.status;
}

// ---- Sideband signals ----------------------------------------------------------------------

namespace {

void fillSignalRequest(CommandFrame& frame, std::uint8_t access, SignalCode code,
                       std::uint8_t operation) {
    frame.setHeader(MARKER_COMMAND, access, GROUP_SIGNAL);
    frame.set({{4, code}, {5, operation}});
}

// Mode and state share one request shape: the value in byte 6 going out, one byte coming back.
std::int32_t setSignal(AnalyzerBase& a, SignalCode code, std::uint8_t operation,
                       std::uint8_t value) {
    fillSignalRequest(a.frame, ACCESS_SET, code, operation);
    a.frame[6] = value;
    return Send(*a.port, a.frame, EXCHANGE_WRITE_TIMEOUT_MS);
}

std::int32_t readSignal(AnalyzerBase& a, SignalCode code, std::uint8_t operation,
                        std::uint8_t* value) {
    fillSignalRequest(a.frame, ACCESS_GET, code, operation);
    const auto reply = receive<1>(*a.port, a.frame);
    store(value, reply[0]);
    return reply.status;
}

} // namespace

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Mode(std::uint8_t signal, std::uint8_t mode) {
    return setSignal(*this, profile.ModeSignalMap(signal), SIGNAL_OP_MODE, mode);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Mode_Status(std::uint8_t signal, std::uint8_t* mode) {
    return readSignal(*this, profile.ModeSignalMap(signal), SIGNAL_OP_MODE, mode);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Drive(std::uint8_t signal, std::uint8_t state) {
    return setSignal(*this, profile.PinSignalMap(signal), SIGNAL_OP_STATE, state);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Read(std::uint8_t signal, std::uint8_t* state) {
    return readSignal(*this, profile.PinSignalMap(signal), SIGNAL_OP_STATE, state);
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Meas_PullUP(std::uint8_t signal, std::uint16_t* reading) {
    if constexpr (!profile.offersPullUpMeasurement) {
        return AnalyzerBase::Sig_Meas_PullUP(signal, reading);
    } else {
        fillSignalRequest(frame, ACCESS_GET, pullUpCode(profile, signal), SIGNAL_OP_PULLUP);
        // Little-endian, unlike most 16-bit values of the protocol.
        const auto reply = receive<2>(*port, frame);
        store(reading, reply.littleEndian16(0));
        return reply.status;
    }
}

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Bus_Meas_PullUP(std::uint8_t line, std::uint16_t* reading) {
    fillSignalRequest(frame, ACCESS_GET, busLineCode(profile, line), SIGNAL_OP_PULLUP);
    const auto reply = receive<2>(*port, frame);
    store(reading, reply.littleEndian16(0));
    return reply.status;
}

// ---- The factory ---------------------------------------------------------------------------

namespace {

// One analyzer class per row of the family table: building the row's class here, beside the
// definitions of its operations, is what instantiates it.
template <std::size_t... Row>
std::unique_ptr<AnalyzerBase> makeByRow(std::int32_t familyType, DeviceLayer& layer,
                                        std::index_sequence<Row...>) {
    std::unique_ptr<AnalyzerBase> made;
    (void)((familyType == static_cast<std::int32_t>(kFamilies[Row].type) &&
            (made = std::make_unique<FamilyAnalyzer<kFamilies[Row].type>>(layer), true)) ||
           ...);
    return made;
}

} // namespace

std::unique_ptr<AnalyzerBase> makeAnalyzer(std::int32_t familyType, DeviceLayer& layer) {
    return makeByRow(familyType, layer, std::make_index_sequence<kFamilyCount>{});
}

} // namespace Korvel
