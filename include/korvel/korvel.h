/**
 * @file korvel.h
 * @brief korvel: driver library for the QSFP, QSFP-DD, SFP, OSFP and SFP-DD management-bus
 * instruments.
 *
 * The whole interface is these 36 functions. Create one analyzer per instrument family,
 * open its port, issue requests, close and destroy it. Every function accepts a null
 * handle and then returns 0 (false for CloseUSBPort) without touching its pointers.
 * The waveform functions (I2C_Get_Edges and the ones after it) need no instrument.
 *
 * Device requests return a status (#KORVEL_STATUS_NOT_DONE, #KORVEL_STATUS_COMPLETE,
 * #KORVEL_STATUS_SHORT_REPLY). An out-parameter passed as a null pointer is skipped: the
 * request still goes out and nothing is written through it.
 *
 * Calls on one handle must not overlap; different handles share nothing.
 *
 * @par Several instruments of one family
 * Discovery gives an analyzer the first instrument of its family. One environment variable per
 * family (KORVEL_INSTRUMENT_QSFP, KORVEL_INSTRUMENT_QSFP_DD, KORVEL_INSTRUMENT_SFP,
 * KORVEL_INSTRUMENT_OSFP, KORVEL_INSTRUMENT_SFP_DD; korvel/families.h lists them) chooses
 * another: its value is the instrument's USB serial number or its instance identifier (letter
 * case aside, white space around it ignored), or `index:N` for the N-th instrument of the
 * family in discovery order, from 0. GetDeviceCount and OpenUSBPort read it each time they
 * run, and then see only the chosen instrument. A value that names no instrument of the
 * family, names two, or is malformed (empty, `index:` without a plain decimal number) leaves
 * them seeing none: they never fall back to another instrument. Unset, discovery is as
 * without the variables. An open port stays on the instrument it opened on.
 */
#ifndef KORVEL_KORVEL_H
#define KORVEL_KORVEL_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

/** The calling convention of every export: the platform's standard one (__stdcall on Windows). */
#if defined(_WIN32)
#define KORVEL_CALL __stdcall
#else
#define KORVEL_CALL
#endif

/**
 * Marks the exports while the library itself is built; empty for hosts. On Windows a host that
 * links an import library (korvel.lib or korvel-sim.lib for Visual Studio, the .dll.a for
 * mingw) may define KORVEL_DLLIMPORT before including this header, so that its calls go
 * through the import table directly instead of through a jump stub. Either way links and runs
 * the same.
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

/** Opaque analyzer handle, from CreateAnalyzerWrapper; a null handle is accepted everywhere. */
typedef void* AnalyzerHandle;

/** Instrument families: the familyType argument of CreateAnalyzerWrapper. */
enum {
    KORVEL_FAMILY_QSFP = 0,    /**< QSFP instrument (USB product id 0x00B2) */
    KORVEL_FAMILY_QSFP_DD = 1, /**< QSFP-DD instrument (0x466D) */
    KORVEL_FAMILY_SFP = 2,     /**< SFP instrument (0x466F) */
    KORVEL_FAMILY_OSFP = 3,    /**< OSFP instrument (0x466E) */
    KORVEL_FAMILY_SFP_DD = 4   /**< SFP-DD instrument (0x4670) */
};

/** Results of device requests. Requests without a reply give only 1 or 0. */
enum {
    KORVEL_STATUS_NOT_DONE = 0,   /**< port not open, write or read failed or timed out */
    KORVEL_STATUS_COMPLETE = 1,   /**< written, and the whole reply arrived */
    KORVEL_STATUS_SHORT_REPLY = 2 /**< the reply brought fewer bytes than asked for */
};

/** Level the waveform functions use to tell low (strictly below) from high (strictly above). */
#define KORVEL_LOGIC_THRESHOLD 2.4
/** Value I2C_ConvertYdataToBinary writes into edgeTimes in place of each dropped edge. */
#define KORVEL_DROPPED_EDGE_MARK (-1.0)

/** @cond KORVEL_INTERNAL */
#ifdef __cplusplus
#define KORVEL_TO_U64_(value) static_cast<uint64_t>(value)
#else
#define KORVEL_TO_U64_(value) ((uint64_t)(value))
#endif
/** @endcond */
/**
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
#define KORVEL_PACKET_TEXT_CAPACITY(stopCount, edgeCount)                                          \
    ((stopCount) > 0 && (edgeCount) > 0                                                            \
         ? KORVEL_TO_U64_(stopCount) * (KORVEL_TO_U64_(edgeCount) / 9u * 5u + 1u) + 1u             \
         : KORVEL_TO_U64_(1u))

/**
 * Creates an analyzer of one family. It starts closed; creating needs no instrument.
 * @param familyType a KORVEL_FAMILY_ value (0 to 4)
 * @return the handle, or null for any other familyType (nothing is allocated then)
 */
KORVEL_API AnalyzerHandle KORVEL_CALL CreateAnalyzerWrapper(int32_t familyType);
/**
 * Closes the port if it was ever opened, then releases the analyzer. The handle is invalid
 * afterwards.
 * @param handle the analyzer, or null (nothing happens)
 */
KORVEL_API void KORVEL_CALL DestroyAnalyzerWrapper(AnalyzerHandle handle);

/**
 * Finds the family's instrument (the first one, or the one its KORVEL_INSTRUMENT_ variable
 * chooses) and opens both pipes to it. Pipes still open from an earlier call are closed first.
 * @param handle the analyzer
 * @return 1 opened, 0 not (no such instrument, or a pipe refused to open)
 */
KORVEL_API int32_t KORVEL_CALL OpenUSBPort(AnalyzerHandle handle);
/**
 * Closes both pipes.
 * @param handle the analyzer
 * @return true when every open pipe closed without error (or none was open); false for a
 * null handle
 */
KORVEL_API bool KORVEL_CALL CloseUSBPort(AnalyzerHandle handle);
/**
 * Whether an instrument of the analyzer's family is attached (the one its KORVEL_INSTRUMENT_
 * variable chooses, while that is set). It does not count: two attached instruments still
 * give 1.
 * @param handle the analyzer
 * @return 1 when one is attached, else 0
 */
KORVEL_API int32_t KORVEL_CALL GetDeviceCount(AnalyzerHandle handle);
/**
 * Reads the instrument's 20-byte identity.
 * @param handle the analyzer
 * @param reply at least 20 writable bytes, or null (the request still goes out)
 * @return status: 1 all 20 bytes, 2 fewer (only those written), 0 failed
 */
KORVEL_API int32_t KORVEL_CALL Ping(AnalyzerHandle handle, uint8_t* reply);

/**
 * Supply capture: starts a capture of one supply channel and fetches it in blocks of 50
 * samples. Only whole blocks are fetched: (2 × sampleCount) / 100 of them, so samples receives
 * 50 × (sampleCount / 50) words (rounded down) and the words past the last whole block keep
 * what they held; with fewer than 50 samples nothing is fetched. The call pauses 100 ms after
 * the start and after the last block, 1 ms after every block.
 * @param handle the analyzer
 * @param channel supply channel 0 to 2 (how many a family has: see the README)
 * @param sampleCount samples asked for, at most 32767 (the byte count travels in 16 bits; a
 * larger count returns 0 and sends nothing)
 * @param samples room for 50 × (sampleCount / 50) words, or null; millivolts on the simulated
 * bench
 * @return status of the last block fetched (of the start request when no block is due)
 */
KORVEL_API int32_t KORVEL_CALL VCC_Monitor(AnalyzerHandle handle, uint8_t channel,
                                           uint16_t sampleCount, uint16_t* samples);
/**
 * Sets the VCC monitor level.
 * @param handle the analyzer
 * @param level 1 to 20
 * @param levelValue receives the level's value in volts (0.0 for a level outside 1 to 20),
 * also when the request fails; may be null
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL VCC_Monitor_Config(AnalyzerHandle handle, uint8_t level,
                                                  double* levelValue);
/**
 * Reads the VCC monitor level.
 * @param handle the analyzer
 * @param levelValue receives its value in volts (0.0 when the reply names no level 1 to 20);
 * may be null
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL VCC_Monitor_Config_Status(AnalyzerHandle handle, double* levelValue);
/**
 * Bus capture: starts a capture of both bus lines and fetches it in blocks of 50 samples per
 * trace. Only whole blocks are fetched: each trace receives 50 × (sampleCount / 50) words
 * (rounded down) and the words past the last whole block keep what they held. The start is
 * answered within 11 s; 1 ms pauses follow every fetch.
 * @param handle the analyzer
 * @param option passed to the instrument as it is
 * @param sampleCount samples per trace, at most 3,276,849 (65,536 blocks; a larger count
 * returns 0 and sends nothing)
 * @param firstTrace SCL: room for 50 × (sampleCount / 50) words, or null
 * @param secondTrace SDA: the same
 * @return 0 when the instrument refused or the start failed (the arrays untouched); otherwise
 * the status of the last block's SDA fetch, or 1 when no block is due
 */
KORVEL_API int32_t KORVEL_CALL I2C_Monitor(AnalyzerHandle handle, uint8_t option,
                                           uint32_t sampleCount, uint16_t* firstTrace,
                                           uint16_t* secondTrace);
/**
 * Sets the bus monitor level.
 * @param handle the analyzer
 * @param level 1 to 20
 * @param levelValue receives the level's value in volts (0.0 outside 1 to 20), also when the
 * request fails; may be null
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL I2C_Monitor_Config(AnalyzerHandle handle, uint8_t level,
                                                  double* levelValue);
/**
 * Reads the bus monitor level.
 * @param handle the analyzer
 * @param levelValue receives its value in volts (0.0 when the reply names no level 1 to 20);
 * may be null
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL I2C_Monitor_Config_Status(AnalyzerHandle handle, double* levelValue);
/**
 * Sets the bus direction.
 * @param handle the analyzer
 * @param direction passed to the instrument as it is
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL I2C_Bus_Direction(AnalyzerHandle handle, uint8_t direction);
/**
 * Reads the bus direction.
 * @param handle the analyzer
 * @param direction receives it (0 when no reply came); may be null
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL I2C_Bus_Direction_Status(AnalyzerHandle handle, uint8_t* direction);
/**
 * Configures the instrument's I2C master.
 * @param handle the analyzer
 * @param frequency bus clock in kHz
 * @param masterSetting passed to the instrument as it is
 * @param masterParameter passed to the instrument as it is
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL I2C_Master_Config(AnalyzerHandle handle, uint16_t frequency,
                                                 uint8_t masterSetting, uint16_t masterParameter);
/**
 * Reads the I2C master configuration back. Each out-parameter may be null.
 * @param handle the analyzer
 * @param frequency receives the bus clock in kHz
 * @param masterSetting receives the setting
 * @param masterParameter receives the parameter
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL I2C_Master_Config_status(AnalyzerHandle handle, uint16_t* frequency,
                                                        uint8_t* masterSetting,
                                                        uint16_t* masterParameter);
/**
 * Sends one I2C master write request; a payload longer than one request holds (57 bytes)
 * goes out as a chain of requests that continue one bus transaction.
 * @param handle the analyzer
 * @param deviceAddress the 8-bit write address (0xA0 for the module)
 * @param data the bytes to write; null only with length 0 (null with bytes to send returns 0
 * and sends nothing: there is nothing true to put on the bus)
 * @param length bytes of data, 0 to 255
 * @param firstFlag 1 begins with a START (repeated when the bus is held)
 * @param lastFlag 1 ends with a STOP, 0 keeps the bus
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL I2C_WritePacket(AnalyzerHandle handle, uint8_t deviceAddress,
                                               const uint8_t* data, uint8_t length,
                                               uint8_t firstFlag, uint8_t lastFlag);
/**
 * Writes up to 255 bytes as pieces of 64 bytes (and a remainder), each sent as
 * I2C_WritePacket, pausing 10 ms after each full piece. A failed piece does not stop the
 * others. Length 0 sends nothing and returns 1.
 * @param handle the analyzer
 * @param deviceAddress the 8-bit write address
 * @param data the bytes to write; null only with length 0 (null with bytes to send returns 0
 * and sends nothing)
 * @param length bytes of data, 0 to 255
 * @param firstFlag given to the first piece
 * @param lastFlag given to the last piece
 * @return 1 when every piece was written, else 0
 */
KORVEL_API int32_t KORVEL_CALL I2C_Master_Write(AnalyzerHandle handle, uint8_t deviceAddress,
                                                const uint8_t* data, uint8_t length,
                                                uint8_t firstFlag, uint8_t lastFlag);
/**
 * Reads length bytes from a bus device straight into buffer; bytes past those received keep
 * what they held.
 * @param handle the analyzer
 * @param deviceAddress the 8-bit write address (the instrument sets the read bit)
 * @param buffer at least length writable bytes, or null (the request still goes out)
 * @param length bytes to read, 0 to 255
 * @param firstFlag 1 begins with a START (repeated when the bus is held)
 * @param lastFlag 1 ends with a STOP, 0 keeps the bus
 * @return status: 2 when fewer bytes came (an address nobody answers brings none)
 */
KORVEL_API int32_t KORVEL_CALL I2C_Master_Read(AnalyzerHandle handle, uint8_t deviceAddress,
                                               uint8_t* buffer, uint8_t length, uint8_t firstFlag,
                                               uint8_t lastFlag);
/**
 * Reads the emulated slave's setting and parameter. Each out-parameter may be null.
 * @param handle the analyzer
 * @param slaveSetting receives the setting
 * @param slaveParameter receives the parameter
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL I2C_Slave_Config_Status(AnalyzerHandle handle, uint8_t* slaveSetting,
                                                       uint16_t* slaveParameter);
/**
 * Configures the emulated slave.
 * @param handle the analyzer
 * @param slaveSetting passed to the instrument as it is
 * @param slaveParameter passed to the instrument as it is
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL I2C_Slave_Config(AnalyzerHandle handle, uint8_t slaveSetting,
                                                uint16_t slaveParameter);
/**
 * Writes one byte of the emulated EEPROM (the write waits up to 1000 ms).
 * @param handle the analyzer
 * @param offset the byte's offset
 * @param value the byte
 * @param bank the bank (SFP only; the other families ignore it)
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL I2C_Slave_EEPROM_Write(AnalyzerHandle handle, uint8_t offset,
                                                      uint8_t value, uint8_t bank);
/**
 * Reads one byte of the emulated EEPROM (the reply is waited for up to 1000 ms).
 * @param handle the analyzer
 * @param offset the byte's offset
 * @param value receives the byte (0 when no reply came); may be null
 * @param bank the bank (SFP only)
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL I2C_Slave_EEPROM_Read(AnalyzerHandle handle, uint8_t offset,
                                                     uint8_t* value, uint8_t bank);
/**
 * Sets the mode of a sideband signal: 0 leaves the line to the module, any other value drives
 * it.
 * @param handle the analyzer
 * @param signal host signal index (korvel/families.h names them; OSFP: its two lines)
 * @param mode the mode
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL Sig_Mode(AnalyzerHandle handle, uint8_t signal, uint8_t mode);
/**
 * Reads the mode of a sideband signal.
 * @param handle the analyzer
 * @param signal host signal index
 * @param mode receives the mode; may be null
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL Sig_Mode_Status(AnalyzerHandle handle, uint8_t signal,
                                               uint8_t* mode);
/**
 * Signal capture: starts a capture of one signal, named by the instrument's own code, and
 * fetches it in blocks of 50 samples. Only whole blocks are fetched, as in VCC_Monitor:
 * samples receives 50 × (sampleCount / 50) words and the rest keep what they held. No pause
 * follows the last block. Not offered on OSFP (returns 0, sends nothing).
 * @param handle the analyzer
 * @param signalCode the instrument's signal code (not a host index)
 * @param sampleCount samples asked for, at most 32767 (a larger count returns 0)
 * @param samples room for 50 × (sampleCount / 50) words, or null
 * @return status of the last block fetched (of the start request when no block is due)
 */
KORVEL_API int32_t KORVEL_CALL Sig_Monitor(AnalyzerHandle handle, uint8_t signalCode,
                                           uint16_t sampleCount, uint16_t* samples);
/**
 * Drives a sideband signal (in a driving mode, see Sig_Mode).
 * @param handle the analyzer
 * @param signal host signal index
 * @param state the level, 0 or 1
 * @return 1 written, 0 not
 */
KORVEL_API int32_t KORVEL_CALL Sig_Drive(AnalyzerHandle handle, uint8_t signal, uint8_t state);
/**
 * Reads the level of a sideband signal.
 * @param handle the analyzer
 * @param signal host signal index
 * @param state receives the level; may be null
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL Sig_Read(AnalyzerHandle handle, uint8_t signal, uint8_t* state);
/**
 * Measures the pull-up of a sideband signal. Not offered on OSFP (returns 0).
 * @param handle the analyzer
 * @param signal host index of the measurement point
 * @param reading receives the reading in the instrument's unit (0 for bytes that did not
 * come); may be null
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL Sig_Meas_PullUP(AnalyzerHandle handle, uint8_t signal,
                                               uint16_t* reading);
/**
 * Measures the pull-up of a bus line.
 * @param handle the analyzer
 * @param line 0 (SCL) or 1 (SDA)
 * @param reading receives the reading (0 for bytes that did not come); may be null
 * @return status
 */
KORVEL_API int32_t KORVEL_CALL I2C_Bus_Meas_PullUP(AnalyzerHandle handle, uint8_t line,
                                                   uint16_t* reading);
/**
 * Analogue signal capture (OSFP only; the other families return 0 and send nothing): as
 * VCC_Monitor, only whole blocks of 50 samples are fetched, so samples receives
 * 50 × (sampleCount / 50) words and the rest keep what they held.
 * @param handle the analyzer
 * @param signal analogue signal index 0 to 3 (another index returns 0 and sends nothing)
 * @param sampleCount samples asked for, at most 32767 (a larger count returns 0)
 * @param samples room for 50 × (sampleCount / 50) words, or null
 * @return status of the last block fetched (of the start request when no block is due)
 */
KORVEL_API int32_t KORVEL_CALL Sig_Analogue_Monitor(AnalyzerHandle handle, uint8_t signal,
                                                    uint16_t sampleCount, uint16_t* samples);

/**
 * Finds the SCL rising edges (with the SDA level at each), the STARTs and the STOPs of a
 * sampled waveform at #KORVEL_LOGIC_THRESHOLD. Pure computation; no instrument needed.
 * No kind of event occurs more than sampleCount / 2 times (rounded down), so each output array
 * needs room for sampleCount / 2 entries (sampleCount always suffices). No count of STARTs or
 * STOPs is returned: fill startTimes and stopTimes with zeros beforehand and count their
 * leading entries; entries beyond those written keep their contents.
 * @param handle the analyzer
 * @param sampleTimes time of each sample
 * @param sclSamples SCL voltage of each sample
 * @param sdaSamples SDA voltage of each sample
 * @param sampleCount samples in each of the three arrays (1 or below: no events)
 * @param startTimes receives the START times, room for sampleCount / 2 entries
 * @param stopTimes receives the STOP times, room for sampleCount / 2 entries
 * @param edgeTimes receives the rising-edge times, room for sampleCount / 2 entries
 * @param edgeLevels receives the SDA voltage at each edge, room for sampleCount / 2 entries
 * @param edgeCount receives the number of rising edges
 * @return 1, or 0 when storage ran out (nothing written)
 */
KORVEL_API int32_t KORVEL_CALL I2C_Get_Edges(AnalyzerHandle handle, const double* sampleTimes,
                                             const double* sclSamples, const double* sdaSamples,
                                             int32_t sampleCount, double* startTimes,
                                             double* stopTimes, double* edgeTimes,
                                             double* edgeLevels, int32_t* edgeCount);
/**
 * Marks the last edge before each START with #KORVEL_DROPPED_EDGE_MARK and turns the other
 * edges into bits (an SDA level strictly above threshold is 1).
 * @param handle the analyzer
 * @param edgeTimes the edge times of I2C_Get_Edges; dropped edges are overwritten with the mark
 * @param startTimes the START times
 * @param edgeLevels the SDA level of each edge
 * @param edgeCount the number of edges (read, never changed)
 * @param startCount the number of START times
 * @param threshold the level that tells 0 from 1
 * @param edgeBits receives one bit per edge that was not dropped: room for *edgeCount entries
 * (edgeCount minus the marks are written)
 * @return 1, or 0 when storage ran out
 */
KORVEL_API int32_t KORVEL_CALL I2C_ConvertYdataToBinary(
    AnalyzerHandle handle, double* edgeTimes, const double* startTimes, const double* edgeLevels,
    const int32_t* edgeCount, int32_t startCount, double threshold, int32_t* edgeBits);
/**
 * Decodes edges and bits into packet text, one packet per STOP: each byte as two lowercase
 * hexadecimal digits, a space and its acknowledge digit, bytes separated by a space, packets
 * by a comma, zero-terminated.
 * @param handle the analyzer
 * @param startTimes the START times, at least one entry (entry 0 is always read)
 * @param startCount the number of START times searched
 * @param stopTimes the STOP times
 * @param stopCount the number of STOP times: one packet window each
 * @param edgeTimes the marked edge times of I2C_ConvertYdataToBinary
 * @param edgeBits the bits of the kept edges
 * @param edgeCount the number of edge times
 * @param packetText receives the text: room for KORVEL_PACKET_TEXT_CAPACITY(stopCount,
 * edgeCount) characters always suffices
 * @param packetStartTimes receives the start of each window: room for stopCount entries
 * @return 1, or 0 when storage ran out (nothing written)
 */
KORVEL_API int32_t KORVEL_CALL I2C_Get_Packets(AnalyzerHandle handle, const double* startTimes,
                                               int32_t startCount, const double* stopTimes,
                                               int32_t stopCount, const double* edgeTimes,
                                               const int32_t* edgeBits, int32_t edgeCount,
                                               char* packetText, double* packetStartTimes);
/**
 * Measures clock stretching after the acknowledge clock of every byte: each gap from a byte's
 * ninth rising edge to the next that exceeds clockPeriod, less clockPeriod. Every value is
 * above zero and no count is returned: fill stretchDurations with zeros beforehand.
 * @param handle the analyzer
 * @param clockPeriod the normal time between two rising edges
 * @param startTimes the START times (entry 0 is always read)
 * @param startCount the number of START times searched
 * @param stopTimes the STOP times
 * @param stopCount the number of STOP times: one window each
 * @param edgeTimes the marked edge times of I2C_ConvertYdataToBinary
 * @param edgeCount the number of edge times
 * @param stretchDurations receives the values, window after window: room for
 * stopCount × ((edgeCount − 1) / 9) entries (rounded down) always suffices
 * @return 1, or 0 when storage ran out
 */
KORVEL_API int32_t KORVEL_CALL I2C_ClockStretching(AnalyzerHandle handle, double clockPeriod,
                                                   const double* startTimes, int32_t startCount,
                                                   const double* stopTimes, int32_t stopCount,
                                                   const double* edgeTimes, int32_t edgeCount,
                                                   double* stretchDurations);
/**
 * Runs edge extraction, bit conversion at #KORVEL_LOGIC_THRESHOLD and packet decoding on one
 * capture.
 * @param handle the analyzer
 * @param sampleTimes time of each sample
 * @param sclSamples SCL voltage of each sample
 * @param sdaSamples SDA voltage of each sample
 * @param sampleCount samples in each array (below zero: returns 0, nothing written)
 * @param edgeTimes receives the edge times with the dropped ones marked: sampleCount entries
 * @param edgeCount receives the number of edges, marked ones included
 * @param startTimes zero in every entry on entry, receives the START times: sampleCount entries
 * @param startCount receives the number of START times
 * @param stopTimes zero in every entry on entry, receives the STOP times: sampleCount entries
 * @param stopCount receives the number of STOP times
 * @param packetText receives the packet text of I2C_Get_Packets: see
 * KORVEL_PACKET_TEXT_CAPACITY for its size
 * @return the result of the packet decoding: 1, or 0 when storage ran out
 */
KORVEL_API int32_t KORVEL_CALL
I2C_GetPacket_Direct(AnalyzerHandle handle, const double* sampleTimes, const double* sclSamples,
                     const double* sdaSamples, int32_t sampleCount, double* edgeTimes,
                     int32_t* edgeCount, double* startTimes, int32_t* startCount, double* stopTimes,
                     int32_t* stopCount, char* packetText);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_KORVEL_H */
