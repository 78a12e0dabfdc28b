/*
 * Carries command frames to the instrument and replies back over two separately opened pipes. A
 * request writes first, reads only after the write succeeded, and turns the byte count into a
 * status. Both transfer directions end in one routine that stores the error kind in the port; the
 * drop step reads that stored value, so it has to run before another transfer overwrites it. After
 * a drop the port counts as closed, and requests return at once until OpenPipes succeeds again.
 */
#include "transport/usb_port.h"

#include "transport/discovery.h"

#include <cstdio>
#include <string>

namespace Korvel {

USBPort::USBPort(DeviceLayer& layer, const char* filter) : vidPidFilter(filter), layer_(&layer) {}

std::int32_t USBPort::OpenPipes() {
    // A port opened twice would otherwise lose the handles it holds.
    if (writePipe != kInvalidPipe || readPipe != kInvalidPipe) {
        ClosePipes();
    }
    deviceIndex = FindDeviceIndex(*layer_, vidPidFilter);

    // Looks up the device path separately for each pipe and appends that pipe's suffix. A null
    // filter, a failed lookup and an exception all end as an invalid handle, so OpenPipes reports
    // them as 0.
    const auto openOne = [this](const char* suffix, PipeAccess access) -> PipeHandle {
        char path[DEVICE_PATH_CAPACITY];
        if (vidPidFilter == nullptr ||
            FindDevice(*layer_, static_cast<std::uint32_t>(deviceIndex), vidPidFilter, path,
                       DEVICE_PATH_CAPACITY, nullptr) != FIND_OK) {
            return kInvalidPipe;
        }
        try {
            return layer_->openPipe(std::string(path) + suffix, access);
        } catch (...) {
            return kInvalidPipe;
        }
    };
    writePipe = openOne(writePipeSuffix, PipeAccess::Write);
    readPipe = openOne(readPipeSuffix, PipeAccess::Read);
    return isOpen() ? 1 : 0;
}

// A handle is forgotten even when its close fails, so a second call skips it and returns true.
bool USBPort::ClosePipes() {
    bool allClosed = true;
    for (PipeHandle* pipe : {&writePipe, &readPipe}) {
        if (*pipe != kInvalidPipe && !layer_->close(*pipe)) {
            allClosed = false;
        }
        *pipe = kInvalidPipe;
    }
    return allClosed;
}

// Writes bytesDone only on success; WriteFrame and ReadReply zero it beforehand, so a failed
// transfer leaves 0 there.
std::int32_t USBPort::finishTransfer(PipeHandle pipe, const TransferOutcome& outcome,
                                     std::uint32_t* bytesDone) {
    lastError_ = outcome.error;
    if (outcome.ok()) {
        if (bytesDone != nullptr) {
            *bytesDone = outcome.bytesDone;
        }
        return 1;
    }
    if (outcome.failedAtCompletion) {
        // The library's only output: a transfer that was waited for failed at completion.
        std::printf("Error: %d", static_cast<int>(outcome.platformCode));
        std::fflush(stdout);
    } else if (outcome.error != TransferErrorKind::EndOfFile &&
               outcome.error != TransferErrorKind::TimedOut) {
        // A time-out was cancelled by the layer already; end of file leaves nothing pending.
        layer_->cancel(pipe);
    }
    return 0;
}

std::int32_t USBPort::WriteFrame(PipeHandle pipe, const std::uint8_t* request,
                                 std::uint32_t* bytesDone, std::uint32_t timeoutMs) {
    if (bytesDone != nullptr) {
        *bytesDone = 0;
    }
    return finishTransfer(pipe, layer_->write(pipe, request, FRAME_SIZE, timeoutMs), bytesDone);
}

std::int32_t USBPort::ReadReply(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t n,
                                std::uint32_t* bytesDone, std::uint32_t timeoutMs) {
    if (bytesDone != nullptr) {
        *bytesDone = 0;
    }
    return finishTransfer(pipe, layer_->read(pipe, buffer, n, timeoutMs), bytesDone);
}

void USBPort::DropPipesOnInvalidHandle() {
    // Other errors, such as a time-out, keep both pipes open so that the next request can use
    // them.
    if (lastError_ != TransferErrorKind::InvalidHandle) {
        return;
    }
    for (PipeHandle* pipe : {&writePipe, &readPipe}) {
        if (*pipe != kInvalidPipe) {
            layer_->close(*pipe);
        }
        *pipe = kInvalidPipe;
    }
}

namespace {

// The send-and-receive sequence; Exchange is this with the fixed write timeout.
std::int32_t transact(USBPort& port, const std::uint8_t* request, std::uint8_t* reply,
                      std::uint32_t n, Timeouts timeouts, std::uint32_t* received) {
    if (!port.isOpen()) {
        return STATUS_NOT_DONE;
    }
    if (port.WriteFrame(port.writePipe, request, nullptr, timeouts.writeMs) == 0) {
        port.DropPipesOnInvalidHandle();
        return STATUS_NOT_DONE;
    }
    std::uint32_t count = 0;
    const std::int32_t read = port.ReadReply(port.readPipe, reply, n, &count, timeouts.readMs);
    if (received != nullptr) {
        *received = count;
    }
    if (read == 0) {
        port.DropPipesOnInvalidHandle();
        return STATUS_NOT_DONE;
    }
    if (count == n) {
        return STATUS_COMPLETE;
    }
    // With n = 64, a count of 64 is complete and 10 is short; a count above n is not accepted as a
    // reply.
    return count < n ? STATUS_SHORT_REPLY : STATUS_NOT_DONE;
}

} // namespace

std::int32_t USBPort::Exchange(const std::uint8_t* request, std::uint8_t* reply,
                               std::uint32_t* replyLength, std::uint32_t readTimeoutMs) {
    if (!isOpen()) {
        return STATUS_NOT_DONE;
    }
    // The capacity in *replyLength is copied into n before the call, so storing the received count
    // through the same pointer cannot alter the length check.
    return transact(*this, request, reply, *replyLength, {EXCHANGE_WRITE_TIMEOUT_MS, readTimeoutMs},
                    replyLength);
}

std::int32_t Send(USBPort& port, const CommandFrame& frame, std::uint32_t writeTimeoutMs) {
    if (!port.isOpen()) {
        return STATUS_NOT_DONE;
    }
    if (port.WriteFrame(port.writePipe, frame.data(), nullptr, writeTimeoutMs) == 0) {
        port.DropPipesOnInvalidHandle();
        return STATUS_NOT_DONE;
    }
    return STATUS_COMPLETE;
}

std::int32_t SendAndReceive(USBPort& port, const CommandFrame& frame, std::uint8_t* reply,
                            std::uint32_t n, Timeouts timeouts, std::uint32_t* received) {
    // transact stores a count only after attempting the read, so this zero is what a closed port
    // or a failed write reports.
    if (received != nullptr) {
        *received = 0;
    }
    return transact(port, frame.data(), reply, n, timeouts, received);
}

} // namespace Korvel
