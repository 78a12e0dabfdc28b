// What every entry point of korvel-decode does alike: turn its options into the readers' and
// the decoder's, and turn every exception into a result code and a one-line message, so that
// none leaves the library.
#pragma once

#include "capture/capture.h"
#include "capture/capture_lines.h"
#include "capture/text_util.h"
#include "korvel/decode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

namespace Korvel::DecodeApi {

// Thrown through the decoder when a streaming callback asks to stop; nothing else throws it.
struct StoppedByCallback {};

// The message cut to the caller's buffer between two characters: a reader of the buffer must
// never find half a UTF-8 character at its end.
inline void setError(char* error, std::size_t size, const char* message) {
    if (error == nullptr || size == 0) {
        return;
    }
    const std::size_t n = Capture::utf8Cut(message, size - 1);
    std::memcpy(error, message, n);
    error[n] = '\0';
}

// Runs `body`, turning every exception into a code and a message.
template <class Body> int guarded(char* error, std::size_t errorSize, Body&& body) {
    try {
        setError(error, errorSize, "");
        return body();
    } catch (const StoppedByCallback&) {
        return KORVEL_DECODE_STOPPED;
    } catch (const std::bad_alloc&) {
        setError(error, errorSize, "out of memory");
        return KORVEL_DECODE_NO_MEMORY;
    } catch (const Capture::CaptureTooLarge& e) {
        setError(error, errorSize, e.what());
        return KORVEL_DECODE_TOO_LARGE;
    } catch (const std::exception& e) {
        setError(error, errorSize, e.what());
        return KORVEL_DECODE_FAILED;
    } catch (...) {
        setError(error, errorSize, "unexpected failure");
        return KORVEL_DECODE_FAILED;
    }
}

// A channel chosen by name when one is given, else by index.
inline Capture::Channel channel(const char* name, int index) {
    Capture::Channel c;
    if (name != nullptr && name[0] != '\0') {
        c.name = name;
    } else {
        c.index = index;
    }
    return c;
}

// The readers' options; a capture read whole may take at most `maxMemory` bytes.
inline Capture::ReadOptions
readOptions(const korvel_decode_capture_options* options,
            std::uint64_t maxMemory = KORVEL_DECODE_DEFAULT_MAX_MEMORY) {
    Capture::ReadOptions read;
    read.maxMemory = maxMemory;
    if (options != nullptr) {
        read.scl = channel(options->scl_name, options->scl_index);
        read.sda = channel(options->sda_name, options->sda_index);
        read.time = channel(options->time_name, options->time_index);
    }
    return read;
}

inline Capture::LineOptions lineOptions(const korvel_decode_options* options) {
    Capture::LineOptions o;
    if (options != nullptr) {
        o.analog.busVoltage = options->bus_voltage;
        o.glitchWidth = options->glitch_width;
    }
    return o;
}

} // namespace Korvel::DecodeApi
