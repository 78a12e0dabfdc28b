/* korvel-decode: I2C bus decoding of captured waveforms and capture files.
 *
 * A library of its own beside the driver library. It reads capture files (CSV, sigrok .sr,
 * VCD), decodes the bus into segments (START or repeated START up to the next START or
 * STOP) with their bytes and acknowledge bits, reports bus errors, and measures the bus
 * timing against the limits of standard mode, fast mode and fast-mode plus.
 *
 * Conventions: functions return KORVEL_DECODE_OK (0) or a negative code; where an `error`
 * buffer is taken, a one-line message is written into it (zero-terminated, cut to
 * `error_size`). Results live in opaque handles that the caller frees; accessor functions
 * copy into plain structs that the caller owns. No function throws or keeps a pointer to
 * caller memory after it returns. Times are in seconds from the first sample (for
 * analog input, in the unit of the caller's sample times).
 */
#ifndef KORVEL_DECODE_H
#define KORVEL_DECODE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KORVEL_DECODE_BUILDING)
#define KORVEL_DECODE_API __declspec(dllexport)
#else
#define KORVEL_DECODE_API __declspec(dllimport)
#endif
#else
#define KORVEL_DECODE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KORVEL_DECODE_OK = 0,
    KORVEL_DECODE_FAILED = -1,       /* see the error message */
    KORVEL_DECODE_BAD_ARGUMENT = -2, /* a null pointer or an index out of range */
    KORVEL_DECODE_NO_MEMORY = -3
};

typedef struct korvel_decode_capture korvel_decode_capture;
typedef struct korvel_decode_result korvel_decode_result;

/* Column or channel choice: by name when `*_name` is non-null and non-empty, else by
 * zero-based index when `*_index` >= 0, else the usual choice (the channels named SCL and
 * SDA, else the first two; for CSV the time column first). A null options pointer means
 * the usual choice for all three. */
typedef struct korvel_decode_capture_options {
    const char* scl_name;
    int scl_index;
    const char* sda_name;
    int sda_index;
    const char* time_name; /* CSV only */
    int time_index;
} korvel_decode_capture_options;

/* Fills `options` with the usual choice for all three (null names, indices -1). A struct
 * filled with zeros instead asks for channel 0 as both SCL and SDA. */
KORVEL_DECODE_API void korvel_decode_capture_options_init(korvel_decode_capture_options* options);

enum {
    KORVEL_DECODE_KIND_ANALOG = 0,
    KORVEL_DECODE_KIND_LOGIC = 1,
    KORVEL_DECODE_KIND_CHANGES = 2
};

typedef struct korvel_decode_capture_info {
    int kind;              /* KORVEL_DECODE_KIND_* */
    uint64_t sample_count; /* samples (analog, logic) or level changes (VCD) */
    double sample_rate;    /* Hz; 0 for analog captures with their own times */
    double duration;       /* seconds from the first to the last sample */
    unsigned channel_count;
} korvel_decode_capture_info;

KORVEL_DECODE_API int korvel_decode_open(const char* path,
                                         const korvel_decode_capture_options* options,
                                         korvel_decode_capture** capture, char* error,
                                         size_t error_size);
KORVEL_DECODE_API void korvel_decode_capture_free(korvel_decode_capture* capture);
KORVEL_DECODE_API int korvel_decode_capture_get_info(const korvel_decode_capture* capture,
                                                     korvel_decode_capture_info* info);
/* Name of channel `index`, owned by the capture; null when out of range. */
KORVEL_DECODE_API const char*
korvel_decode_capture_channel_name(const korvel_decode_capture* capture, unsigned index);
/* The capture as sample times with SCL and SDA voltages, logic levels as 0.0 V and
 * `high_volts`; the form the driver library's waveform functions take. Writes at most
 * `capacity` samples and returns the number the capture holds (call with capacity 0 to
 * size the arrays), or a negative code. VCD captures give one sample per level change. */
KORVEL_DECODE_API int64_t korvel_decode_capture_get_samples(const korvel_decode_capture* capture,
                                                            double high_volts, double* times,
                                                            double* scl, double* sda,
                                                            size_t capacity);

typedef struct korvel_decode_options {
    double bus_voltage;  /* analog input; 0 finds it from the signal */
    double glitch_width; /* seconds (analog: unit of the sample times); 0 keeps every pulse */
} korvel_decode_options;

/* A null options pointer means both 0. */
KORVEL_DECODE_API int korvel_decode_run(const korvel_decode_capture* capture,
                                        const korvel_decode_options* options,
                                        korvel_decode_result** result, char* error,
                                        size_t error_size);
/* Opens and decodes a capture file in one call. A sigrok logic session (without a glitch
 * filter) is decoded chunk by chunk as it is read, never held whole: the fast way for large
 * files. Either options pointer may be null. */
KORVEL_DECODE_API int korvel_decode_file(const char* path,
                                         const korvel_decode_capture_options* capture_options,
                                         const korvel_decode_options* options,
                                         korvel_decode_result** result, char* error,
                                         size_t error_size);
KORVEL_DECODE_API int korvel_decode_analog(const double* times, const double* scl,
                                           const double* sda, size_t count,
                                           const korvel_decode_options* options,
                                           korvel_decode_result** result, char* error,
                                           size_t error_size);
/* Packed logic as a sigrok .sr file holds it: `unit_size` bytes per sample, bit k of a
 * sample is channel k. */
KORVEL_DECODE_API int korvel_decode_logic(const uint8_t* samples, size_t sample_count,
                                          unsigned unit_size, unsigned scl_bit, unsigned sda_bit,
                                          double sample_rate, const korvel_decode_options* options,
                                          korvel_decode_result** result, char* error,
                                          size_t error_size);
KORVEL_DECODE_API void korvel_decode_result_free(korvel_decode_result* result);

enum {
    KORVEL_DECODE_END_STOP = 0,
    KORVEL_DECODE_END_REPEATED_START = 1,
    KORVEL_DECODE_END_CAPTURE_END = 2
};

typedef struct korvel_decode_segment {
    double start_time;
    double end_time;
    int repeated_start; /* 1 when a repeated START opened it */
    int end;            /* KORVEL_DECODE_END_* */
    int has_address;    /* 0 when no whole byte followed the START */
    int ten_bit;
    int read;               /* the R/W bit of the address */
    unsigned address;       /* 7-bit or 10-bit address */
    unsigned address_bytes; /* leading entries of the bytes that are the address */
    unsigned trailing_bits; /* clock pulses after the last whole byte */
    size_t byte_count;
} korvel_decode_segment;

typedef struct korvel_decode_byte {
    double time;     /* SCL rising edge of the first bit */
    double ack_time; /* SCL rising edge of the acknowledge bit */
    double stretch;  /* seconds of clock stretching at this byte, 0 when none */
    unsigned value;
    int ack; /* 1 ACK, 0 NACK */
} korvel_decode_byte;

KORVEL_DECODE_API size_t korvel_decode_segment_count(const korvel_decode_result* result);
KORVEL_DECODE_API int korvel_decode_get_segment(const korvel_decode_result* result, size_t index,
                                                korvel_decode_segment* segment);
KORVEL_DECODE_API int korvel_decode_get_byte(const korvel_decode_result* result, size_t segment,
                                             size_t index, korvel_decode_byte* byte);
KORVEL_DECODE_API size_t korvel_decode_start_count(const korvel_decode_result* result);
KORVEL_DECODE_API size_t korvel_decode_stop_count(const korvel_decode_result* result);

enum {
    KORVEL_DECODE_BUS_ERROR_START_INSIDE_BYTE = 0,
    KORVEL_DECODE_BUS_ERROR_STOP_INSIDE_BYTE = 1,
    KORVEL_DECODE_BUS_ERROR_CAPTURE_BEGAN_INSIDE = 2,
    KORVEL_DECODE_BUS_ERROR_CAPTURE_ENDED_INSIDE = 3
};

typedef struct korvel_decode_bus_error {
    double time;
    int kind;      /* KORVEL_DECODE_BUS_ERROR_* */
    unsigned bits; /* bits dropped, or clock pulses before the first START */
} korvel_decode_bus_error;

KORVEL_DECODE_API size_t korvel_decode_bus_error_count(const korvel_decode_result* result);
KORVEL_DECODE_API int korvel_decode_get_bus_error(const korvel_decode_result* result, size_t index,
                                                  korvel_decode_bus_error* error);
/* Text of a KORVEL_DECODE_BUS_ERROR_* kind, e.g. "START inside a byte". */
KORVEL_DECODE_API const char* korvel_decode_bus_error_name(int kind);

/* The bytes as packet text: one packet per STOP, bytes as two lowercase hex digits, a space
 * and the acknowledge bit (0 ACK, 1 NACK), bytes separated by a space, packets by a comma.
 * Repeated STARTs stay inside their packet. As common I2C decoders print it, a STOP that
 * closes a segment without any byte does not end the packet, and bytes after the last STOP
 * (a capture cut off mid-transaction) are left out; the segments keep both.
 * Copies at most size - 1 characters and a terminator; returns the full length without
 * the terminator, so a call with size 0 sizes the buffer. */
KORVEL_DECODE_API size_t korvel_decode_packet_text(const korvel_decode_result* result, char* buffer,
                                                   size_t size);

/* Timing. Parameters and modes are indices into the tables below. */
enum {
    KORVEL_DECODE_T_SCL_FREQUENCY = 0, /* Hz */
    KORVEL_DECODE_T_LOW = 1,           /* tLOW */
    KORVEL_DECODE_T_HIGH = 2,          /* tHIGH */
    KORVEL_DECODE_T_START_HOLD = 3,    /* tHD;STA */
    KORVEL_DECODE_T_START_SETUP = 4,   /* tSU;STA, repeated START */
    KORVEL_DECODE_T_DATA_SETUP = 5,    /* tSU;DAT */
    KORVEL_DECODE_T_DATA_HOLD = 6,     /* tHD;DAT */
    KORVEL_DECODE_T_STOP_SETUP = 7,    /* tSU;STO */
    KORVEL_DECODE_T_BUS_FREE = 8,      /* tBUF */
    KORVEL_DECODE_T_COUNT = 9
};
enum {
    KORVEL_DECODE_MODE_STANDARD = 0,
    KORVEL_DECODE_MODE_FAST = 1,
    KORVEL_DECODE_MODE_FAST_PLUS = 2,
    KORVEL_DECODE_MODE_COUNT = 3
};

typedef struct korvel_decode_timing {
    double scl_frequency; /* Hz, from the median clock period inside bytes */
    double nominal_low;   /* median tLOW inside bytes, the base of the stretch figures */
    double resolution;    /* one sample: a value is flagged only when it misses by more */
    int compliant[KORVEL_DECODE_MODE_COUNT];
    size_t violations_per_mode[KORVEL_DECODE_MODE_COUNT];
    size_t violation_count; /* records; one record serves every mode it misses */
    size_t stretch_count;
} korvel_decode_timing;

typedef struct korvel_decode_measurement {
    size_t count;
    double min;
    double max;
    double mean;
    double worst_time; /* where the shortest value (highest frequency) was measured */
    double limit[KORVEL_DECODE_MODE_COUNT]; /* maximum for the frequency, else minimum */
} korvel_decode_measurement;

/* One measured value that misses the limit of one or more modes. */
typedef struct korvel_decode_violation {
    int parameter;  /* KORVEL_DECODE_T_* */
    unsigned modes; /* bit (1 << KORVEL_DECODE_MODE_*) set: misses that mode's limit */
    double time;    /* start of the measured interval */
    double measured;
    double limit[KORVEL_DECODE_MODE_COUNT];
} korvel_decode_violation;

typedef struct korvel_decode_stretch {
    double time; /* first bit of the byte */
    double duration;
    size_t segment;
    size_t byte;
} korvel_decode_stretch;

KORVEL_DECODE_API int korvel_decode_get_timing(const korvel_decode_result* result,
                                               korvel_decode_timing* timing);
KORVEL_DECODE_API int korvel_decode_get_measurement(const korvel_decode_result* result,
                                                    int parameter,
                                                    korvel_decode_measurement* measurement);
KORVEL_DECODE_API int korvel_decode_get_violation(const korvel_decode_result* result, size_t index,
                                                  korvel_decode_violation* violation);
KORVEL_DECODE_API int korvel_decode_get_stretch(const korvel_decode_result* result, size_t index,
                                                korvel_decode_stretch* stretch);
/* "tHIGH", "fSCL", ...; null when out of range. */
KORVEL_DECODE_API const char* korvel_decode_parameter_name(int parameter);
/* "standard mode", "fast mode", "fast-mode plus"; null when out of range. */
KORVEL_DECODE_API const char* korvel_decode_mode_name(int mode);

/* The exact length, without the terminator, of the packet text that the driver library's
 * I2C_GetPacket_Direct writes for these samples, so that a host can size its packetText
 * buffer (length + 1). Negative when the samples cannot be analysed. */
KORVEL_DECODE_API int64_t korvel_decode_exported_text_length(const double* sample_times,
                                                             const double* scl_samples,
                                                             const double* sda_samples,
                                                             int32_t sample_count);

/* The packet text itself, as I2C_GetPacket_Direct gives it, into `buffer` (cut to size - 1
 * characters and terminated); returns the full length like korvel_decode_exported_text_length.
 * For showing the exported chain beside the bus decoder. */
KORVEL_DECODE_API int64_t korvel_decode_exported_text(const double* sample_times,
                                                      const double* scl_samples,
                                                      const double* sda_samples,
                                                      int32_t sample_count, char* buffer,
                                                      size_t size);

/**
 * @name Whole results as arrays
 * One call per kind fills a caller's array of records, for hosts that keep results as arrays
 * (the Python binding fills NumPy arrays with them). Each copies at most @p capacity records
 * and returns how many the result holds, so a call with capacity 0 (and a null array) sizes
 * the array; a negative code for a null result, or a null array with a capacity above 0.
 * @{
 */

/** Every segment, in time order, as korvel_decode_get_segment gives them. */
KORVEL_DECODE_API int64_t korvel_decode_copy_segments(const korvel_decode_result* result,
                                                      korvel_decode_segment* segments,
                                                      size_t capacity);
/** The number of bytes of all segments together; 0 for a null result. */
KORVEL_DECODE_API size_t korvel_decode_byte_total(const korvel_decode_result* result);
/** The bytes of every segment, segment after segment: the first `byte_count` records belong to
 *  segment 0, the next ones to segment 1, and so on. */
KORVEL_DECODE_API int64_t korvel_decode_copy_bytes(const korvel_decode_result* result,
                                                   korvel_decode_byte* bytes, size_t capacity);
/** Every bus error, as korvel_decode_get_bus_error gives them. */
KORVEL_DECODE_API int64_t korvel_decode_copy_bus_errors(const korvel_decode_result* result,
                                                        korvel_decode_bus_error* errors,
                                                        size_t capacity);
/** Every timing violation record (korvel_decode_timing::violation_count of them). */
KORVEL_DECODE_API int64_t korvel_decode_copy_violations(const korvel_decode_result* result,
                                                        korvel_decode_violation* violations,
                                                        size_t capacity);
/** Every clock stretch (korvel_decode_timing::stretch_count of them). */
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
 * @return the length, or a negative code for a null array that is needed.
 */
KORVEL_DECODE_API int64_t korvel_decode_packets_text_length(
    const double* start_times, int32_t start_count, const double* stop_times, int32_t stop_count,
    const double* edge_times, int32_t edge_count);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_DECODE_H */
