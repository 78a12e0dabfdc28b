// The 36 exports. Apart from creation, destruction and the open flag they only forward to the
// analyzer operation of the same name; no exception ever crosses into the host.
#define KORVEL_BUILDING_LIBRARY 1
#include "korvel/korvel.h"

#include "analyzer/analyzers.h"
#include "api/handle.h"
#include "transport/library_device_layer.h"

#include <new>

using Korvel::AnalyzerBase;
using Korvel::HandleCell;

namespace {

// Undoes the two steps of CreateAnalyzerWrapper: the opaque handle is cast back to its cell, and
// the cell's pointer is followed to the analyzer. The reference carries no ownership. There is no
// null check here, so a caller has to test the handle first, as forward() does.
AnalyzerBase& analyzerOf(AnalyzerHandle handle) {
    return *static_cast<HandleCell*>(handle)->analyzer;
}

// Null handle: the default, nothing else happens. Any exception: the default as well.
template <typename Result, typename Operation>
Result forward(AnalyzerHandle handle, Result fallback, Operation&& operation) noexcept {
    // Has to come before analyzerOf(), which dereferences the handle. Null is the one bad value
    // recognised; a handle that was already destroyed looks like any other address, so the host
    // must drop it after DestroyAnalyzerWrapper.
    if (handle == nullptr) {
        return fallback;
    }
    // The function is noexcept, so an exception that got past this block would end the host
    // process through std::terminate.
    try {
        return operation(analyzerOf(handle));
    } catch (...) {
        // Only the return value is replaced. Whatever the operation wrote through the host's
        // pointers before it threw stays there, so outputs mean nothing after a fallback.
        return fallback;
    }
}

} // namespace

extern "C" {

// Ownership passes to the host as one handle: the cell, which in turn holds the analyzer. Each
// handle obtained here needs exactly one DestroyAnalyzerWrapper call.
KORVEL_API AnalyzerHandle KORVEL_CALL CreateAnalyzerWrapper(int32_t familyType) {
    // The count is cast to int32_t so that both sides are signed, and negative values are rejected
    // by a test of their own. Past this point familyType is a valid family number, such as 3 for
    // OSFP.
    if (familyType < 0 || familyType >= static_cast<int32_t>(Korvel::kFamilyCount)) {
        return nullptr; // nothing allocated
    }
    try {
        auto analyzer = Korvel::makeAnalyzer(familyType, Korvel::libraryDeviceLayer());
        // The smart pointer still owns the analyzer while the cell is allocated. If new throws,
        // unwinding destroys the analyzer and nothing leaks; calling release() before this line
        // would lose it.
        auto* cell = new HandleCell{analyzer.get()};
        // Nothing can fail any more, so the cell becomes the analyzer's only holder.
        analyzer.release();
        return cell;
    } catch (...) {
        // Failure to build the analyzer or the cell looks the same to the host as an unknown
        // family: a null handle, which the other exports accept and answer with their default.
        return nullptr;
    }
}

// Takes down in the reverse order of creation: port, analyzer, cell. A null handle is a no-op, so
// the result of a failed creation can be passed in.
KORVEL_API void KORVEL_CALL DestroyAnalyzerWrapper(AnalyzerHandle handle) {
    if (handle == nullptr) {
        return;
    }
    auto* cell = static_cast<HandleCell*>(handle);
    // An exception while closing is swallowed here so that both deletes below still run and
    // nothing reaches the host.
    try {
        // portOpen is set by the OpenUSBPort export, so an analyzer whose port was never opened
        // through it skips the close.
        if (cell->analyzer->portOpen != 0) {
            cell->analyzer->CloseUSBPort();
        }
    } catch (...) {
    }
    // The analyzer goes first because its address is read from the cell.
    delete cell->analyzer;
    delete cell;
}

// Reduces the operation's result to 0 or 1: any nonzero value from the analyzer reaches the host
// as 1.
KORVEL_API int32_t KORVEL_CALL OpenUSBPort(AnalyzerHandle handle) {
    return forward(handle, 0, [](AnalyzerBase& a) {
        // A failed open leaves portOpen as it was. If an earlier open succeeded, the flag is still
        // 1 and destruction still closes the port.
        if (a.OpenUSBPort() == 0) {
            return 0;
        }
        // Set only after success, since DestroyAnalyzerWrapper relies on it to decide whether
        // there is a port to close.
        a.portOpen = 1;
        return 1;
    });
}

// The fallback is false rather than 0 because forward() deduces its result type from that
// argument; a plain 0 would make it int.
KORVEL_API bool KORVEL_CALL CloseUSBPort(AnalyzerHandle handle) {
    return forward(handle, false, [](AnalyzerBase& a) { return a.CloseUSBPort(); });
}

KORVEL_API int32_t KORVEL_CALL GetDeviceCount(AnalyzerHandle handle) {
    return forward(handle, 0, [](AnalyzerBase& a) { return a.GetDeviceCount(); });
}

// Capturing by reference is fine here and below: forward() runs the lambda before it returns,
// while the parameters still exist.
KORVEL_API int32_t KORVEL_CALL Ping(AnalyzerHandle handle, uint8_t* reply) {
    return forward(handle, 0, [&](AnalyzerBase& a) { return a.Ping(reply); });
}

// The count and the pointer go on unchanged, so the host must provide the room behind samples that
// its sampleCount calls for.
KORVEL_API int32_t KORVEL_CALL VCC_Monitor(AnalyzerHandle handle, uint8_t channel,
                                           uint16_t sampleCount, uint16_t* samples) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.VCC_Monitor(channel, sampleCount, samples); });
}

KORVEL_API int32_t KORVEL_CALL VCC_Monitor_Config(AnalyzerHandle handle, uint8_t level,
                                                  double* levelValue) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.VCC_Monitor_Config(level, levelValue); });
}

KORVEL_API int32_t KORVEL_CALL VCC_Monitor_Config_Status(AnalyzerHandle handle,
                                                         double* levelValue) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.VCC_Monitor_Config_Status(levelValue); });
}

// The count is 32 bits wide here, against 16 in the other sampling exports, so do not narrow it
// when changing the signature.
KORVEL_API int32_t KORVEL_CALL I2C_Monitor(AnalyzerHandle handle, uint8_t option,
                                           uint32_t sampleCount, uint16_t* firstTrace,
                                           uint16_t* secondTrace) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Monitor(option, sampleCount, firstTrace, secondTrace);
    });
}

KORVEL_API int32_t KORVEL_CALL I2C_Monitor_Config(AnalyzerHandle handle, uint8_t level,
                                                  double* levelValue) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.I2C_Monitor_Config(level, levelValue); });
}

KORVEL_API int32_t KORVEL_CALL I2C_Monitor_Config_Status(AnalyzerHandle handle,
                                                         double* levelValue) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.I2C_Monitor_Config_Status(levelValue); });
}

KORVEL_API int32_t KORVEL_CALL I2C_Bus_Direction(AnalyzerHandle handle, uint8_t direction) {
    return forward(handle, 0, [&](AnalyzerBase& a) { return a.I2C_Bus_Direction(direction); });
}

KORVEL_API int32_t KORVEL_CALL I2C_Bus_Direction_Status(AnalyzerHandle handle, uint8_t* direction) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.I2C_Bus_Direction_Status(direction); });
}

KORVEL_API int32_t KORVEL_CALL I2C_Master_Config(AnalyzerHandle handle, uint16_t frequency,
                                                 uint8_t masterSetting, uint16_t masterParameter) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Master_Config(frequency, masterSetting, masterParameter);
    });
}

KORVEL_API int32_t KORVEL_CALL I2C_Master_Config_status(AnalyzerHandle handle, uint16_t* frequency,
                                                        uint8_t* masterSetting,
                                                        uint16_t* masterParameter) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Master_Config_status(frequency, masterSetting, masterParameter);
    });
}

// Same signature as I2C_Master_Write but a separate analyzer operation; the two must not be
// merged. The 8-bit length limits one call to 255 bytes.
KORVEL_API int32_t KORVEL_CALL I2C_WritePacket(AnalyzerHandle handle, uint8_t deviceAddress,
                                               const uint8_t* data, uint8_t length,
                                               uint8_t firstFlag, uint8_t lastFlag) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_WritePacket(deviceAddress, data, length, firstFlag, lastFlag);
    });
}

KORVEL_API int32_t KORVEL_CALL I2C_Master_Write(AnalyzerHandle handle, uint8_t deviceAddress,
                                                const uint8_t* data, uint8_t length,
                                                uint8_t firstFlag, uint8_t lastFlag) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Master_Write(deviceAddress, data, length, firstFlag, lastFlag);
    });
}

KORVEL_API int32_t KORVEL_CALL I2C_Master_Read(AnalyzerHandle handle, uint8_t deviceAddress,
                                               uint8_t* buffer, uint8_t length, uint8_t firstFlag,
                                               uint8_t lastFlag) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Master_Read(deviceAddress, buffer, length, firstFlag, lastFlag);
    });
}

KORVEL_API int32_t KORVEL_CALL I2C_Slave_Config_Status(AnalyzerHandle handle, uint8_t* slaveSetting,
                                                       uint16_t* slaveParameter) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Slave_Config_Status(slaveSetting, slaveParameter);
    });
}

KORVEL_API int32_t KORVEL_CALL I2C_Slave_Config(AnalyzerHandle handle, uint8_t slaveSetting,
                                                uint16_t slaveParameter) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Slave_Config(slaveSetting, slaveParameter);
    });
}

// Every family shares this signature, though the family table marks only SFP as having an EEPROM
// bank.
KORVEL_API int32_t KORVEL_CALL I2C_Slave_EEPROM_Write(AnalyzerHandle handle, uint8_t offset,
                                                      uint8_t value, uint8_t bank) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.I2C_Slave_EEPROM_Write(offset, value, bank); });
}

KORVEL_API int32_t KORVEL_CALL I2C_Slave_EEPROM_Read(AnalyzerHandle handle, uint8_t offset,
                                                     uint8_t* value, uint8_t bank) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.I2C_Slave_EEPROM_Read(offset, value, bank); });
}

// signal is a host index, which the family's modeSignals map turns into a code. For QSFP, offset 8
// and count 5 make index 0 code 8 and index 4 code 12, while index 5 becomes 255. OSFP lists its
// codes: 0 gives 12 and 1 gives 10.
KORVEL_API int32_t KORVEL_CALL Sig_Mode(AnalyzerHandle handle, uint8_t signal, uint8_t mode) {
    return forward(handle, 0, [&](AnalyzerBase& a) { return a.Sig_Mode(signal, mode); });
}

KORVEL_API int32_t KORVEL_CALL Sig_Mode_Status(AnalyzerHandle handle, uint8_t signal,
                                               uint8_t* mode) {
    return forward(handle, 0, [&](AnalyzerBase& a) { return a.Sig_Mode_Status(signal, mode); });
}

KORVEL_API int32_t KORVEL_CALL Sig_Monitor(AnalyzerHandle handle, uint8_t signalCode,
                                           uint16_t sampleCount, uint16_t* samples) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.Sig_Monitor(signalCode, sampleCount, samples);
    });
}

// Uses the pinSignals map, which can differ from the mode map: on OSFP index 0 is code 10 here but
// 12 in Sig_Mode.
KORVEL_API int32_t KORVEL_CALL Sig_Drive(AnalyzerHandle handle, uint8_t signal, uint8_t state) {
    return forward(handle, 0, [&](AnalyzerBase& a) { return a.Sig_Drive(signal, state); });
}

KORVEL_API int32_t KORVEL_CALL Sig_Read(AnalyzerHandle handle, uint8_t signal, uint8_t* state) {
    return forward(handle, 0, [&](AnalyzerBase& a) { return a.Sig_Read(signal, state); });
}

// The index selects from the family's pullUpSignals: on SFP, 1 gives 10 and 3 gives 255. OSFP has
// 255 in all four places.
KORVEL_API int32_t KORVEL_CALL Sig_Meas_PullUP(AnalyzerHandle handle, uint8_t signal,
                                               uint16_t* reading) {
    return forward(handle, 0, [&](AnalyzerBase& a) { return a.Sig_Meas_PullUP(signal, reading); });
}

KORVEL_API int32_t KORVEL_CALL I2C_Bus_Meas_PullUP(AnalyzerHandle handle, uint8_t line,
                                                   uint16_t* reading) {
    return forward(handle, 0,
                   [&](AnalyzerBase& a) { return a.I2C_Bus_Meas_PullUP(line, reading); });
}

// Only OSFP has an analogue map: indices 0 to 3 become codes 6 to 9. For the other families find()
// yields no value, whatever the index.
KORVEL_API int32_t KORVEL_CALL Sig_Analogue_Monitor(AnalyzerHandle handle, uint8_t signal,
                                                    uint16_t sampleCount, uint16_t* samples) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.Sig_Analogue_Monitor(signal, sampleCount, samples);
    });
}

// First step of the staged waveform path. Its edge times, levels and count are what
// I2C_ConvertYdataToBinary takes in, and the bits from there go on to I2C_Get_Packets.
KORVEL_API int32_t KORVEL_CALL I2C_Get_Edges(AnalyzerHandle handle, const double* sampleTimes,
                                             const double* sclSamples, const double* sdaSamples,
                                             int32_t sampleCount, double* startTimes,
                                             double* stopTimes, double* edgeTimes,
                                             double* edgeLevels, int32_t* edgeCount) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Get_Edges(sampleTimes, sclSamples, sdaSamples, sampleCount, startTimes,
                               stopTimes, edgeTimes, edgeLevels, edgeCount);
    });
}

// edgeTimes is not const, so the host should not count on the array being unchanged afterwards.
// edgeCount is a pointer here but a plain value in I2C_Get_Packets.
KORVEL_API int32_t KORVEL_CALL I2C_ConvertYdataToBinary(
    AnalyzerHandle handle, double* edgeTimes, const double* startTimes, const double* edgeLevels,
    const int32_t* edgeCount, int32_t startCount, double threshold, int32_t* edgeBits) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_ConvertYdataToBinary(edgeTimes, startTimes, edgeLevels, edgeCount, startCount,
                                          threshold, edgeBits);
    });
}

KORVEL_API int32_t KORVEL_CALL I2C_Get_Packets(AnalyzerHandle handle, const double* startTimes,
                                               int32_t startCount, const double* stopTimes,
                                               int32_t stopCount, const double* edgeTimes,
                                               const int32_t* edgeBits, int32_t edgeCount,
                                               char* packetText, double* packetStartTimes) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_Get_Packets(startTimes, startCount, stopTimes, stopCount, edgeTimes, edgeBits,
                                 edgeCount, packetText, packetStartTimes);
    });
}

KORVEL_API int32_t KORVEL_CALL I2C_ClockStretching(AnalyzerHandle handle, double clockPeriod,
                                                   const double* startTimes, int32_t startCount,
                                                   const double* stopTimes, int32_t stopCount,
                                                   const double* edgeTimes, int32_t edgeCount,
                                                   double* stretchDurations) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_ClockStretching(clockPeriod, startTimes, startCount, stopTimes, stopCount,
                                     edgeTimes, edgeCount, stretchDurations);
    });
}

// Takes the raw samples and the packet text in one call, without asking the host for edge level or
// bit arrays. The host supplies every output buffer, including packetText; nothing allocated is
// handed back.
KORVEL_API int32_t KORVEL_CALL
I2C_GetPacket_Direct(AnalyzerHandle handle, const double* sampleTimes, const double* sclSamples,
                     const double* sdaSamples, int32_t sampleCount, double* edgeTimes,
                     int32_t* edgeCount, double* startTimes, int32_t* startCount, double* stopTimes,
                     int32_t* stopCount, char* packetText) {
    return forward(handle, 0, [&](AnalyzerBase& a) {
        return a.I2C_GetPacket_Direct(sampleTimes, sclSamples, sdaSamples, sampleCount, edgeTimes,
                                      edgeCount, startTimes, startCount, stopTimes, stopCount,
                                      packetText);
    });
}

} // extern "C"
