/*
 * korvel: driver library for the QSFP, QSFP-DD, SFP, OSFP and SFP-DD management-bus
 * instruments.
 *
 * The whole interface is these 36 functions. Create one analyzer per instrument family,
 * open its port, issue requests, close and destroy it. Every function accepts a null
 * handle and then returns 0 (false for CloseUSBPort) without touching its pointers.
 * The waveform functions (I2C_Get_Edges and the ones after it) need no instrument.
 *
 * Calls on one handle must not overlap; different handles share nothing.
 */
#ifndef KORVEL_KORVEL_H
#define KORVEL_KORVEL_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define KORVEL_CALL __stdcall
#else
#define KORVEL_CALL
#endif

/*
 * On Windows a host that links an import library (korvel.lib or korvel-sim.lib for Visual
 * Studio, the .dll.a for mingw) may define KORVEL_DLLIMPORT before including this header, so
 * that its calls go through the import table directly instead of through a jump stub. Either
 * way links and runs the same.
 */
#if defined(KORVEL_BUILDING_LIBRARY)
#if defined(_WIN32)
#define KORVEL_API __declspec(dllexport)
#else
#define KORVEL_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && defined(KORVEL_DLLIMPORT)
#define KORVEL_API __declspec(dllimport)
#else
#define KORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque analyzer handle. */
typedef void* AnalyzerHandle;

/* Instrument families (the familyType argument of CreateAnalyzerWrapper). */
enum {
    KORVEL_FAMILY_QSFP = 0,
    KORVEL_FAMILY_QSFP_DD = 1,
    KORVEL_FAMILY_SFP = 2,
    KORVEL_FAMILY_OSFP = 3,
    KORVEL_FAMILY_SFP_DD = 4
};

/* Results of device requests. Requests without a reply give only 1 or 0. */
enum {
    KORVEL_STATUS_NOT_DONE = 0, /* port not open, write or read failed or timed out */
    KORVEL_STATUS_COMPLETE = 1,
    KORVEL_STATUS_SHORT_REPLY = 2
};

/* Level the waveform functions use to tell low (strictly below) from high (strictly above). */
#define KORVEL_LOGIC_THRESHOLD 2.4
/* Value I2C_ConvertYdataToBinary writes into edgeTimes in place of each dropped edge. */
#define KORVEL_DROPPED_EDGE_MARK (-1.0)

/*
 * Size of packetText that is always enough for I2C_Get_Packets and I2C_GetPacket_Direct:
 * each STOP opens a window that can hold at most every edge, a byte takes nine edges and
 * at most five characters with its separator, and one comma per window plus the
 * terminator follow. Compute it from stopCount and edgeCount before the call.
 * For I2C_GetPacket_Direct the counts come out of the call, but its STOP count never exceeds
 * its edge count, nor the edge count sampleCount / 2: either use sampleCount / 2 for both, or
 * run I2C_Get_Edges on the same samples first, with a zeroed STOP array, and use its edge
 * count and its STOP entries counted as I2C_GetPacket_Direct counts them (an entry above
 * zero, or one followed by an entry above zero, up to the first that is neither).
 */
#ifdef __cplusplus
#define KORVEL_TO_U64_(value) static_cast<uint64_t>(value)
#else
#define KORVEL_TO_U64_(value) ((uint64_t)(value))
#endif
#define KORVEL_PACKET_TEXT_CAPACITY(stopCount, edgeCount)                                          \
    ((stopCount) > 0 && (edgeCount) > 0                                                            \
         ? KORVEL_TO_U64_(stopCount) * (KORVEL_TO_U64_(edgeCount) / 9u * 5u + 1u) + 1u             \
         : KORVEL_TO_U64_(1u))

/* Creates an analyzer for familyType 0 to 4; null for any other value. */
KORVEL_API AnalyzerHandle KORVEL_CALL CreateAnalyzerWrapper(int32_t familyType);
/* Closes the port if it was ever opened, then releases the analyzer. */
KORVEL_API void KORVEL_CALL DestroyAnalyzerWrapper(AnalyzerHandle handle);

/* Finds the family's instrument and opens both pipes: 1 opened, 0 not. */
KORVEL_API int32_t KORVEL_CALL OpenUSBPort(AnalyzerHandle handle);
/* Closes both pipes: true when every open pipe closed without error. */
KORVEL_API bool KORVEL_CALL CloseUSBPort(AnalyzerHandle handle);
/* 1 when an instrument of the analyzer's family is attached, else 0. */
KORVEL_API int32_t KORVEL_CALL GetDeviceCount(AnalyzerHandle handle);
/* Reads the instrument's 20-byte identity into reply (at least 20 bytes). */
KORVEL_API int32_t KORVEL_CALL Ping(AnalyzerHandle handle, uint8_t* reply);

/* Captures sampleCount supply samples of channel into samples (50 per block). */
KORVEL_API int32_t KORVEL_CALL VCC_Monitor(AnalyzerHandle handle, uint8_t channel,
                                           uint16_t sampleCount, uint16_t* samples);
/* Sets the VCC monitor level (1 to 20) and stores its value in volts. */
KORVEL_API int32_t KORVEL_CALL VCC_Monitor_Config(AnalyzerHandle handle, uint8_t level,
                                                  double* levelValue);
/* Reads the VCC monitor level and stores its value in volts. */
KORVEL_API int32_t KORVEL_CALL VCC_Monitor_Config_Status(AnalyzerHandle handle, double* levelValue);
/* Captures the bus monitor's two traces (SCL and SDA), sampleCount samples each. */
KORVEL_API int32_t KORVEL_CALL I2C_Monitor(AnalyzerHandle handle, uint8_t option,
                                           uint32_t sampleCount, uint16_t* firstTrace,
                                           uint16_t* secondTrace);
/* Sets the bus monitor level (1 to 20) and stores its value in volts. */
KORVEL_API int32_t KORVEL_CALL I2C_Monitor_Config(AnalyzerHandle handle, uint8_t level,
                                                  double* levelValue);
/* Reads the bus monitor level and stores its value in volts. */
KORVEL_API int32_t KORVEL_CALL I2C_Monitor_Config_Status(AnalyzerHandle handle, double* levelValue);
/* Sets the bus direction. */
KORVEL_API int32_t KORVEL_CALL I2C_Bus_Direction(AnalyzerHandle handle, uint8_t direction);
/* Reads the bus direction. */
KORVEL_API int32_t KORVEL_CALL I2C_Bus_Direction_Status(AnalyzerHandle handle, uint8_t* direction);
/* Configures the instrument's I2C master (frequency in kHz). */
KORVEL_API int32_t KORVEL_CALL I2C_Master_Config(AnalyzerHandle handle, uint16_t frequency,
                                                 uint8_t masterSetting, uint16_t masterParameter);
/* Reads the I2C master configuration back. */
KORVEL_API int32_t KORVEL_CALL I2C_Master_Config_status(AnalyzerHandle handle, uint16_t* frequency,
                                                        uint8_t* masterSetting,
                                                        uint16_t* masterParameter);
/* Sends one I2C master write request of length bytes (longer payloads are chained). */
KORVEL_API int32_t KORVEL_CALL I2C_WritePacket(AnalyzerHandle handle, uint8_t deviceAddress,
                                               const uint8_t* data, uint8_t length,
                                               uint8_t firstFlag, uint8_t lastFlag);
/* Writes up to 255 bytes as a series of write requests with 10 ms between full pieces. */
KORVEL_API int32_t KORVEL_CALL I2C_Master_Write(AnalyzerHandle handle, uint8_t deviceAddress,
                                                const uint8_t* data, uint8_t length,
                                                uint8_t firstFlag, uint8_t lastFlag);
/* Reads length bytes from a bus device straight into buffer. */
KORVEL_API int32_t KORVEL_CALL I2C_Master_Read(AnalyzerHandle handle, uint8_t deviceAddress,
                                               uint8_t* buffer, uint8_t length, uint8_t firstFlag,
                                               uint8_t lastFlag);
/* Reads the emulated slave's setting and parameter. */
KORVEL_API int32_t KORVEL_CALL I2C_Slave_Config_Status(AnalyzerHandle handle, uint8_t* slaveSetting,
                                                       uint16_t* slaveParameter);
/* Configures the emulated slave. */
KORVEL_API int32_t KORVEL_CALL I2C_Slave_Config(AnalyzerHandle handle, uint8_t slaveSetting,
                                                uint16_t slaveParameter);
/* Writes one byte of the emulated EEPROM (bank is used by SFP only). */
KORVEL_API int32_t KORVEL_CALL I2C_Slave_EEPROM_Write(AnalyzerHandle handle, uint8_t offset,
                                                      uint8_t value, uint8_t bank);
/* Reads one byte of the emulated EEPROM (bank is used by SFP only). */
KORVEL_API int32_t KORVEL_CALL I2C_Slave_EEPROM_Read(AnalyzerHandle handle, uint8_t offset,
                                                     uint8_t* value, uint8_t bank);
/* Sets the mode of sideband signal index signal. */
KORVEL_API int32_t KORVEL_CALL Sig_Mode(AnalyzerHandle handle, uint8_t signal, uint8_t mode);
/* Reads the mode of sideband signal index signal. */
KORVEL_API int32_t KORVEL_CALL Sig_Mode_Status(AnalyzerHandle handle, uint8_t signal,
                                               uint8_t* mode);
/* Captures sampleCount samples of the signal with instrument code signalCode. */
KORVEL_API int32_t KORVEL_CALL Sig_Monitor(AnalyzerHandle handle, uint8_t signalCode,
                                           uint16_t sampleCount, uint16_t* samples);
/* Drives sideband signal index signal to state. */
KORVEL_API int32_t KORVEL_CALL Sig_Drive(AnalyzerHandle handle, uint8_t signal, uint8_t state);
/* Reads the state of sideband signal index signal. */
KORVEL_API int32_t KORVEL_CALL Sig_Read(AnalyzerHandle handle, uint8_t signal, uint8_t* state);
/* Measures the pull-up of sideband signal index signal. */
KORVEL_API int32_t KORVEL_CALL Sig_Meas_PullUP(AnalyzerHandle handle, uint8_t signal,
                                               uint16_t* reading);
/* Measures the pull-up of bus line 0 or 1. */
KORVEL_API int32_t KORVEL_CALL I2C_Bus_Meas_PullUP(AnalyzerHandle handle, uint8_t line,
                                                   uint16_t* reading);
/* Captures sampleCount samples of analogue signal index signal (OSFP only). */
KORVEL_API int32_t KORVEL_CALL Sig_Analogue_Monitor(AnalyzerHandle handle, uint8_t signal,
                                                    uint16_t sampleCount, uint16_t* samples);

/* Finds SCL rising edges (with SDA level), STARTs and STOPs in a sampled waveform. */
KORVEL_API int32_t KORVEL_CALL I2C_Get_Edges(AnalyzerHandle handle, const double* sampleTimes,
                                             const double* sclSamples, const double* sdaSamples,
                                             int32_t sampleCount, double* startTimes,
                                             double* stopTimes, double* edgeTimes,
                                             double* edgeLevels, int32_t* edgeCount);
/* Marks the last edge before each START with -1.0 and turns the other edges into bits. */
KORVEL_API int32_t KORVEL_CALL I2C_ConvertYdataToBinary(
    AnalyzerHandle handle, double* edgeTimes, const double* startTimes, const double* edgeLevels,
    const int32_t* edgeCount, int32_t startCount, double threshold, int32_t* edgeBits);
/* Decodes edges and bits into packet text, one packet per STOP. */
KORVEL_API int32_t KORVEL_CALL I2C_Get_Packets(AnalyzerHandle handle, const double* startTimes,
                                               int32_t startCount, const double* stopTimes,
                                               int32_t stopCount, const double* edgeTimes,
                                               const int32_t* edgeBits, int32_t edgeCount,
                                               char* packetText, double* packetStartTimes);
/* Measures clock stretching after the acknowledge clock of every byte. */
KORVEL_API int32_t KORVEL_CALL I2C_ClockStretching(AnalyzerHandle handle, double clockPeriod,
                                                   const double* startTimes, int32_t startCount,
                                                   const double* stopTimes, int32_t stopCount,
                                                   const double* edgeTimes, int32_t edgeCount,
                                                   double* stretchDurations);
/* Runs edge extraction, bit conversion and packet decoding on one capture. */
KORVEL_API int32_t KORVEL_CALL
I2C_GetPacket_Direct(AnalyzerHandle handle, const double* sampleTimes, const double* sclSamples,
                     const double* sdaSamples, int32_t sampleCount, double* edgeTimes,
                     int32_t* edgeCount, double* startTimes, int32_t* startCount, double* stopTimes,
                     int32_t* stopCount, char* packetText);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_KORVEL_H */
