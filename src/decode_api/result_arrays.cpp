// Whole results in one call per kind, for hosts that keep them as arrays: the Python binding
// fills NumPy arrays with these instead of asking for every segment and byte on its own, which
// at millions of bytes costs more than the decode. Written on the public accessors only, so
// that they read a result exactly as every other caller does.
#include "korvel/decode.h"

#include "decode_api/result_handle.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

// The count as a result: every count here is far below INT64_MAX, but say so rather than wrap.
int64_t asResult(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<int64_t>::max())) {
        return KORVEL_DECODE_FAILED;
    }
    return static_cast<int64_t>(count);
}

// Copies min(count, capacity) records through the accessor `get` and returns `count`.
template <class Record, class Get>
int64_t copyRecords(std::size_t count, Record* out, std::size_t capacity, Get&& get) {
    if (capacity > 0 && out == nullptr) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    for (std::size_t i = 0; i < count && i < capacity; ++i) {
        if (get(i, &out[i]) != KORVEL_DECODE_OK) {
            return KORVEL_DECODE_FAILED;
        }
    }
    return asResult(count);
}

} // namespace

extern "C" {

KORVEL_DECODE_API int64_t korvel_decode_copy_segments(const korvel_decode_result* result,
                                                      korvel_decode_segment* segments,
                                                      size_t capacity) {
    if (result == nullptr) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return copyRecords(korvel_decode_segment_count(result), segments, capacity,
                       [&](std::size_t i, korvel_decode_segment* s) {
                           return korvel_decode_get_segment(result, i, s);
                       });
}

KORVEL_DECODE_API size_t korvel_decode_byte_total(const korvel_decode_result* result) {
    std::size_t total = 0;
    const std::size_t segments = korvel_decode_segment_count(result);
    for (std::size_t i = 0; i < segments; ++i) {
        korvel_decode_segment s{};
        if (korvel_decode_get_segment(result, i, &s) == KORVEL_DECODE_OK) {
            total += s.byte_count;
        }
    }
    return total;
}

KORVEL_DECODE_API int64_t korvel_decode_copy_bytes(const korvel_decode_result* result,
                                                   korvel_decode_byte* bytes, size_t capacity) {
    if (result == nullptr || (capacity > 0 && bytes == nullptr)) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    std::size_t written = 0;
    const std::size_t segments = korvel_decode_segment_count(result);
    for (std::size_t i = 0; i < segments; ++i) {
        korvel_decode_segment s{};
        if (korvel_decode_get_segment(result, i, &s) != KORVEL_DECODE_OK) {
            return KORVEL_DECODE_FAILED;
        }
        for (std::size_t k = 0; k < s.byte_count; ++k, ++written) {
            if (written < capacity &&
                korvel_decode_get_byte(result, i, k, &bytes[written]) != KORVEL_DECODE_OK) {
                return KORVEL_DECODE_FAILED;
            }
        }
    }
    return asResult(written);
}

KORVEL_DECODE_API int64_t korvel_decode_copy_bus_errors(const korvel_decode_result* result,
                                                        korvel_decode_bus_error* errors,
                                                        size_t capacity) {
    if (result == nullptr) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return copyRecords(korvel_decode_bus_error_count(result), errors, capacity,
                       [&](std::size_t i, korvel_decode_bus_error* e) {
                           return korvel_decode_get_bus_error(result, i, e);
                       });
}

KORVEL_DECODE_API int64_t korvel_decode_copy_violations(const korvel_decode_result* result,
                                                        korvel_decode_violation* violations,
                                                        size_t capacity) {
    korvel_decode_timing timing{};
    if (korvel_decode_get_timing(result, &timing) != KORVEL_DECODE_OK) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    // A streamed decode's summary counts the violations it handed to the callback but holds
    // no record of them.
    const std::size_t held = result->summaryOnly ? 0 : result->result.timing.violations.size();
    return copyRecords(held, violations, capacity, [&](std::size_t i, korvel_decode_violation* v) {
        return korvel_decode_get_violation(result, i, v);
    });
}

KORVEL_DECODE_API int64_t korvel_decode_copy_stretches(const korvel_decode_result* result,
                                                       korvel_decode_stretch* stretches,
                                                       size_t capacity) {
    korvel_decode_timing timing{};
    if (korvel_decode_get_timing(result, &timing) != KORVEL_DECODE_OK) {
        return KORVEL_DECODE_BAD_ARGUMENT;
    }
    return copyRecords(timing.stretch_count, stretches, capacity,
                       [&](std::size_t i, korvel_decode_stretch* s) {
                           return korvel_decode_get_stretch(result, i, s);
                       });
}

} // extern "C"
