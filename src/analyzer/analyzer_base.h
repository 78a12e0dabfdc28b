// The analyzer object: one per instrument family, holding the request frame, the two level
// tables and the USB port, and offering every operation through one table of virtual
// operations in a fixed order.
#pragma once

#include "protocol/command_frame.h"
#include "transport/device_layer.h"
#include "transport/usb_port.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Korvel {

// Requests are built in one reusable command frame, go out through the USB port the object owns,
// and bring replies back into the caller's arrays. Port handling, ping and I2C master transfers
// have a common body in the base class, while pure virtual operations must come from a derived
// class. A long master write passes through two splitting stages, I2C_Master_Write and then
// I2C_WritePacket. Since each request overwrites the same frame, calls on one object must not
// overlap.
inline constexpr std::size_t LEVEL_COUNT = 20;

// Level n (1..20) is entry n - 1. Values in volts.
inline constexpr std::array<double, LEVEL_COUNT> kMonitorLevels = {
    0.963, 1.28, 1.5,  1.67, 1.92, 2.25, 2.48, 2.72, 3.06, 3.26,
    3.46,  3.7,  4.02, 4.26, 4.46, 4.68, 5.0,  5.22, 5.48, 5.78};
// The two tables differ at each level, so they can't be swapped: level 10 is entry 9, which is
// 2.76 V here but 3.26 V in kMonitorLevels.
inline constexpr std::array<double, LEVEL_COUNT> kVccLevels = {
    0.55, 0.788, 1.0,  1.32, 1.56, 1.77, 2.0,  2.31, 2.55, 2.76,
    3.0,  3.32,  3.54, 3.76, 4.1,  4.32, 4.52, 4.76, 5.08, 5.34};

// With the usual virtual table layouts, declaration order decides each operation's slot. Inserting
// or moving one shifts those after it for callers built against the previous order.
class AnalyzerBase {
public:
    // Copies both constant tables into the object, so changing an entry affects this analyzer
    // alone. The vidPid pointer is kept without copying its text, which must therefore outlive the
    // object.
    AnalyzerBase(DeviceLayer& layer, const char* vidPid);
    virtual ~AnalyzerBase();
    AnalyzerBase(const AnalyzerBase&) = delete;
    AnalyzerBase& operator=(const AnalyzerBase&) = delete;

    // The table of operations, in its fixed order.
    virtual std::int32_t OpenUSBPort();
    virtual bool CloseUSBPort();
    // Answers presence, not quantity: two matching instruments still give 1. Index 0 is a valid
    // find, hence the test for >= 0.
    virtual std::int32_t GetDeviceCount();
    // The reply array needs room for PING_REPLY_LENGTH bytes. The port's status is returned
    // unchanged.
    virtual std::int32_t Ping(std::uint8_t* reply);
    virtual std::int32_t VCC_Monitor(std::uint8_t channel, std::uint16_t sampleCount,
                                     std::uint16_t* samples) = 0;
    virtual std::int32_t VCC_Monitor_Config(std::uint8_t level, double* levelValue) = 0;
    virtual std::int32_t VCC_Monitor_Config_Status(double* levelValue) = 0;
    virtual std::int32_t I2C_Monitor(std::uint8_t option, std::uint32_t sampleCount,
                                     std::uint16_t* firstTrace, std::uint16_t* secondTrace) = 0;
    virtual std::int32_t I2C_Monitor_Config(std::uint8_t level, double* levelValue) = 0;
    virtual std::int32_t I2C_Monitor_Config_Status(double* levelValue) = 0;
    virtual std::int32_t I2C_Bus_Direction(std::uint8_t direction) = 0;
    virtual std::int32_t I2C_Bus_Direction_Status(std::uint8_t* direction) = 0;
    virtual std::int32_t I2C_Master_Config(std::uint16_t frequency, std::uint8_t masterSetting,
                                           std::uint16_t masterParameter) = 0;
    virtual std::int32_t I2C_Master_Config_status(std::uint16_t* frequency,
                                                  std::uint8_t* masterSetting,
                                                  std::uint16_t* masterParameter) = 0;
    // Splits at 57 bytes: 130 bytes go out as 57, 57 and 16, with firstFlag on the first request,
    // lastFlag on the third and 0 elsewhere. Length 0 still sends one request, carrying both
    // flags. After a failure the remaining requests, including the one with lastFlag, are not
    // sent, so a requested STOP may never go out.
    virtual std::int32_t I2C_WritePacket(std::uint8_t deviceAddress, const std::uint8_t* data,
                                         std::uint8_t length, std::uint8_t firstFlag,
                                         std::uint8_t lastFlag);
    // Cuts the data into pieces of WRITE_PIECE_SIZE and hands each to the virtual I2C_WritePacket,
    // so an override of that takes effect here too. Two full pieces plus 3 bytes make three calls
    // and two pauses, as only full pieces are followed by one. Length 0 sends nothing and returns
    // 1, unlike I2C_WritePacket.
    virtual std::int32_t I2C_Master_Write(std::uint8_t deviceAddress, const std::uint8_t* data,
                                          std::uint8_t length, std::uint8_t firstFlag,
                                          std::uint8_t lastFlag);
    // Sends one request, without splitting. Compare the result with 1 rather than testing for
    // nonzero, because a short reply gives 2.
    virtual std::int32_t I2C_Master_Read(std::uint8_t deviceAddress, std::uint8_t* buffer,
                                         std::uint8_t length, std::uint8_t firstFlag,
                                         std::uint8_t lastFlag);
    // The base version returns 0 and leaves both outputs untouched, so callers must not read them
    // after a 0. The other optional operations with a base stub behave alike.
    virtual std::int32_t I2C_Slave_Config_Status(std::uint8_t* slaveSetting,
                                                 std::uint16_t* slaveParameter);
    virtual std::int32_t I2C_Slave_Config(std::uint8_t slaveSetting, std::uint16_t slaveParameter);
    virtual std::int32_t I2C_Slave_EEPROM_Write(std::uint8_t offset, std::uint8_t value,
                                                std::uint8_t bank) = 0;
    virtual std::int32_t I2C_Slave_EEPROM_Read(std::uint8_t offset, std::uint8_t* value,
                                               std::uint8_t bank) = 0;
    virtual std::int32_t Sig_Mode(std::uint8_t signal, std::uint8_t mode) = 0;
    virtual std::int32_t Sig_Mode_Status(std::uint8_t signal, std::uint8_t* mode) = 0;
    virtual std::int32_t Sig_Monitor(std::uint8_t signalCode, std::uint16_t sampleCount,
                                     std::uint16_t* samples);
    virtual std::int32_t Sig_Drive(std::uint8_t signal, std::uint8_t state) = 0;
    virtual std::int32_t Sig_Read(std::uint8_t signal, std::uint8_t* state) = 0;
    virtual std::int32_t Sig_Meas_PullUP(std::uint8_t signal, std::uint16_t* reading);
    virtual std::int32_t I2C_Bus_Meas_PullUP(std::uint8_t line, std::uint16_t* reading) = 0;
    virtual std::int32_t Sig_Analogue_Monitor(std::uint8_t signal, std::uint16_t sampleCount,
                                              std::uint16_t* samples);
    // No array capacity is passed, so the caller must size the output arrays beforehand.
    virtual std::int32_t I2C_Get_Edges(const double* sampleTimes, const double* sclSamples,
                                       const double* sdaSamples, std::int32_t sampleCount,
                                       double* startTimes, double* stopTimes, double* edgeTimes,
                                       double* edgeLevels, std::int32_t* edgeCount);
    // edgeTimes is not const, unlike the other inputs, so callers shouldn't count on it staying
    // unchanged.
    virtual std::int32_t I2C_ConvertYdataToBinary(double* edgeTimes, const double* startTimes,
                                                  const double* edgeLevels,
                                                  const std::int32_t* edgeCount,
                                                  std::int32_t startCount, double threshold,
                                                  std::int32_t* edgeBits);
    virtual std::int32_t I2C_Get_Packets(const double* startTimes, std::int32_t startCount,
                                         const double* stopTimes, std::int32_t stopCount,
                                         const double* edgeTimes, const std::int32_t* edgeBits,
                                         std::int32_t edgeCount, char* packetText,
                                         double* packetStartTimes);
    // Returns a new[] buffer of count / 4 hex digits (no terminator); the caller delete[]s it.
    virtual char* I2C_ConvertBinaryToHex(const std::int32_t* bits, std::int32_t count);
    virtual std::int32_t I2C_ClockStretching(double clockPeriod, const double* startTimes,
                                             std::int32_t startCount, const double* stopTimes,
                                             std::int32_t stopCount, const double* edgeTimes,
                                             std::int32_t edgeCount, double* stretchDurations);
    virtual std::int32_t I2C_GetPacket_Direct(const double* sampleTimes, const double* sclSamples,
                                              const double* sdaSamples, std::int32_t sampleCount,
                                              double* edgeTimes, std::int32_t* edgeCount,
                                              double* startTimes, std::int32_t* startCount,
                                              double* stopTimes, std::int32_t* stopCount,
                                              char* packetText);

    // Fields, in their documented order.
    CommandFrame frame;
    std::array<double, LEVEL_COUNT> MonitorLevelTable;
    std::array<double, LEVEL_COUNT> VccLevelTable;
    // Passed by address to the port's exchange, so it must be set to the expected length before
    // each such call, as Ping does.
    std::uint32_t replyLength = 0;
    // Also the route to the device layer for pause and GetDeviceCount, so it must stay non-null
    // for the object's whole life.
    std::unique_ptr<USBPort> port;
    const char* vidPidFilter;
    std::uint8_t portOpen = 0;

protected:
    // Pauses through the device layer, so that the simulated instrument's clock sees them.
    void pause(std::uint32_t milliseconds) { port->layer().sleepMs(milliseconds); }
};

} // namespace Korvel
