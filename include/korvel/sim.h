/**
 * @file sim.h
 * @brief korvel-sim: the control interface of the simulation library.
 *
 * The simulation library exports the same 36 functions as the driver library, on a bench of
 * simulated instruments instead of USB hardware, plus the functions below, which let a host
 * developer rehearse what hardware does: instruments plugged in and out, failing transfers,
 * the requests that went out. Link korvel-sim instead of korvel and include this header.
 *
 * The bench starts with one instrument of each family, in family order (QSFP, QSFP-DD, SFP,
 * OSFP, SFP-DD at interface indexes 0 to 4), on real time. Instruments are named by an id:
 * 0 to 4 for the default ones, then in attach order. Ids start again at 0 after
 * korvel_sim_remove_all and korvel_sim_reset.
 *
 * Each simulated instrument answers every request of the protocol with a reply of the
 * documented length and keeps its settings, its emulated EEPROM and its sideband signals
 * between calls. Behind its I2C master sits a simulated module:
 *   - deviceAddress is the 8-bit write address (0xA0); the instrument sets the read bit
 *     itself for reads.
 *   - firstFlag 1 begins the transfer with a START (a repeated START when the bus is still
 *     held); lastFlag 1 ends it with a STOP, 0 keeps the bus for the next transfer. So a write
 *     of the offset with lastFlag 0 followed by a read with firstFlag 1 is the usual random
 *     read. Write requests without firstFlag continue the transfer of the previous one.
 *   - An address that nobody answers: a write is still reported written (the request has no
 *     reply); a read brings no bytes, so I2C_Master_Read returns 2 (short reply).
 *
 * What a fresh instrument holds: Ping's 20 bytes are the model name ("SFP Analyzer", ...,
 * zero-padded to 16 bytes) and the firmware version ("2.14"); the master runs at 100 kHz with
 * setting and parameter 0; both monitor levels are 10; the bus direction and the slave
 * configuration are 0; the emulated EEPROM reads 0xFF (erased), one bank of 256 bytes, or one
 * per bank byte on SFP. The I2C_Monitor start is answered with 1 (accepted). A capture fetch
 * brings the block of the trace recorded since the last start; blocks past the announced
 * count, and fetches of a source that was not started, bring zeros.
 *
 * All functions are thread-safe, never throw, and may be called while analyzers run.
 * Functions returning int32_t give 1 when done and 0 when refused (no such instrument, bad
 * argument) unless stated otherwise.
 */
#ifndef KORVEL_SIM_H
#define KORVEL_SIM_H

#include "korvel/korvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Fault kinds: each hits the next matching transfer of one instrument. */
enum {
    KORVEL_SIM_FAULT_WRITE_TIMEOUT = 0,  /**< a write reported pending that never completes */
    KORVEL_SIM_FAULT_READ_TIMEOUT = 1,   /**< a read reported pending that never completes */
    KORVEL_SIM_FAULT_SHORT_REPLY = 2,    /**< the next read brings only shortLength bytes */
    KORVEL_SIM_FAULT_END_OF_FILE = 3,    /**< error 38 */
    KORVEL_SIM_FAULT_INVALID_HANDLE = 4, /**< error 6: the instrument is unplugged */
    KORVEL_SIM_FAULT_OTHER_ERROR = 5,    /**< error 31, or platformCode */
    KORVEL_SIM_FAULT_PIPE_OPEN_FAILS = 6 /**< the next pipe open is refused */
};

/**
 * When an error kind fails: inside the call, or after a wait for a pending transfer (only
 * the second prints "Error: %d", as a real completion failure does). Time-outs never complete,
 * so they ignore it.
 */
enum {
    KORVEL_SIM_AT_ONCE = 0,      /**< the transfer fails inside the call */
    KORVEL_SIM_AT_COMPLETION = 1 /**< it is reported pending and fails after the wait */
};

/** The transfer END_OF_FILE, INVALID_HANDLE and OTHER_ERROR hit. */
enum {
    KORVEL_SIM_ON_WRITE = 0, /**< the request's write */
    KORVEL_SIM_ON_READ = 1   /**< the reply's read */
};

/** One fault for korvel_sim_inject_fault. */
typedef struct KorvelSimFault {
    int32_t kind;         /**< KORVEL_SIM_FAULT_... */
    int32_t timing;       /**< KORVEL_SIM_AT_ONCE or KORVEL_SIM_AT_COMPLETION */
    uint32_t shortLength; /**< SHORT_REPLY: the bytes the reply brings */
    uint32_t skip;        /**< matching transfers (or pipe opens) that pass before it hits */
    int32_t platformCode; /**< 0: the kind's usual error number */
    int32_t target;       /**< KORVEL_SIM_ON_WRITE or KORVEL_SIM_ON_READ */
} KorvelSimFault;

/**
 * Back to the default five instruments; the clock goes back to 0 and keeps its mode.
 * @return 1
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_reset(void);
/**
 * Removes every instrument; ids start again at 0. Ports still open on them fail from their
 * next request on.
 * @return 1
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_remove_all(void);
/**
 * Attaches an instrument at the end of the interface order, with the next serial number
 * (0001, 0002, ... in attach order). Several of one family may be attached; discovery then
 * finds the first unless the family's KORVEL_INSTRUMENT_ variable chooses another.
 * @param familyType a KORVEL_FAMILY_ value
 * @return the instrument's id, or -1 for an unknown family
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_attach(int32_t familyType);
/**
 * The number of instruments the bench holds (unplugged ones included).
 * @return the count
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_instrument_count(void);
/**
 * Unplugs an instrument: it leaves the interface list and its open pipes fail with an invalid
 * handle, so the analyzer using it drops its port.
 * @param id the instrument
 * @return 1, or 0 for no such instrument
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_unplug(int32_t id);
/**
 * Plugs an unplugged instrument back in: it comes back at the end of the list as a new device
 * (the host opens the port again).
 * @param id the instrument
 * @return 1, or 0 for no such instrument
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_replug(int32_t id);
/**
 * The pipes open on the bench, over all instruments: two per open port. A host's own tests can
 * check with it that every port it opened was closed.
 * @return the count
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_open_pipe_count(void);
/**
 * Replaces the device path (for example one too long for the 260-byte path buffer).
 * @param id the instrument
 * @param path the new path, zero-terminated
 * @return 1, or 0 for no such instrument or a null path
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_set_device_path(int32_t id, const char* path);

/** One attached instrument as discovery sees it. Text fields are zero-terminated, cut to fit. */
typedef struct KorvelInstrumentInfo {
    int32_t familyType;     /**< KORVEL_FAMILY_... */
    int32_t index;          /**< among the family's instruments, from 0: what index:N names */
    int32_t interfaceIndex; /**< in the list of every instrument of every family */
    int32_t chosen;         /**< -1: the family's KORVEL_INSTRUMENT_ variable is not set;
                                 1: it chooses this instrument; 0: another one, or none */
    char serial[128];       /**< the serial number of the instance identifier */
    char instanceId[256];   /**< e.g. USB\\VID_04D8&PID_466F\\0003 */
    char devicePath[512];   /**< the interface's device path */
} KorvelInstrumentInfo;

/**
 * Every attached instrument, in discovery order. The variables hide none of them; they only
 * set `chosen`.
 * @param instruments room for `capacity` entries; may be null when capacity is 0
 * @param capacity entries to fill at most (0 to learn the count)
 * @return how many there are (possibly more than capacity), or -1 when refused (a negative
 * capacity, or no array for a positive one)
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_list_instruments(KorvelInstrumentInfo* instruments,
                                                           int32_t capacity);

/**
 * How long the instrument takes to answer a request (0 by default). A reply slower than the
 * read's time limit (100 ms for most requests) times out and is lost.
 * @param id the instrument
 * @param milliseconds the latency
 * @return 1, or 0 for no such instrument
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_set_reply_latency(int32_t id, uint32_t milliseconds);

/**
 * Queues a fault for the instrument's coming transfers.
 * @param id the instrument
 * @param fault the fault
 * @return 1, or 0 for no such instrument or a fault out of range
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_inject_fault(int32_t id, const KorvelSimFault* fault);
/**
 * Drops the faults still queued for the instrument.
 * @param id the instrument
 * @return 1, or 0 for no such instrument
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_clear_faults(int32_t id);

/**
 * The frame log's length: every 64-byte request written to the instrument, oldest first (the
 * last 65,536 are kept).
 * @param id the instrument
 * @return the number of frames, or -1 for no such instrument
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_frame_count(int32_t id);
/**
 * Copies frames of the log.
 * @param id the instrument
 * @param first index of the first frame to copy
 * @param maxFrames frames to copy at most
 * @param frames room for maxFrames × 64 bytes
 * @param timesMs room for maxFrames clock times, or null
 * @return the number copied, or -1 when refused
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_copy_frames(int32_t id, int32_t first, int32_t maxFrames,
                                                      uint8_t* frames, uint64_t* timesMs);
/**
 * Empties the instrument's frame log.
 * @param id the instrument
 * @return 1, or 0 for no such instrument
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_clear_frames(int32_t id);

/**
 * Switches the clock. Real time by default; in virtual time pauses and time-outs take no real
 * time and advance the bench's clock instead.
 * @param on 1 virtual, 0 real
 * @return 1
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_set_virtual_clock(int32_t on);
/**
 * The bench's clock.
 * @return milliseconds since the library was loaded or the last korvel_sim_reset
 */
KORVEL_API uint64_t KORVEL_CALL korvel_sim_now_ms(void);
/**
 * A pause of the host's own (a polling interval) on the bench's clock: in virtual time it
 * advances the clock at once, else it sleeps.
 * @param milliseconds the pause
 * @return 1
 */
KORVEL_API int32_t KORVEL_CALL korvel_sim_sleep_ms(uint32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_SIM_H */
