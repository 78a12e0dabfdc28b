/**
 * @file decode.h
 * @brief korvel-decode: I2C bus decoding of captured waveforms and capture files.
 *
 * A library of its own beside the driver library. It reads capture files (CSV, sigrok .sr,
 * VCD), decodes the bus into segments (START or repeated START up to the next START or
 * STOP) with their bytes and acknowledge bits, reports bus errors, and measures the bus
 * timing against the limits of standard mode, fast mode and fast-mode plus.
 *
 * Conventions: functions return #KORVEL_DECODE_OK (0) or a negative code; where an `error`
 * buffer is taken, a one-line message is written into it, zero-terminated and cut to
 * `error_size` bytes between two UTF-8 characters (never inside one). Results live in opaque
 * handles that the caller frees; accessor functions copy into plain structs that the caller
 * owns. No function throws or keeps a pointer to caller memory after it returns. Times are in
 * seconds from the first sample (for analog input, in the unit of the caller's sample times;
 * for a sigrok session without a sample rate, in sample numbers: see
 * korvel_decode_source::times_in_samples).
 *
 * Capture files are not trusted: every size a file declares is checked against what the file
 * can hold before it is used, and a file that fails a check is refused with a message that
 * names the file, the entry or line, and the field. Memory is bounded whatever the input:
 * korvel_decode_file() reads a sigrok logic session in pieces and holds at most
 * #KORVEL_DECODE_FILE_READ_MEMORY for reading it; every capture held whole (by
 * korvel_decode_open(), and by korvel_decode_file() for the other kinds) is refused with
 * #KORVEL_DECODE_TOO_LARGE before it outgrows its memory limit, and korvel_decode_measure()
 * tells the memory a capture needs without reading its samples.
 */
#ifndef KORVEL_DECODE_H
#define KORVEL_DECODE_H

#include <stddef.h>
#include <stdint.h>

/** @cond KORVEL_DECODE_INTERNAL */
#if defined(_WIN32)
#if defined(KORVEL_DECODE_BUILDING)
#define KORVEL_DECODE_API __declspec(dllexport)
#else
#define KORVEL_DECODE_API __declspec(dllimport)
#endif
#else
#define KORVEL_DECODE_API __attribute__((visibility("default")))
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** Results of the functions that return a status code. */
enum {
    KORVEL_DECODE_OK = 0,            /**< done */
    KORVEL_DECODE_FAILED = -1,       /**< the file or the samples could not be read or decoded;
                                          see the error message */
    KORVEL_DECODE_BAD_ARGUMENT = -2, /**< a null pointer, an index out of range, or sizes that
                                          do not hold together */
    KORVEL_DECODE_NO_MEMORY = -3,    /**< the system gave no more memory */
    KORVEL_DECODE_TOO_LARGE = -4     /**< the capture held whole would need more memory than
                                          the limit allows; the message says how much */
};

/**
 * The memory that korvel_decode_open() and korvel_decode_file() allow a capture held whole,
 * 4 GiB: the samples of a sigrok logic session (`unitsize` bytes each), or 24 bytes per
 * sample of an analog session or CSV, 16 per level change of a VCD. The *_limited forms take
 * another limit.
 */
#define KORVEL_DECODE_DEFAULT_MAX_MEMORY (UINT64_C(4) << 30)

/**
 * The most that korvel_decode_file() holds for reading a sigrok logic session, whatever the
 * file's size, 16 MiB: the archive's directory, the metadata, one piece of inflated samples
 * and the inflate state. The result it returns, and the decoder's state beside it, grow with
 * the traffic decoded (segments, bytes and timing values), not with the samples; on a busy
 * bus the peak is at most this bound plus twice the memory of the result.
 */
#define KORVEL_DECODE_FILE_READ_MEMORY (UINT64_C(16) << 20)

/** A capture file read into memory, from korvel_decode_open(); free with
 *  korvel_decode_capture_free(). */
typedef struct korvel_decode_capture korvel_decode_capture;
/** A decoded bus, from the korvel_decode_run() family; free with korvel_decode_result_free(). */
typedef struct korvel_decode_result korvel_decode_result;

/**
 * The korvel release this library was built from, e.g. "0.1.0": the KORVEL_VERSION_STRING of
 * <korvel/version.h> at its build. The version of the library's interface is in its file name,
 * libkorvel-decode.so.MAJOR.MINOR.PATCH (docs/versioning.md).
 * @return static text, never null
 */
KORVEL_DECODE_API const char* korvel_decode_version(void);

/**
 * Column or channel choice: by name when `*_name` is non-null and non-empty (case is
 * ignored), else by zero-based index when `*_index` >= 0, else the usual choice: a channel
 * whose name is a usual form of the line's name (SCL, I2C_SCL, PB6/SCL, scl0; for the CSV
 * time column a name containing "time"), else the first channels not otherwise taken. A null
 * options pointer means the usual choice for all three. korvel_decode_source tells which
 * channels were taken and why.
 */
typedef struct korvel_decode_capture_options {
    const char* scl_name;  /**< SCL by name, or null */
    int scl_index;         /**< SCL by index when `scl_name` is null or empty; -1 for none */
    const char* sda_name;  /**< SDA by name, or null */
    int sda_index;         /**< SDA by index when `sda_name` is null or empty; -1 for none */
    const char* time_name; /**< CSV only: the time column by name, or null */
    int time_index;        /**< CSV only: the time column by index; -1 for none */
} korvel_decode_capture_options;

/**
 * Fills `options` with the usual choice for all three (null names, indices -1). A struct
 * filled with zeros instead asks for channel 0 as both SCL and SDA.
 * @param options the struct to fill; nothing happens when null
 */
KORVEL_DECODE_API void korvel_decode_capture_options_init(korvel_decode_capture_options* options);

/** What a capture holds. */
enum {
    KORVEL_DECODE_KIND_ANALOG = 0, /**< sample times with SCL and SDA voltages (CSV, analog .sr) */
    KORVEL_DECODE_KIND_LOGIC = 1,  /**< packed logic samples at a fixed rate (sigrok) */
    KORVEL_DECODE_KIND_CHANGES = 2 /**< line levels where they change (VCD) */
};

/** Size and timing of an opened capture, from korvel_decode_capture_get_info(). */
typedef struct korvel_decode_capture_info {
    int kind;               /**< KORVEL_DECODE_KIND_* */
    uint64_t sample_count;  /**< samples (analog, logic) or level changes (VCD) */
    double sample_rate;     /**< Hz; 0 for analog captures with their own times, and for a
                                 sigrok session that gives no rate */
    double duration;        /**< seconds from the first to the last sample (sample numbers
                                 when the session gives no rate) */
    unsigned channel_count; /**< channels or columns the file names */
} korvel_decode_capture_info;

/**
 * Reads a capture file whole: by extension, `.sr` a sigrok session, `.vcd` a value-change
 * dump, anything else CSV. The same as korvel_decode_open_limited() with
 * #KORVEL_DECODE_DEFAULT_MAX_MEMORY.
 * @param path the file: on Windows in UTF-8 (a name that is not valid UTF-8 is read in the
 *        ANSI code page), elsewhere the file system's bytes; the same for every path below
 * @param options the channel choice; null for the usual one
 * @param capture receives the capture, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_BAD_ARGUMENT (null path or capture),
 *         #KORVEL_DECODE_TOO_LARGE, #KORVEL_DECODE_NO_MEMORY or #KORVEL_DECODE_FAILED
 */
KORVEL_DECODE_API int korvel_decode_open(const char* path,
                                         const korvel_decode_capture_options* options,
                                         korvel_decode_capture** capture, char* error,
                                         size_t error_size);
/**
 * Like korvel_decode_open(), with a limit of one's own on the memory of the capture's samples.
 * A sigrok session declares its sizes, so it is refused before anything is allocated; a CSV
 * or VCD is refused as soon as its samples reach the limit (while its arrays grow they may
 * take up to half as much again for a moment).
 * @param path the file
 * @param options the channel choice; null for the usual one
 * @param max_memory bytes the samples may take (see #KORVEL_DECODE_DEFAULT_MAX_MEMORY for how
 *        they are counted); UINT64_MAX for no limit
 * @param capture receives the capture, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return as korvel_decode_open(); #KORVEL_DECODE_TOO_LARGE above the limit
 */
KORVEL_DECODE_API int korvel_decode_open_limited(const char* path,
                                                 const korvel_decode_capture_options* options,
                                                 uint64_t max_memory,
                                                 korvel_decode_capture** capture, char* error,
                                                 size_t error_size);

/** What korvel_decode_open() would hold for a file, from korvel_decode_measure(). */
typedef struct korvel_decode_capture_size {
    int kind;               /**< KORVEL_DECODE_KIND_* */
    uint64_t sample_count;  /**< as korvel_decode_capture_info counts them */
    uint64_t capture_bytes; /**< memory of the samples korvel_decode_open() holds */
    uint64_t array_count;   /**< entries korvel_decode_capture_get_samples() writes into each
                                 of its three arrays (8 bytes each) */
} korvel_decode_capture_size;

/**
 * The memory a capture needs, without reading its samples into memory: from the sizes a
 * sigrok session declares (checked as korvel_decode_open() checks them), or from one pass
 * over a CSV or VCD that counts and keeps nothing. Channels are chosen as korvel_decode_open()
 * chooses them, and the same errors are reported.
 * @param path the file
 * @param options the channel choice; null for the usual one
 * @param size receives the sizes
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_BAD_ARGUMENT, #KORVEL_DECODE_NO_MEMORY or
 *         #KORVEL_DECODE_FAILED
 */
KORVEL_DECODE_API int korvel_decode_measure(const char* path,
                                            const korvel_decode_capture_options* options,
                                            korvel_decode_capture_size* size, char* error,
                                            size_t error_size);

/**
 * Frees a capture.
 * @param capture from korvel_decode_open(); null is accepted
 */
KORVEL_DECODE_API void korvel_decode_capture_free(korvel_decode_capture* capture);
/**
 * Size and timing of a capture.
 * @param capture an open capture
 * @param info receives them
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT for a null pointer
 */
KORVEL_DECODE_API int korvel_decode_capture_get_info(const korvel_decode_capture* capture,
                                                     korvel_decode_capture_info* info);
/**
 * Name of a channel or column, as the file gives it.
 * @param capture an open capture
 * @param index below korvel_decode_capture_info::channel_count
 * @return the name, owned by the capture and valid until it is freed; null when out of range
 */
KORVEL_DECODE_API const char*
korvel_decode_capture_channel_name(const korvel_decode_capture* capture, unsigned index);
/**
 * The capture as sample times with SCL and SDA voltages, logic levels as 0.0 V and
 * `high_volts`; the form the driver library's waveform functions take. VCD captures give one
 * sample at time 0 and one per level change.
 * @param capture an open capture
 * @param high_volts the voltage of a high logic level
 * @param times receives the sample times; may be null when `capacity` is 0
 * @param scl receives the SCL voltages; may be null when `capacity` is 0
 * @param sda receives the SDA voltages; may be null when `capacity` is 0
 * @param capacity entries of each array; at most this many are written
 * @return the number of samples the capture holds (call with capacity 0 to size the arrays),
 *         or #KORVEL_DECODE_BAD_ARGUMENT
 */
KORVEL_DECODE_API int64_t korvel_decode_capture_get_samples(const korvel_decode_capture* capture,
                                                            double high_volts, double* times,
                                                            double* scl, double* sda,
                                                            size_t capacity);

/** Why a channel was taken, in korvel_decode_source. */
enum {
    KORVEL_DECODE_CHOSEN_NONE = 0,      /**< no such channel (the time column of a file that is
                                             not CSV) */
    KORVEL_DECODE_CHOSEN_BY_NAME = 1,   /**< the caller named it */
    KORVEL_DECODE_CHOSEN_BY_INDEX = 2,  /**< the caller gave its index */
    KORVEL_DECODE_CHOSEN_NAME_FORM = 3, /**< its name is a usual form of the line's name:
                                             SCL, I2C_SCL, PB6/SCL, scl0, a CSV column with
                                             "time" in its name */
    KORVEL_DECODE_CHOSEN_GUESSED = 4    /**< nothing told: the first channels not otherwise
                                             taken (for a sigrok session, logic ones first) */
};

/** What was read and how: the file's format, the channels taken and why. */
typedef struct korvel_decode_source {
    const char* format;     /**< "csv", "sr" or "vcd"; static text */
    int scl_index;          /**< the channel taken for SCL */
    int scl_reason;         /**< KORVEL_DECODE_CHOSEN_* */
    const char* scl_name;   /**< its name as the file gives it; owned by the handle */
    int sda_index;          /**< the channel taken for SDA */
    int sda_reason;         /**< KORVEL_DECODE_CHOSEN_* */
    const char* sda_name;   /**< its name; owned by the handle */
    int time_index;         /**< CSV: the time column; -1 otherwise */
    int time_reason;        /**< KORVEL_DECODE_CHOSEN_*; NONE for other files */
    const char* time_name;  /**< its name ("" when the CSV has no header); owned by the handle */
    int times_in_samples;   /**< 1 when a sigrok session gives no sample rate: it is decoded
                                 at one sample per unit of time, so every time and duration is
                                 a sample number */
    unsigned channel_count; /**< channels or columns the file names */
} korvel_decode_source;

/**
 * What was read for a capture, and how.
 * @param capture an open capture
 * @param source receives it; its names stay valid until the capture is freed
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT for a null pointer
 */
KORVEL_DECODE_API int korvel_decode_capture_get_source(const korvel_decode_capture* capture,
                                                       korvel_decode_source* source);

/** Decoder settings; a null pointer means both 0. */
typedef struct korvel_decode_options {
    double bus_voltage;  /**< analog input: the bus voltage; 0 finds it from the signal */
    double glitch_width; /**< pulses shorter than this are ignored, in seconds (analog: the
                              unit of the sample times); 0 keeps every pulse */
} korvel_decode_options;

/**
 * Decodes an open capture.
 * @param capture an open capture
 * @param options decoder settings, or null
 * @param result receives the result, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_BAD_ARGUMENT, #KORVEL_DECODE_NO_MEMORY or
 *         #KORVEL_DECODE_FAILED
 */
KORVEL_DECODE_API int korvel_decode_run(const korvel_decode_capture* capture,
                                        const korvel_decode_options* options,
                                        korvel_decode_result** result, char* error,
                                        size_t error_size);
/**
 * Opens and decodes a capture file in one call. A sigrok logic session (without a glitch
 * filter) is decoded piece by piece as it is inflated: neither its samples nor any one of its
 * chunks is ever held whole, and reading takes at most #KORVEL_DECODE_FILE_READ_MEMORY. Other
 * captures are read whole within #KORVEL_DECODE_DEFAULT_MAX_MEMORY.
 * @param path the file
 * @param capture_options the channel choice, or null
 * @param options decoder settings, or null
 * @param result receives the result, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return as korvel_decode_open_limited()
 */
KORVEL_DECODE_API int korvel_decode_file(const char* path,
                                         const korvel_decode_capture_options* capture_options,
                                         const korvel_decode_options* options,
                                         korvel_decode_result** result, char* error,
                                         size_t error_size);
/**
 * Like korvel_decode_file(), with a limit of one's own on the memory of a capture that must
 * be held whole (see korvel_decode_open_limited()).
 * @param path the file
 * @param capture_options the channel choice, or null
 * @param options decoder settings, or null
 * @param max_memory bytes a capture held whole may take; UINT64_MAX for no limit
 * @param result receives the result, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return as korvel_decode_open_limited()
 */
KORVEL_DECODE_API int
korvel_decode_file_limited(const char* path, const korvel_decode_capture_options* capture_options,
                           const korvel_decode_options* options, uint64_t max_memory,
                           korvel_decode_result** result, char* error, size_t error_size);
/**
 * Decodes analog samples: sample times with SCL and SDA voltages.
 * @param times `count` sample times, ascending
 * @param scl `count` SCL voltages
 * @param sda `count` SDA voltages
 * @param count entries of each array
 * @param options decoder settings, or null
 * @param result receives the result, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_BAD_ARGUMENT (a null array with a count),
 *         #KORVEL_DECODE_NO_MEMORY or #KORVEL_DECODE_FAILED
 */
KORVEL_DECODE_API int korvel_decode_analog(const double* times, const double* scl,
                                           const double* sda, size_t count,
                                           const korvel_decode_options* options,
                                           korvel_decode_result** result, char* error,
                                           size_t error_size);
/**
 * Decodes packed logic as a sigrok .sr file holds it: `unit_size` bytes per sample, bit k of
 * a sample is channel k. Reads exactly `sample_count * unit_size` bytes.
 * @param samples the samples
 * @param sample_count samples; `sample_count * unit_size` must not exceed SIZE_MAX
 * @param unit_size bytes per sample, at least 1
 * @param scl_bit channel of SCL, below `8 * unit_size`
 * @param sda_bit channel of SDA, below `8 * unit_size`
 * @param sample_rate samples per second, finite and positive
 * @param options decoder settings, or null
 * @param result receives the result, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_BAD_ARGUMENT (any argument out of its range),
 *         #KORVEL_DECODE_NO_MEMORY or #KORVEL_DECODE_FAILED
 */
KORVEL_DECODE_API int korvel_decode_logic(const uint8_t* samples, size_t sample_count,
                                          unsigned unit_size, unsigned scl_bit, unsigned sda_bit,
                                          double sample_rate, const korvel_decode_options* options,
                                          korvel_decode_result** result, char* error,
                                          size_t error_size);
/**
 * Frees a result.
 * @param result from the korvel_decode_run() family; null is accepted
 */
KORVEL_DECODE_API void korvel_decode_result_free(korvel_decode_result* result);
/**
 * What was read for a result of korvel_decode_run() or korvel_decode_file(), and how.
 * @param result a result
 * @param source receives it; its names stay valid until the result is freed
 * @return #KORVEL_DECODE_OK; #KORVEL_DECODE_BAD_ARGUMENT for a null pointer or a result of
 *         korvel_decode_analog() or korvel_decode_logic(), which read no file
 */
KORVEL_DECODE_API int korvel_decode_result_get_source(const korvel_decode_result* result,
                                                      korvel_decode_source* source);

/** How a segment ended. */
enum {
    KORVEL_DECODE_END_STOP = 0,           /**< a STOP closed it */
    KORVEL_DECODE_END_REPEATED_START = 1, /**< a repeated START closed it and opens the next */
    KORVEL_DECODE_END_CAPTURE_END = 2     /**< the capture ended inside it */
};

/** One segment: from a START or repeated START to the next START, STOP or capture end. */
typedef struct korvel_decode_segment {
    double start_time;  /**< the START */
    double end_time;    /**< the STOP or repeated START that closed it, else the capture's end */
    int repeated_start; /**< 1 when a repeated START opened it */
    int end;            /**< KORVEL_DECODE_END_* */
    int has_address;    /**< 0 when no whole byte followed the START */
    int ten_bit;        /**< 1 for a 10-bit address */
    int read;           /**< the R/W bit of the address */
    unsigned address;   /**< 7-bit or 10-bit address */
    unsigned address_bytes; /**< leading entries of the bytes that are the address */
    unsigned trailing_bits; /**< clock pulses after the last whole byte */
    size_t byte_count;      /**< bytes, the address included; see korvel_decode_get_byte() */
} korvel_decode_segment;

/** One byte of a segment. */
typedef struct korvel_decode_byte {
    double time;     /**< SCL rising edge of the first bit */
    double ack_time; /**< SCL rising edge of the acknowledge bit */
    double stretch;  /**< seconds of clock stretching at this byte, 0 when none */
    unsigned value;  /**< the byte */
    int ack;         /**< 1 ACK, 0 NACK */
} korvel_decode_byte;

/**
 * @param result a result, or null
 * @return the segments of the result; 0 for null
 */
KORVEL_DECODE_API size_t korvel_decode_segment_count(const korvel_decode_result* result);
/**
 * One segment.
 * @param result a result
 * @param index below korvel_decode_segment_count()
 * @param segment receives it
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT
 */
KORVEL_DECODE_API int korvel_decode_get_segment(const korvel_decode_result* result, size_t index,
                                                korvel_decode_segment* segment);
/**
 * One byte of a segment.
 * @param result a result
 * @param segment below korvel_decode_segment_count()
 * @param index below the segment's byte_count
 * @param byte receives it
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT
 */
KORVEL_DECODE_API int korvel_decode_get_byte(const korvel_decode_result* result, size_t segment,
                                             size_t index, korvel_decode_byte* byte);
/**
 * @param result a result, or null
 * @return the STARTs and repeated STARTs of the result; 0 for null
 */
KORVEL_DECODE_API size_t korvel_decode_start_count(const korvel_decode_result* result);
/**
 * @param result a result, or null
 * @return the STOPs of the result; 0 for null
 */
KORVEL_DECODE_API size_t korvel_decode_stop_count(const korvel_decode_result* result);

/** Kinds of bus error. */
enum {
    KORVEL_DECODE_BUS_ERROR_START_INSIDE_BYTE = 0,    /**< a START after 1 to 7 bits of a byte */
    KORVEL_DECODE_BUS_ERROR_STOP_INSIDE_BYTE = 1,     /**< a STOP after 1 to 7 bits of a byte */
    KORVEL_DECODE_BUS_ERROR_CAPTURE_BEGAN_INSIDE = 2, /**< clock pulses or a STOP before the
                                                           first START */
    KORVEL_DECODE_BUS_ERROR_CAPTURE_ENDED_INSIDE = 3  /**< no STOP after the last START */
};

/** One bus error. */
typedef struct korvel_decode_bus_error {
    double time;   /**< where it was seen */
    int kind;      /**< KORVEL_DECODE_BUS_ERROR_* */
    unsigned bits; /**< bits dropped, or clock pulses before the first START */
} korvel_decode_bus_error;

/**
 * @param result a result, or null
 * @return the bus errors of the result; 0 for null
 */
KORVEL_DECODE_API size_t korvel_decode_bus_error_count(const korvel_decode_result* result);
/**
 * One bus error.
 * @param result a result
 * @param index below korvel_decode_bus_error_count()
 * @param error receives it
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT
 */
KORVEL_DECODE_API int korvel_decode_get_bus_error(const korvel_decode_result* result, size_t index,
                                                  korvel_decode_bus_error* error);
/**
 * Text of a bus error kind.
 * @param kind KORVEL_DECODE_BUS_ERROR_*
 * @return static text such as "START inside a byte"; null when out of range
 */
KORVEL_DECODE_API const char* korvel_decode_bus_error_name(int kind);

/**
 * The bytes as packet text: one packet per STOP, bytes as two lowercase hex digits, a space
 * and the acknowledge bit (0 ACK, 1 NACK), bytes separated by a space, packets by a comma.
 * Repeated STARTs stay inside their packet. As common I2C decoders print it, a STOP that
 * closes a segment without any byte does not end the packet, and bytes after the last STOP
 * (a capture cut off mid-transaction) are left out; the segments keep both.
 * @param result a result; null gives an empty text
 * @param buffer receives at most `size` - 1 characters and a terminator; may be null when
 *        `size` is 0
 * @param size bytes of `buffer`
 * @return the full length without the terminator, so that a call with size 0 sizes the buffer
 */
KORVEL_DECODE_API size_t korvel_decode_packet_text(const korvel_decode_result* result, char* buffer,
                                                   size_t size);

/** Timing parameters: indices of korvel_decode_get_measurement(). */
enum {
    KORVEL_DECODE_T_SCL_FREQUENCY = 0, /**< SCL frequency, Hz */
    KORVEL_DECODE_T_LOW = 1,           /**< tLOW */
    KORVEL_DECODE_T_HIGH = 2,          /**< tHIGH */
    KORVEL_DECODE_T_START_HOLD = 3,    /**< tHD;STA */
    KORVEL_DECODE_T_START_SETUP = 4,   /**< tSU;STA, repeated START */
    KORVEL_DECODE_T_DATA_SETUP = 5,    /**< tSU;DAT */
    KORVEL_DECODE_T_DATA_HOLD = 6,     /**< tHD;DAT */
    KORVEL_DECODE_T_STOP_SETUP = 7,    /**< tSU;STO */
    KORVEL_DECODE_T_BUS_FREE = 8,      /**< tBUF */
    KORVEL_DECODE_T_COUNT = 9          /**< the number of parameters */
};
/** Bus modes: indices of the limit and compliance arrays. */
enum {
    KORVEL_DECODE_MODE_STANDARD = 0,  /**< standard mode, 100 kHz */
    KORVEL_DECODE_MODE_FAST = 1,      /**< fast mode, 400 kHz */
    KORVEL_DECODE_MODE_FAST_PLUS = 2, /**< fast-mode plus, 1 MHz */
    KORVEL_DECODE_MODE_COUNT = 3      /**< the number of modes */
};

/** The timing report of a result. */
typedef struct korvel_decode_timing {
    double scl_frequency; /**< Hz, from the median clock period inside bytes */
    double nominal_low;   /**< median tLOW inside bytes, the base of the stretch figures */
    double resolution;    /**< one sample: a value is flagged only when it misses by more */
    int compliant[KORVEL_DECODE_MODE_COUNT]; /**< 1 when the bus meets that mode's limits */
    size_t violations_per_mode[KORVEL_DECODE_MODE_COUNT]; /**< values that miss each mode */
    size_t violation_count; /**< records; one record serves every mode it misses */
    size_t stretch_count;   /**< bytes whose clock was stretched */
} korvel_decode_timing;

/** Statistics of one timing parameter. */
typedef struct korvel_decode_measurement {
    size_t count;      /**< values measured */
    double min;        /**< smallest value */
    double max;        /**< largest value */
    double mean;       /**< mean value */
    double worst_time; /**< where the shortest value (highest frequency) was measured */
    double limit[KORVEL_DECODE_MODE_COUNT]; /**< maximum for the frequency, else minimum */
} korvel_decode_measurement;

/** One measured value that misses the limit of one or more modes. */
typedef struct korvel_decode_violation {
    int parameter;   /**< KORVEL_DECODE_T_* */
    unsigned modes;  /**< bit (1 << KORVEL_DECODE_MODE_*) set: misses that mode's limit */
    double time;     /**< start of the measured interval */
    double measured; /**< the value */
    double limit[KORVEL_DECODE_MODE_COUNT]; /**< each mode's limit */
} korvel_decode_violation;

/** One byte whose clock was stretched. */
typedef struct korvel_decode_stretch {
    double time;     /**< first bit of the byte */
    double duration; /**< seconds beyond the nominal low time */
    size_t segment;  /**< the byte's segment */
    size_t byte;     /**< the byte's index in its segment */
} korvel_decode_stretch;

/**
 * The timing report.
 * @param result a result
 * @param timing receives it
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT
 */
KORVEL_DECODE_API int korvel_decode_get_timing(const korvel_decode_result* result,
                                               korvel_decode_timing* timing);
/**
 * Statistics of one parameter.
 * @param result a result
 * @param parameter KORVEL_DECODE_T_*
 * @param measurement receives them
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT
 */
KORVEL_DECODE_API int korvel_decode_get_measurement(const korvel_decode_result* result,
                                                    int parameter,
                                                    korvel_decode_measurement* measurement);
/**
 * One violation, in the order found.
 * @param result a result that holds its violations (not the summary of a streamed decode)
 * @param index below korvel_decode_timing::violation_count
 * @param violation receives it
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT
 */
KORVEL_DECODE_API int korvel_decode_get_violation(const korvel_decode_result* result, size_t index,
                                                  korvel_decode_violation* violation);
/**
 * One stretched byte, in time order.
 * @param result a result
 * @param index below korvel_decode_timing::stretch_count
 * @param stretch receives it
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT
 */
KORVEL_DECODE_API int korvel_decode_get_stretch(const korvel_decode_result* result, size_t index,
                                                korvel_decode_stretch* stretch);
/**
 * Name of a timing parameter.
 * @param parameter KORVEL_DECODE_T_*
 * @return static text such as "tHIGH" or "fSCL"; null when out of range
 */
KORVEL_DECODE_API const char* korvel_decode_parameter_name(int parameter);
/**
 * Name of a bus mode.
 * @param mode KORVEL_DECODE_MODE_*
 * @return "standard mode", "fast mode" or "fast-mode plus"; null when out of range
 */
KORVEL_DECODE_API const char* korvel_decode_mode_name(int mode);

/**
 * The exact length, without the terminator, of the packet text that the driver library's
 * I2C_GetPacket_Direct writes for these samples, so that a host can size its packetText
 * buffer (length + 1).
 * @param sample_times `sample_count` times
 * @param scl_samples `sample_count` SCL voltages
 * @param sda_samples `sample_count` SDA voltages
 * @param sample_count entries of each array
 * @return the length, or a negative code when the samples cannot be analysed
 */
KORVEL_DECODE_API int64_t korvel_decode_exported_text_length(const double* sample_times,
                                                             const double* scl_samples,
                                                             const double* sda_samples,
                                                             int32_t sample_count);

/**
 * The packet text itself, as I2C_GetPacket_Direct gives it, for showing the exported chain
 * beside the bus decoder.
 * @param sample_times `sample_count` times
 * @param scl_samples `sample_count` SCL voltages
 * @param sda_samples `sample_count` SDA voltages
 * @param sample_count entries of each array
 * @param buffer receives at most `size` - 1 characters and a terminator
 * @param size bytes of `buffer`
 * @return the full length like korvel_decode_exported_text_length()
 */
KORVEL_DECODE_API int64_t korvel_decode_exported_text(const double* sample_times,
                                                      const double* scl_samples,
                                                      const double* sda_samples,
                                                      int32_t sample_count, char* buffer,
                                                      size_t size);

/* ---- Results as they are found ------------------------------------------------------------
 *
 * The functions above hold every result until the decode ends. The ones below hand each
 * result to a callback as soon as it is found, in time order, and keep nothing of it, so that
 * a capture of any length is decoded in bounded memory (for a sigrok logic session read in
 * pieces). With a null callback they hold everything instead, like korvel_decode_file, but
 * measure the timing only when asked: without timing, packed logic is decoded several times
 * faster. */

/** Settings of a decode whose results are handed over as found. */
typedef struct korvel_decode_settings {
    size_t size;         /**< sizeof(korvel_decode_settings); set by korvel_decode_settings_init */
    double bus_voltage;  /**< analog input; 0 finds it from the signal */
    double glitch_width; /**< seconds (analog: unit of the sample times); 0 keeps every pulse */
    int timing;          /**< 1: measure the bus timing (violations as events, statistics in the
                              summary); 0 (the default): do not */
    uint64_t max_memory; /**< bytes a capture that must be held whole may take (see
                              #KORVEL_DECODE_DEFAULT_MAX_MEMORY, the default) */
    unsigned threads;    /**< threads that inflate a sigrok session's chunks ahead of the
                              decoder (each holds kPieceBytes x 4, 4 MiB); results and their
                              order are those of one; 0 or 1 (the default): one */
} korvel_decode_settings;

/**
 * Fills `settings` with the defaults: no glitch filter, the bus voltage found from the signal,
 * no timing, #KORVEL_DECODE_DEFAULT_MAX_MEMORY, one thread.
 * @param settings the struct to fill; nothing happens when null
 */
KORVEL_DECODE_API void korvel_decode_settings_init(korvel_decode_settings* settings);

/** Kinds of korvel_decode_event. */
enum {
    KORVEL_DECODE_EVENT_CAPTURE = 0,       /**< first, once: what is being decoded */
    KORVEL_DECODE_EVENT_SEGMENT_START = 1, /**< a START or repeated START opened a segment */
    KORVEL_DECODE_EVENT_BYTE = 2,          /**< a byte of the open segment */
    KORVEL_DECODE_EVENT_VIOLATION = 3,     /**< a timing violation (with timing only) */
    KORVEL_DECODE_EVENT_BUS_ERROR = 4,     /**< a bus error */
    KORVEL_DECODE_EVENT_SEGMENT_END = 5    /**< the segment closed, with its end and address */
};

/** One result. Only the part that belongs to its type is filled; the rest is zero. Every
 * event has a time (seconds, for analog input the unit of the caller's sample times): events
 * come in time order, and at equal times in the order of the segment they belong to (a START,
 * its bytes, violations, bus errors, its end). Pointers in it are valid during the call. */
typedef struct korvel_decode_event {
    int type;          /**< KORVEL_DECODE_EVENT_* */
    double time;       /**< start of a segment, first bit of a byte, end of a segment, ... */
    int64_t segment;   /**< index of the segment it belongs to; -1 before the first START */
    size_t byte_index; /**< BYTE: its index within the segment */
    korvel_decode_segment segment_info; /**< SEGMENT_START: start and repeated START; BYTE:
                                             the address as far as it is known; SEGMENT_END:
                                             everything, byte_count included */
    korvel_decode_byte byte;            /**< BYTE (its stretch stays 0) */
    korvel_decode_bus_error bus_error;  /**< BUS_ERROR */
    korvel_decode_violation violation;  /**< VIOLATION */
    korvel_decode_capture_info capture; /**< CAPTURE: kind, rate and channel count (the sample
                                             count and duration of a session read in pieces
                                             are known only at the end: 0 here) */
    korvel_decode_source source;        /**< CAPTURE from a file: what was read and how (the
                                             channels taken and why); its format is null for
                                             samples in memory */
} korvel_decode_event;

/**
 * Receives each event.
 * @param context the caller's, as given to the decode
 * @param event the event, valid during the call
 * @return 0 to go on, anything else to end the decode at once (the function then returns
 *         #KORVEL_DECODE_STOPPED and makes no summary)
 */
typedef int (*korvel_decode_event_fn)(void* context, const korvel_decode_event* event);

/** The decode ended because the callback asked it to. */
#define KORVEL_DECODE_STOPPED 1

/** Decodes a capture file and hands each result to `on_event` as it is found. A sigrok logic
 * session is read and decoded in pieces, a VCD as it is read, and a CSV file read twice
 * (three times when the bus voltage is found from the signal: its count and finest sample
 * spacing, the estimate, then the decode), so that memory stays bounded whatever the length
 * (#KORVEL_DECODE_FILE_READ_MEMORY for reading, and with a callback the results of one
 * segment), glitch filter or not. Held whole first, within the settings' max_memory: an
 * analog sigrok session, a CSV that is not a regular file (a pipe cannot be read twice), and
 * a CSV whose times go back when a glitch filter is set.
 * @param path the file, as for korvel_decode_open()
 * @param capture_options, settings  either may be null (the usual choice; the defaults)
 * @param on_event  the callback, or null to hold every result in `*result` instead
 * @param context handed to the callback
 * @param result  receives, when not null: with a callback a summary (korvel_decode_get_summary,
 *                and the timing getters when timing was measured) that holds no segments,
 *                errors or violations; without one the whole result. Free it with
 *                korvel_decode_result_free. Null on failure and after a stop.
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_STOPPED, or with a message
 *         #KORVEL_DECODE_BAD_ARGUMENT (null path), #KORVEL_DECODE_TOO_LARGE (a capture held
 *         whole above max_memory), #KORVEL_DECODE_NO_MEMORY or #KORVEL_DECODE_FAILED */
KORVEL_DECODE_API int
korvel_decode_file_events(const char* path, const korvel_decode_capture_options* capture_options,
                          const korvel_decode_settings* settings, korvel_decode_event_fn on_event,
                          void* context, korvel_decode_result** result, char* error,
                          size_t error_size);

/**
 * The same for packed logic in memory, as korvel_decode_logic() takes it.
 * @param samples `sample_count` samples of `unit_size` bytes; bit k of a sample is channel k
 * @param sample_count samples in `samples`
 * @param unit_size bytes per sample
 * @param scl_bit channel of SCL, below 8 x `unit_size`
 * @param sda_bit channel of SDA, below 8 x `unit_size`
 * @param sample_rate samples per second, above 0
 * @param settings the settings, or null for the defaults
 * @param on_event the callback, or null to hold every result in `*result`
 * @param context handed to the callback
 * @param result receives a summary or the whole result (see korvel_decode_file_events()), or
 *        null when not wanted
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_STOPPED, #KORVEL_DECODE_BAD_ARGUMENT,
 *         #KORVEL_DECODE_NO_MEMORY or #KORVEL_DECODE_FAILED
 */
KORVEL_DECODE_API int korvel_decode_logic_events(const uint8_t* samples, size_t sample_count,
                                                 unsigned unit_size, unsigned scl_bit,
                                                 unsigned sda_bit, double sample_rate,
                                                 const korvel_decode_settings* settings,
                                                 korvel_decode_event_fn on_event, void* context,
                                                 korvel_decode_result** result, char* error,
                                                 size_t error_size);

/**
 * The same for analog samples in memory, as korvel_decode_analog() takes them.
 * @param times `count` sample times, ascending
 * @param scl `count` SCL voltages
 * @param sda `count` SDA voltages
 * @param count entries of each array
 * @param settings the settings, or null for the defaults
 * @param on_event the callback, or null to hold every result in `*result`
 * @param context handed to the callback
 * @param result receives a summary or the whole result, or null when not wanted
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return as korvel_decode_logic_events()
 */
KORVEL_DECODE_API int korvel_decode_analog_events(const double* times, const double* scl,
                                                  const double* sda, size_t count,
                                                  const korvel_decode_settings* settings,
                                                  korvel_decode_event_fn on_event, void* context,
                                                  korvel_decode_result** result, char* error,
                                                  size_t error_size);

/**
 * A held result handed to `on_event` in the order a streamed decode of the same capture
 * delivers it (without the CAPTURE event).
 * @param result a held result
 * @param on_event the callback
 * @param context handed to the callback
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_STOPPED, or #KORVEL_DECODE_BAD_ARGUMENT for a null
 *         pointer
 */
KORVEL_DECODE_API int korvel_decode_result_events(const korvel_decode_result* result,
                                                  korvel_decode_event_fn on_event, void* context);

/** Counts of a decode, held or summarised, from korvel_decode_get_summary(). */
typedef struct korvel_decode_summary {
    uint64_t sample_count;  /**< samples decoded (level changes for VCD); 0 when not known */
    size_t segment_count;   /**< segments, each opened by a START or repeated START */
    size_t byte_count;      /**< whole bytes in them */
    size_t bus_error_count; /**< bus errors */
    size_t violation_count; /**< timing violations (with timing) */
    size_t start_count;     /**< STARTs and repeated STARTs */
    size_t stop_count;      /**< STOPs, also those outside a transaction */
    int timing;             /**< 1 when the timing was measured */
} korvel_decode_summary;

/**
 * The counts of a decode.
 * @param result a held result or a summary
 * @param summary receives the counts
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT for a null pointer
 */
KORVEL_DECODE_API int korvel_decode_get_summary(const korvel_decode_result* result,
                                                korvel_decode_summary* summary);

/** Verdicts of the timing against a mode's limits. */
enum {
    KORVEL_DECODE_VERDICT_MEETS = 0,       /**< every measured value keeps its limit */
    KORVEL_DECODE_VERDICT_MISSES = 1,      /**< a value misses its limit by more than a sample */
    KORVEL_DECODE_VERDICT_CANNOT_TELL = 2, /**< a value lies within one sample of its limit:
                                                the sample rate cannot show which side it is on */
    KORVEL_DECODE_VERDICT_NOT_MEASURED = 3 /**< nothing was measured (for a mode: none of its
                                                parameters; the others are judged without it) */
};

/**
 * The verdict of one parameter in one mode, or of the whole mode.
 * @param result a result whose timing was measured
 * @param parameter KORVEL_DECODE_T_*, or -1 for the mode as a whole (the worst of its measured
 *        parameters)
 * @param mode KORVEL_DECODE_MODE_*
 * @return a KORVEL_DECODE_VERDICT_*, or #KORVEL_DECODE_BAD_ARGUMENT when the result has no
 *         timing or an index is out of range
 */
KORVEL_DECODE_API int korvel_decode_timing_verdict(const korvel_decode_result* result,
                                                   int parameter, int mode);

/* ---- Data for a capture viewer ------------------------------------------------------------
 * A capture decoded exactly as korvel_decode_file decodes it, together with the line changes
 * that the decoder read, in a compact form that a page can carry and draw from: the changes
 * (never every sample) and, for analog captures, the levels thinned to what a screen shows. */

/** A decoded capture with its line changes; free with korvel_decode_view_free(). */
typedef struct korvel_decode_view korvel_decode_view;

/** Most line changes a view holds; a capture with more is refused (its page would not open). */
#define KORVEL_DECODE_VIEW_MAX_CHANGES (1u << 25)
/** Most level points per line of an analog view; the dead band widens until they fit. */
#define KORVEL_DECODE_VIEW_MAX_LEVEL_POINTS (1u << 22)

/** How the streams of a view count time and level. */
typedef struct korvel_decode_view_info {
    double tick;            /**< seconds (analog input: unit of its times) per tick */
    double start_time;      /**< time of tick 0, the first sample */
    uint64_t end_tick;      /**< tick of the last sample */
    double end_time;        /**< time of the last sample */
    double resolution;      /**< the decoder's time resolution: one sample, or the finest step */
    uint64_t change_count;  /**< entries of the change stream */
    unsigned initial_lines; /**< levels at the first sample: bit 0 SCL, bit 1 SDA */
    int has_levels;         /**< 1 when the capture is analog and the level streams are filled */
    double level_low;       /**< volts of level code 0: 0 V, or the lowest level below it */
    double level_step;      /**< volts per level code (codes 0 to 255) */
    unsigned level_band;    /**< codes a level may move before a point is kept */
} korvel_decode_view_info;

/** Reads and decodes a capture file for a viewer. The decode result is the one
 * korvel_decode_file gives for the same arguments (a sigrok logic session is read chunk by
 * chunk, never held whole). Either options pointer may be null. Fails with a message when the
 * capture holds more than KORVEL_DECODE_VIEW_MAX_CHANGES line changes.
 * @param path the file, as for korvel_decode_open()
 * @param capture_options the channel choice, or null
 * @param options decoder settings, or null
 * @param view receives the view, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_BAD_ARGUMENT (null path or view),
 *         #KORVEL_DECODE_TOO_LARGE (a capture held whole above
 *         #KORVEL_DECODE_DEFAULT_MAX_MEMORY), #KORVEL_DECODE_NO_MEMORY or
 *         #KORVEL_DECODE_FAILED (also for too many line changes)
 */
KORVEL_DECODE_API int korvel_decode_view_file(const char* path,
                                              const korvel_decode_capture_options* capture_options,
                                              const korvel_decode_options* options,
                                              korvel_decode_view** view, char* error,
                                              size_t error_size);
/**
 * The same for analog samples the caller holds, decoded as korvel_decode_analog does.
 * @param times `count` sample times, ascending
 * @param scl `count` SCL voltages
 * @param sda `count` SDA voltages
 * @param count entries of each array
 * @param options decoder settings, or null
 * @param view receives the view, or null on failure
 * @param error buffer for a one-line message, or null
 * @param error_size bytes of `error`, terminator included
 * @return #KORVEL_DECODE_OK, #KORVEL_DECODE_BAD_ARGUMENT (a null array with a count, or a
 *         null view), #KORVEL_DECODE_NO_MEMORY or #KORVEL_DECODE_FAILED (also for too many
 *         line changes)
 */
KORVEL_DECODE_API int korvel_decode_view_analog(const double* times, const double* scl,
                                                const double* sda, size_t count,
                                                const korvel_decode_options* options,
                                                korvel_decode_view** view, char* error,
                                                size_t error_size);
/**
 * Frees a view, and the result and streams it owns.
 * @param view from korvel_decode_view_file() or korvel_decode_view_analog(); null is accepted
 */
KORVEL_DECODE_API void korvel_decode_view_free(korvel_decode_view* view);

/**
 * The decode result, owned by the view: read it with the accessors above, do not free it.
 * @param view a view, or null
 * @return the result, valid until the view is freed; null for a null view
 */
KORVEL_DECODE_API const korvel_decode_result*
korvel_decode_view_result(const korvel_decode_view* view);
/**
 * How the view's streams count time and level.
 * @param view a view
 * @param info receives it
 * @return #KORVEL_DECODE_OK, or #KORVEL_DECODE_BAD_ARGUMENT for a null pointer
 */
KORVEL_DECODE_API int korvel_decode_view_get_info(const korvel_decode_view* view,
                                                  korvel_decode_view_info* info);

/** The change stream, owned by the view: one unsigned LEB128 number per line change, the ticks
 * since the change before (since tick 0 for the first) times 4 plus the lines that flipped
 * (1 SCL, 2 SDA, 3 both). Null with `*size` 0 when there are none.
 * @param view a view
 * @param size receives the stream's length in bytes (0 when null is returned); must not be null
 * @return the stream, valid until the view is freed; null when there are no changes or a
 *         pointer is null
 */
KORVEL_DECODE_API const uint8_t* korvel_decode_view_changes(const korvel_decode_view* view,
                                                            size_t* size);

/** The level stream of `line` (0 SCL, 1 SDA) of an analog view, owned by the view: per point
 * an unsigned LEB128 number of ticks since the point before (since tick 0 for the first) and
 * one byte of level code; volts = level_low + code * level_step. A point is kept where the
 * level has moved more than level_band codes from the last kept one, together with the
 * sample before it, so that straight lines between points stay within the band of every
 * sample. Null with `*size` 0 for logic and VCD captures.
 * @param view a view
 * @param line 0 for SCL, 1 for SDA
 * @param size receives the stream's length in bytes (0 when null is returned); must not be null
 * @return the stream, valid until the view is freed; null when the view has no levels
 *         (korvel_decode_view_info::has_levels 0), `line` is above 1 or a pointer is null
 */
KORVEL_DECODE_API const uint8_t* korvel_decode_view_levels(const korvel_decode_view* view,
                                                           unsigned line, size_t* size);

/** Timing of the bus between `from` and `to` (inclusive, in the view's time), measured by the
 * same decoder on the line changes in that span alone: fills `measurements`, an array of
 * KORVEL_DECODE_T_COUNT entries indexed by KORVEL_DECODE_T_*. A span that begins at a STOP
 * also measures the bus free time to the next START.
 * @param view a view
 * @param from start of the span, in the view's time (korvel_decode_view_info), taken to the
 *        nearest tick within the capture
 * @param to end of the span, not below `from`
 * @param measurements receives #KORVEL_DECODE_T_COUNT entries
 * @return #KORVEL_DECODE_OK; #KORVEL_DECODE_BAD_ARGUMENT for a null pointer or `from` above
 *         `to` (or either not a number); #KORVEL_DECODE_NO_MEMORY or #KORVEL_DECODE_FAILED
 */
KORVEL_DECODE_API int korvel_decode_view_span_timing(const korvel_decode_view* view, double from,
                                                     double to,
                                                     korvel_decode_measurement* measurements);

/**
 * @name Whole results as arrays
 * One call per kind fills a caller's array of records, for hosts that keep results as arrays
 * (the Python binding fills NumPy arrays with them). Each copies at most @p capacity records
 * and returns how many the result holds, so a call with capacity 0 (and a null array) sizes
 * the array; a negative code for a null result, or a null array with a capacity above 0.
 * @{
 */

/**
 * Every segment, in time order, as korvel_decode_get_segment gives them.
 * @param result a result
 * @param segments receives at most `capacity` records; may be null when `capacity` is 0
 * @param capacity records `segments` holds
 * @return the segments the result holds (korvel_decode_segment_count()), or
 *         #KORVEL_DECODE_BAD_ARGUMENT for a null result or array
 */
KORVEL_DECODE_API int64_t korvel_decode_copy_segments(const korvel_decode_result* result,
                                                      korvel_decode_segment* segments,
                                                      size_t capacity);
/**
 * The number of bytes of all segments together: the records korvel_decode_copy_bytes() gives.
 * @param result a result, or null
 * @return the sum of the segments' byte_count; 0 for null
 */
KORVEL_DECODE_API size_t korvel_decode_byte_total(const korvel_decode_result* result);
/**
 * The bytes of every segment, segment after segment: the first `byte_count` records belong to
 * segment 0, the next ones to segment 1, and so on.
 * @param result a result
 * @param bytes receives at most `capacity` records; may be null when `capacity` is 0
 * @param capacity records `bytes` holds
 * @return the bytes the result holds (korvel_decode_byte_total()), or
 *         #KORVEL_DECODE_BAD_ARGUMENT for a null result or array
 */
KORVEL_DECODE_API int64_t korvel_decode_copy_bytes(const korvel_decode_result* result,
                                                   korvel_decode_byte* bytes, size_t capacity);
/**
 * Every bus error, as korvel_decode_get_bus_error gives them.
 * @param result a result
 * @param errors receives at most `capacity` records; may be null when `capacity` is 0
 * @param capacity records `errors` holds
 * @return the bus errors the result holds (korvel_decode_bus_error_count()), or
 *         #KORVEL_DECODE_BAD_ARGUMENT for a null result or array
 */
KORVEL_DECODE_API int64_t korvel_decode_copy_bus_errors(const korvel_decode_result* result,
                                                        korvel_decode_bus_error* errors,
                                                        size_t capacity);
/**
 * Every timing violation record (korvel_decode_timing::violation_count of them), in the order
 * korvel_decode_get_violation() gives them. The summary of a streamed decode holds none (its
 * violations went to the callback): 0 for it.
 * @param result a result whose timing was measured
 * @param violations receives at most `capacity` records; may be null when `capacity` is 0
 * @param capacity records `violations` holds
 * @return the records the result holds; #KORVEL_DECODE_BAD_ARGUMENT for a null result or
 *         array or a result without timing; #KORVEL_DECODE_FAILED when a record cannot be read
 */
KORVEL_DECODE_API int64_t korvel_decode_copy_violations(const korvel_decode_result* result,
                                                        korvel_decode_violation* violations,
                                                        size_t capacity);
/**
 * Every clock stretch (korvel_decode_timing::stretch_count of them), in time order.
 * @param result a result whose timing was measured
 * @param stretches receives at most `capacity` records; may be null when `capacity` is 0
 * @param capacity records `stretches` holds
 * @return the records the result holds; #KORVEL_DECODE_BAD_ARGUMENT for a null result or
 *         array or a result without timing; #KORVEL_DECODE_FAILED when a record cannot be read
 */
KORVEL_DECODE_API int64_t korvel_decode_copy_stretches(const korvel_decode_result* result,
                                                       korvel_decode_stretch* stretches,
                                                       size_t capacity);
/** @} */

/**
 * The exact length, without the terminator, of the packet text that the driver library's
 * I2C_Get_Packets writes for these arguments, so that a host running the exported chain step
 * by step can size its packetText buffer (length + 1) without the bound of
 * KORVEL_PACKET_TEXT_CAPACITY. The arguments are those of I2C_Get_Packets: the START and STOP
 * times with their counts and the edge times after I2C_ConvertYdataToBinary with their count.
 * @p start_times holds at least one entry, as I2C_Get_Packets reads the first one in any case.
 * @param start_times `start_count` START times; never null
 * @param start_count entries of `start_times`
 * @param stop_times `stop_count` STOP times; may be null when `stop_count` is 0
 * @param stop_count entries of `stop_times`
 * @param edge_times `edge_count` edge times; may be null when `edge_count` is 0
 * @param edge_count entries of `edge_times`
 * @return the length; #KORVEL_DECODE_BAD_ARGUMENT for a null array that is needed,
 *         #KORVEL_DECODE_NO_MEMORY, or #KORVEL_DECODE_FAILED when the library was built
 *         without the driver library's waveform chain
 */
KORVEL_DECODE_API int64_t korvel_decode_packets_text_length(
    const double* start_times, int32_t start_count, const double* stop_times, int32_t stop_count,
    const double* edge_times, int32_t edge_count);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_DECODE_H */
