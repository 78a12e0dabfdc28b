// The device layer: everything the portable transport needs of a platform, and nothing more.
//
// The transport (discovery, USBPort, request sequences) is written once against this
// interface. The Windows layer (SetupAPI, named pipes, overlapped I/O), the libusb layer and
// the simulated instrument each implement it. The comments below are the contract: what a
// layer must do, what it may assume, and what it reports.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Korvel {

// An open pipe as the platform names it. kInvalidPipe plays the part of the platform's
// invalid handle value; a layer never hands it out for a pipe that opened.
using PipeHandle = std::intptr_t;
inline constexpr PipeHandle kInvalidPipe = -1;

// Error codes are the platform's own numbers (they are printed as "Error: %d"); the kind
// tells the transport which rule applies, so it never compares platform numbers itself.
enum class TransferErrorKind : std::uint8_t {
    None,          // the transfer succeeded
    TimedOut,      // no completion within the time limit (the layer has cancelled it)
    InvalidHandle, // the pipe handle is no longer valid: the instrument is gone
    EndOfFile,     // the platform reported end of file on the pipe
    Other,         // any other platform error
};

struct TransferOutcome {
    std::uint32_t bytesDone = 0; // bytes moved; 0 unless the transfer succeeded
    TransferErrorKind error = TransferErrorKind::None;
    std::int32_t platformCode = 0; // the platform's error number, 0 on success
    // true when the transfer was reported pending and failed when it completed after a wait,
    // false when it succeeded or failed at once. A failure at completion is the only one the
    // transport prints. A time-out never completed: it reports TimedOut with this false, on
    // every layer and for writes and reads alike.
    bool failedAtCompletion = false;

    bool ok() const { return error == TransferErrorKind::None; }
};

// One present interface of the instrument class.
struct InterfaceInfo {
    // Names the interface uniquely while it stays attached; the transport appends the pipe
    // suffix to it to name the two pipes. On Windows it begins with \\?\.
    std::string devicePath;
    // The device's instance identifier, in the platform's letter case
    // (for example USB\VID_04D8&PID_466F\0001). Matching lower-cases it.
    std::string instanceId;
};

// What the transport appends to a device path to name both pipes of a port (they differ only
// in access); a layer that serves the pipes itself recognises its names by it.
inline constexpr const char* PIPE_SUFFIX = "\\MCHP_EP1";

enum class PipeAccess : std::uint8_t {
    Write, // the request pipe: opened for writing, ordinary blocking I/O
    Read,  // the reply pipe: opened for reading, timed (overlapped) I/O
};

class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;

    // Lists the present interfaces of the instrument class, in a stable order: the position
    // in the list is the interface index of discovery. Returns false when the platform
    // refuses the query (discovery then reports a failed query for every index).
    // Called afresh for every discovery step; nothing may be cached between calls.
    virtual bool listInterfaces(std::vector<InterfaceInfo>& interfaces) = 0;

    enum class Lookup : std::uint8_t { Found, NoInterface, QueryFailed };
    // Describes interface `index` alone, the one discovery step looks at. The default lists
    // them all and picks one; a layer whose platform can describe a single interface
    // overrides it, so that a probe costs one description and a failure to describe another
    // interface does not fail this one.
    virtual Lookup describeInterface(std::uint32_t index, InterfaceInfo& info) {
        std::vector<InterfaceInfo> interfaces;
        if (!listInterfaces(interfaces)) {
            return Lookup::QueryFailed;
        }
        if (index >= interfaces.size()) {
            return Lookup::NoInterface;
        }
        info = std::move(interfaces[index]);
        return Lookup::Found;
    }

    // Opens the pipe named pipeName (device path plus PIPE_SUFFIX). Returns kInvalidPipe when the
    // platform refuses. May be called for a write pipe and a read pipe of the same name;
    // each call yields its own handle.
    virtual PipeHandle openPipe(const std::string& pipeName, PipeAccess access) = 0;

    // `data` and `buffer` are never null: the operations read into buffers of their own when
    // the host passed none.
    //
    // Writes exactly `size` bytes (always 64 from the transport) with a time limit.
    // On a time-out the layer cancels the transfer itself and waits until the platform no
    // longer uses `data` before returning; it reports {0, TimedOut, its code, false}, and the
    // transport neither prints nor cancels again. Must not throw.
    virtual TransferOutcome write(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                                  std::uint32_t timeoutMs) = 0;

    // Reads up to `capacity` bytes into `buffer` with a time limit; fewer bytes is success,
    // and never more than `capacity` are reported or written. Bytes past those reported are
    // left as they were. A time-out is reported as for write(), after the layer has cancelled
    // the transfer and waited until the platform no longer uses `buffer`.
    virtual TransferOutcome read(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t capacity,
                                 std::uint32_t timeoutMs) = 0;

    // Cancels the pipe's pending transfers, if any (the transport calls it after a transfer
    // that failed at once with an error other than end of file).
    virtual void cancel(PipeHandle pipe) = 0;

    // Closes a pipe. Returns false when the platform reports a failure.
    virtual bool close(PipeHandle pipe) = 0;

    // Pauses the calling thread: the pauses between capture blocks and write pieces.
    virtual void sleepMs(std::uint32_t milliseconds) = 0;
};

} // namespace Korvel
