/*
 * Finds the instruments of one USB vendor through libusb, names them by bus and port path, and
 * carries timed writes and reads over pipes opened on them. A listing yields device paths;
 * openPipe parses such a path back into a location, looks it up in a fresh device list, claims the
 * interface and files the open device under a new handle, which write and read later resolve.
 * Pipes on the same path share one open device, and the layer and its devices share one libusb
 * context, started on first use. openMutex_ is taken before mutex_, and mutex_ is not held while a
 * device is opened or a transfer runs.
 */
#include "platform/libusb/libusb_layer.h"

#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <thread>
#include <utility>

namespace Korvel::Libusb {

namespace {

constexpr const char* SYSFS_USB_DEVICES = "/sys/bus/usb/devices/";
// USB allows seven tiers below the root hub.
constexpr int kMaxPortDepth = 7;
// handle_events failures tolerated after the cancel before a transfer is given up on.
constexpr int kAbandonAfterFailures = 16;

// The defaults stand only until findEndpoints copies in what the device's descriptor says; type
// decides between a bulk and an interrupt transfer, and maxPacketSize sets how read lengths are
// rounded.
struct Endpoint {
    std::uint8_t address = 0;
    std::uint8_t type = LIBUSB_TRANSFER_TYPE_BULK;
    std::uint16_t maxPacketSize = 64;
};

// Fills in the bus and port path, which stay the same when a device is replugged at the same
// place, unlike its address. On false the location is left untouched.
bool locate(libusb_device* device, UsbLocation& location) {
    std::array<std::uint8_t, kMaxPortDepth> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), kMaxPortDepth);
    if (depth <= 0) {
        return false; // a root hub, or the platform cannot say where the device sits
    }
    location.bus = libusb_get_bus_number(device);
    location.ports.assign(ports.begin(), ports.begin() + depth);
    return true;
}

// Reads the first line of one attribute, for example /sys/bus/usb/devices/1-2.4/serial. A missing,
// unreadable or empty attribute gives an empty string, so callers cannot tell these apart.
std::string readSysfsLine(const UsbLocation& location, const char* attribute) {
    std::ifstream file(std::string(SYSFS_USB_DEVICES) + location.kernelName() + "/" + attribute);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return {};
    }
    // Only trailing blanks and line ends go; a space inside a serial number is part of it and
    // stays.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// sysfs first, since it needs no access to the device node; the descriptor only where
// sysfs is not mounted.
std::string serialOf(libusb_device* device, const libusb_device_descriptor& descriptor,
                     const UsbLocation& location) {
    std::string serial = readSysfsLine(location, "serial");
    // A descriptor index of 0 means that the device has no serial string, so opening it would gain
    // nothing.
    if (!serial.empty() || descriptor.iSerialNumber == 0) {
        return serial;
    }
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) {
        return {};
    }
    std::array<unsigned char, 256> text{};
    const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                                          text.data(), text.size());
    libusb_close(handle);
    if (length <= 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text.data()),
                       static_cast<std::size_t>(length));
}

// After an I/O error: is the device still the one at this place? A device that left, or a new
// device that took its place, makes the error the invalid-handle case.
bool deviceLeft(const UsbLocation& location, std::uint8_t address) {
    // devnum is the address the kernel gave the device now at this place, and a replugged device
    // normally gets another one. Opened at address 7 and now reading "8", it counts as left; still
    // reading "7", the error stays an ordinary one.
    const std::string devnum = readSysfsLine(location, "devnum");
    if (devnum.empty()) {
        // Gone from a mounted sysfs; without sysfs nothing can be told.
        return ::access(SYSFS_USB_DEVICES, F_OK) == 0;
    }
    try {
        return std::stoi(devnum) != address;
    } catch (...) {
        // An unreadable number proves nothing, so the device is taken to be still there.
        return false;
    }
}

// Turns the status of a finished transfer into the error codes that libusb's calls return, so that
// failure handles submit errors and completion errors alike.
std::int32_t codeOfStatus(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    // A cancel comes only from the wait loop, after event handling has failed, so it is reported
    // as an I/O error.
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_ERROR:
    default:
        return LIBUSB_ERROR_IO;
    }
}

// One transfer's storage. It outlives the call when a transfer could not be seen to end, so
// that a late completion never writes into freed memory.
struct InFlight {
    std::vector<unsigned char> buffer;
    int completed = 0; // set by libusb's event handling, read under its lock
};

// Runs inside libusb's event handling, perhaps on another thread that is waiting for its own
// transfer. It only raises the flag; the thread that submitted the transfer reads the result and
// frees it.
void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
    static_cast<InFlight*>(transfer->user_data)->completed = 1;
}

} // namespace

// The layer's libusb context. The layer and every device opened on it share it, so it ends with
// the last of them; a transfer that had to be abandoned pins it for the rest of the process.
struct LibusbContext {
    libusb_context* context = nullptr;
    // Atomic because transfers on several devices of the same context may run on different
    // threads.
    std::atomic<bool> pinned{false};

    LibusbContext() = default;
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;
    ~LibusbContext() {
        if (context != nullptr && !pinned.load()) {
            libusb_exit(context);
        }
    }
};

namespace {

// One attached device of the instrument vendor, where it sits.
struct VendorDevice {
    UsbLocation location;
    // Borrowed from the DeviceList that produced the entry, without a reference of its own: use it
    // only while that list lives.
    libusb_device* device;
    libusb_device_descriptor descriptor;
};

// A device list taken afresh from the context, released on every way out.
class DeviceList {
public:
    explicit DeviceList(libusb_context* context)
        : count_(libusb_get_device_list(context, &list_)) {}
    ~DeviceList() {
        if (count_ >= 0) {
            // The 1 also drops the list's reference on each device; one that has been opened
            // survives through the reference its handle holds.
            libusb_free_device_list(list_, 1);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    bool valid() const { return count_ >= 0; }

    // The devices of vendor 0x04D8, in discovery order: by bus number, then port path.
    std::vector<VendorDevice> instruments() const {
        std::vector<VendorDevice> found;
        // A failed listing has a negative count, so the loop does not run and the result is empty.
        // openDevice relies on this instead of asking valid().
        for (ssize_t i = 0; i < count_; ++i) {
            VendorDevice entry{{}, list_[i], {}};
            if (libusb_get_device_descriptor(list_[i], &entry.descriptor) == 0 &&
                entry.descriptor.idVendor == INSTRUMENT_VENDOR_ID &&
                locate(list_[i], entry.location)) {
                found.push_back(std::move(entry));
            }
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.location < b.location; });
        return found;
    }

private:
    // Must stay declared before count_: members are initialised in declaration order, and the call
    // that initialises count_ writes the list through this pointer. The other way round, the
    // nullptr would overwrite the list just obtained.
    libusb_device** list_ = nullptr;
    ssize_t count_;
};

// Needs the entry's DeviceList alive, since looking up the serial number may open the device.
InterfaceInfo describe(const VendorDevice& entry) {
    const std::string serial = serialOf(entry.device, entry.descriptor, entry.location);
    return {devicePathFor(entry.location),
            instanceIdFor(entry.descriptor.idProduct, serial, entry.location)};
}

} // namespace

// Builds the name the kernel uses under sysfs: bus 1 with ports 2 and 4 gives "1-2.4". The same
// text serves in device paths and stands in for a missing serial number, so a change here affects
// all three.
std::string UsbLocation::kernelName() const {
    std::string name = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i != 0) {
            name += '.';
        }
        name += std::to_string(ports[i]);
    }
    return name;
}

std::string devicePathFor(const UsbLocation& location) {
    return DEVICE_PATH_PREFIX + location.kernelName();
}

// The inverse of devicePathFor: after the prefix, "1-2.4" gives bus 1 and ports 2 and 4. The whole
// string must match, so "1-", "1-2." and "1-2x" are refused, and location is written only on
// success.
bool parseDevicePath(const std::string& devicePath, UsbLocation& location) {
    const std::string prefix = DEVICE_PATH_PREFIX;
    if (devicePath.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    UsbLocation parsed;
    std::size_t at = prefix.size();
    // Reads one decimal number of at most three digits at the cursor and moves past it. "255"
    // passes and "256" is refused; of "1234" it takes "123", and the caller then fails on the "4",
    // which is no separator.
    const auto number = [&](std::uint8_t& out) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (at < devicePath.size() && devicePath[at] >= '0' && devicePath[at] <= '9' &&
               digits < 3) {
            value = value * 10 + static_cast<unsigned>(devicePath[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        out = static_cast<std::uint8_t>(value);
        return true;
    };
    if (!number(parsed.bus) || at >= devicePath.size() || devicePath[at] != '-') {
        return false;
    }
    ++at;
    for (;;) {
        std::uint8_t port = 0;
        // The depth is tested before the push, so seven ports are accepted and an eighth is
        // refused.
        if (!number(port) || parsed.ports.size() == kMaxPortDepth) {
            return false;
        }
        parsed.ports.push_back(port);
        if (at == devicePath.size()) {
            break;
        }
        if (devicePath[at] != '.') {
            return false;
        }
        ++at;
    }
    location = std::move(parsed);
    return true;
}

std::string instanceIdFor(std::uint16_t productId, const std::string& serial,
                          const UsbLocation& location) {
    // The formatted part takes 22 characters and the terminator, so it fits.
    std::array<char, 32> ids{};
    std::snprintf(ids.data(), ids.size(), "USB\\VID_%04X&PID_%04X\\", INSTRUMENT_VENDOR_ID,
                  productId);
    return ids.data() + (serial.empty() ? location.kernelName() : serial);
}

// The device behind the pipes of one port; it closes with the last of them.
struct OpenDevice {
    // Members are destroyed after the destructor's body, so the handle is closed before this
    // reference can end the context.
    std::shared_ptr<LibusbContext> context;
    libusb_device_handle* handle = nullptr;
    std::string devicePath;
    UsbLocation location;
    // The bus address at opening, which deviceLeft compares with the current one to notice a
    // replacement at the same port.
    std::uint8_t address = 0;
    Endpoint request;
    Endpoint reply;
    bool interfaceClaimed = false;
    bool driverDetached = false;
    // Set once by failure and not cleared again: later transfers fail at once, and openPipe no
    // longer shares this device.
    std::atomic<bool> gone{false};
    // Set by a transfer that had to be abandoned: the handle and the context must then stay.
    std::atomic<bool> leaked{false};

    OpenDevice() = default;
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    ~OpenDevice() {
        if (leaked.load()) {
            return;
        }
        if (handle != nullptr) {
            // The interface has to be released before the kernel driver can bind to it again, and
            // both steps need the handle still open. The two flags let this destructor also undo
            // an opening that stopped halfway.
            if (interfaceClaimed) {
                libusb_release_interface(handle, INSTRUMENT_INTERFACE);
            }
            if (driverDetached && !gone.load()) {
                libusb_attach_kernel_driver(handle, INSTRUMENT_INTERFACE);
            }
            libusb_close(handle);
        }
    }

    TransferOutcome transfer(const Endpoint& endpoint, unsigned char* data, std::uint32_t size,
                             std::uint32_t timeoutMs, bool reportsCompletion);
    TransferOutcome failure(std::int32_t code, bool atCompletion);
};

// Sorts a libusb code into the layer's error kinds. A plain I/O error is looked at more closely,
// because an unplugged device may show up as one before libusb reports it missing; if the device
// has left, this also marks it gone for all its pipes.
TransferOutcome OpenDevice::failure(std::int32_t code, bool atCompletion) {
    TransferOutcome outcome;
    outcome.platformCode = code;
    outcome.failedAtCompletion = atCompletion;
    if (code == LIBUSB_ERROR_TIMEOUT) {
        // A time-out never completed, so it did not fail at completion (the seam's contract).
        outcome.error = TransferErrorKind::TimedOut;
        outcome.failedAtCompletion = false;
    } else if (code == LIBUSB_ERROR_NO_DEVICE ||
               (code == LIBUSB_ERROR_IO && deviceLeft(location, address))) {
        gone.store(true);
        outcome.error = TransferErrorKind::InvalidHandle;
    } else {
        outcome.error = TransferErrorKind::Other;
    }
    return outcome;
}

// Submits one asynchronous transfer on a private buffer and handles libusb's events until it ends,
// so callers see a blocking call. The endpoint's direction bit decides whether data is copied in
// before or out after. reportsCompletion becomes failedAtCompletion when a finished transfer
// carries an error, other than a time-out.
TransferOutcome OpenDevice::transfer(const Endpoint& endpoint, unsigned char* data,
                                     std::uint32_t size, std::uint32_t timeoutMs,
                                     bool reportsCompletion) {
    if (gone.load()) {
        return failure(LIBUSB_ERROR_NO_DEVICE, false);
    }
    const bool in = (endpoint.address & LIBUSB_ENDPOINT_IN) != 0;
    auto inFlight = std::make_unique<InFlight>();
    // A reply packet longer than asked for would overflow the transfer; read whole packets
    // and hand over only what was asked for.
    std::size_t length = size;
    if (in) {
        const std::size_t packet = std::max<std::size_t>(endpoint.maxPacketSize, 1);
        // Rounds up to whole packets, and to at least one. With 64-byte packets, 10 bytes asked
        // for become 64, 100 become 128, and 0 becomes 64.
        length = std::max<std::size_t>((size + packet - 1) / packet * packet, packet);
    }
    inFlight->buffer.assign(length, 0);
    if (!in) {
        std::copy(data, data + size, inFlight->buffer.begin());
    }

    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) {
        return failure(LIBUSB_ERROR_NO_MEM, false);
    }
    // libusb takes 0 as "no limit"; a 0 ms wait here means "do not wait".
    const unsigned timeout = std::max<std::uint32_t>(timeoutMs, 1);
    const int transferLength = static_cast<int>(length);
    if (endpoint.type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
        libusb_fill_interrupt_transfer(transfer, handle, endpoint.address, inFlight->buffer.data(),
                                       transferLength, onTransferDone, inFlight.get(), timeout);
    } else {
        libusb_fill_bulk_transfer(transfer, handle, endpoint.address, inFlight->buffer.data(),
                                  transferLength, onTransferDone, inFlight.get(), timeout);
    }
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != 0) {
        // A transfer that was refused gets no callback, so it is freed here, and the buffer goes
        // with inFlight.
        libusb_free_transfer(transfer);
        return failure(submitted, false);
    }

    int failures = 0;
    // A return of 0 may only mean that another transfer's event was handled, so the flag alone
    // ends the loop. Passing it to libusb also keeps this thread from blocking when another thread
    // has already handled the completion.
    while (inFlight->completed == 0) {
        const int handled = libusb_handle_events_completed(context->context, &inFlight->completed);
        if (handled == 0 || handled == LIBUSB_ERROR_INTERRUPTED) {
            continue;
        }
        // The first failure asks for a cancel but keeps waiting, since a cancelled transfer still
        // ends through the callback and its buffer must live until then. The 16th failure after
        // that, the 17th in all, gives the transfer up.
        if (failures++ == 0) {
            libusb_cancel_transfer(transfer);
        } else if (failures > kAbandonAfterFailures) {
            // The transfer may still complete into its buffer: keep both, and the context.
            leaked.store(true);
            context->pinned.store(true);
            (void)inFlight.release();
            return failure(LIBUSB_ERROR_IO, true);
        }
    }

    // Status and length belong to the transfer, so both are taken before it is freed.
    const std::int32_t code = codeOfStatus(transfer->status);
    const auto actual = static_cast<std::uint32_t>(std::max(transfer->actual_length, 0));
    libusb_free_transfer(transfer);
    if (code != 0) {
        if (code == LIBUSB_ERROR_PIPE && !gone.load()) {
            libusb_clear_halt(handle, endpoint.address); // so that the next request can pass
        }
        return failure(code, reportsCompletion);
    }
    TransferOutcome outcome;
    // Rounding may bring in more than was asked for: a 64-byte packet read for 10 bytes reports
    // 10, and the rest is dropped.
    outcome.bytesDone = std::min(actual, size);
    if (in) {
        std::copy_n(inFlight->buffer.begin(), outcome.bytesDone, data);
    }
    return outcome;
}

namespace {

// Looks for the request and reply endpoints on the instrument's interface, in its first alternate
// setting, and needs both. It works from descriptors alone, so openDevice can call it before
// opening the device.
bool findEndpoints(libusb_device* device, Endpoint& request, Endpoint& reply) {
    libusb_config_descriptor* config = nullptr;
    // A device that is not configured has no active configuration; its first one is then read
    // instead.
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0) {
        return false;
    }
    bool haveRequest = false;
    bool haveReply = false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1 ||
            interface.altsetting[0].bInterfaceNumber != INSTRUMENT_INTERFACE) {
            continue;
        }
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& descriptor = setting.endpoint[e];
            // The low two bits of bmAttributes hold the transfer type. The low eleven bits of
            // wMaxPacketSize hold the size; the bits above them count extra transactions and would
            // inflate it.
            Endpoint found{descriptor.bEndpointAddress,
                           static_cast<std::uint8_t>(descriptor.bmAttributes & 0x03),
                           static_cast<std::uint16_t>(descriptor.wMaxPacketSize & 0x07FF)};
            if (found.type != LIBUSB_TRANSFER_TYPE_BULK &&
                found.type != LIBUSB_TRANSFER_TYPE_INTERRUPT) {
                continue;
            }
            if (found.address == REQUEST_ENDPOINT) {
                request = found;
                haveRequest = true;
            } else if (found.address == REPLY_ENDPOINT) {
                reply = found;
                haveReply = true;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return haveRequest && haveReply;
}

// Goes from path to claimed interface, or returns nullptr. The OpenDevice is created first so that
// its destructor cleans up after any early return, according to how far the opening came.
std::shared_ptr<OpenDevice> openDevice(std::shared_ptr<LibusbContext> context,
                                       const std::string& devicePath) {
    UsbLocation location;
    if (context == nullptr || !parseDevicePath(devicePath, location)) {
        return nullptr;
    }
    auto device = std::make_shared<OpenDevice>();
    device->context = std::move(context);
    device->devicePath = devicePath;
    device->location = location;
    {
        // The list must outlive the search, the descriptor reading and the open, since match is
        // borrowed from it. Once opened, the handle keeps the device.
        const DeviceList list(device->context->context);
        libusb_device* match = nullptr;
        for (const VendorDevice& entry : list.instruments()) {
            if (entry.location == location) {
                match = entry.device;
                break;
            }
        }
        const bool ready = match != nullptr &&
                           findEndpoints(match, device->request, device->reply) &&
                           libusb_open(match, &device->handle) == 0;
        if (!ready) {
            device->handle = nullptr;
            return nullptr;
        }
        device->address = libusb_get_device_address(match);
    }
    // Only a clear 1 leads to a detach. An error, such as a platform without this query, goes on
    // to the claim, which decides.
    if (libusb_kernel_driver_active(device->handle, INSTRUMENT_INTERFACE) == 1) {
        if (libusb_detach_kernel_driver(device->handle, INSTRUMENT_INTERFACE) != 0) {
            return nullptr;
        }
        // Recorded before the claim, so that a failed claim still gives the interface back to the
        // kernel driver.
        device->driverDetached = true;
    }
    if (libusb_claim_interface(device->handle, INSTRUMENT_INTERFACE) != 0) {
        return nullptr;
    }
    device->interfaceClaimed = true;
    return device;
}

} // namespace

LibusbDeviceLayer::LibusbDeviceLayer() = default;

LibusbDeviceLayer::~LibusbDeviceLayer() = default;

// Starts libusb on the first call that needs it. A failed start is not remembered, so the next
// call tries again; the returned reference keeps the context alive for the caller.
std::shared_ptr<LibusbContext> LibusbDeviceLayer::context() {
    std::lock_guard lock(contextMutex_);
    if (context_ == nullptr) {
        auto started = std::make_shared<LibusbContext>();
        if (libusb_init(&started->context) != 0) {
            // Keeps the destructor from ending a context that never started.
            started->context = nullptr;
            return nullptr;
        }
        context_ = std::move(started);
    }
    return context_;
}

// False means that the devices could not be listed; true with an empty vector means that none is
// attached. Earlier contents are cleared either way.
bool LibusbDeviceLayer::listInterfaces(std::vector<InterfaceInfo>& interfaces) {
    interfaces.clear();
    const auto started = context();
    if (started == nullptr) {
        return false;
    }
    const DeviceList list(started->context);
    if (!list.valid()) {
        return false;
    }
    for (const VendorDevice& entry : list.instruments()) {
        interfaces.push_back(describe(entry));
    }
    return true;
}

// Takes a new list on each call, so an index holds only while nothing is plugged or unplugged: if
// the first of three instruments leaves, the old index 1 becomes 0. info is written only on Found.
DeviceLayer::Lookup LibusbDeviceLayer::describeInterface(std::uint32_t index, InterfaceInfo& info) {
    const auto started = context();
    if (started == nullptr) {
        return Lookup::QueryFailed;
    }
    const DeviceList list(started->context);
    if (!list.valid()) {
        return Lookup::QueryFailed;
    }
    const std::vector<VendorDevice> instruments = list.instruments();
    if (index >= instruments.size()) {
        return Lookup::NoInterface;
    }
    info = describe(instruments[index]);
    return Lookup::Found;
}

// Strips the pipe suffix to get the device path, then shares the device already open there or
// opens it. An interface can be claimed by one handle at a time, so a second pipe has to join the
// first one's device.
PipeHandle LibusbDeviceLayer::openPipe(const std::string& pipeName, PipeAccess access) {
    const std::string_view suffix = PIPE_SUFFIX;
    // A name that is nothing but the suffix would leave an empty device path, so it is refused as
    // well.
    if (pipeName.size() <= suffix.size() ||
        pipeName.compare(pipeName.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return kInvalidPipe;
    }
    const std::string devicePath = pipeName.substr(0, pipeName.size() - suffix.size());

    // Held for the whole call, so that two threads opening the same path cannot both miss the
    // table and compete for the interface. mutex_ is let go during the opening, so other pipes can
    // still be looked up.
    std::lock_guard opening(openMutex_);
    std::shared_ptr<OpenDevice> device;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, pipe] : pipes_) {
            // A handle on a device that was replaced at the same port is not shared.
            if (pipe.device->devicePath == devicePath && !pipe.device->gone.load() &&
                !deviceLeft(pipe.device->location, pipe.device->address)) {
                device = pipe.device;
                break;
            }
        }
    }
    if (device == nullptr) {
        device = openDevice(context(), devicePath);
        if (device == nullptr) {
            return kInvalidPipe;
        }
    }
    std::lock_guard lock(mutex_);
    const PipeHandle handle = nextPipe_++;
    pipes_.emplace(handle, Pipe{std::move(device), access});
    return handle;
}

// Returns a reference of its own, so a close on another thread during a transfer removes the pipe
// but does not destroy the device under it.
std::shared_ptr<OpenDevice> LibusbDeviceLayer::pipeDevice(PipeHandle pipe) const {
    std::lock_guard lock(mutex_);
    const auto it = pipes_.find(pipe);
    return it == pipes_.end() ? nullptr : it->second.device;
}

TransferOutcome LibusbDeviceLayer::write(PipeHandle pipe, const std::uint8_t* data,
                                         std::uint32_t size, std::uint32_t timeoutMs) {
    const auto device = pipeDevice(pipe);
    // An unknown or closed handle is reported like a lost device, while a null buffer below counts
    // as an ordinary error.
    if (device == nullptr) {
        return {0, TransferErrorKind::InvalidHandle, LIBUSB_ERROR_NO_DEVICE, false};
    }
    if (data == nullptr) {
        return {0, TransferErrorKind::Other, LIBUSB_ERROR_INVALID_PARAM, false}; // not unplugged
    }
    try {
        // The request pipe behaves as a blocking pipe: its failures are reported at once.
        return device->transfer(device->request, const_cast<std::uint8_t*>(data), size, timeoutMs,
                                false);
    } catch (...) {
        // A failed allocation ends here as an ordinary error, so no exception reaches the caller
        // and the pipe is not taken for unplugged.
        return {0, TransferErrorKind::Other, LIBUSB_ERROR_NO_MEM, false};
    }
}

TransferOutcome LibusbDeviceLayer::read(PipeHandle pipe, std::uint8_t* buffer,
                                        std::uint32_t capacity, std::uint32_t timeoutMs) {
    const auto device = pipeDevice(pipe);
    if (device == nullptr) {
        return {0, TransferErrorKind::InvalidHandle, LIBUSB_ERROR_NO_DEVICE, false};
    }
    if (buffer == nullptr) {
        return {0, TransferErrorKind::Other, LIBUSB_ERROR_INVALID_PARAM, false}; // not unplugged
    }
    try {
        // The reply pipe passes true, so an error that ends a submitted read is marked as failing
        // at completion, while a refused submit is not.
        return device->transfer(device->reply, buffer, capacity, timeoutMs, true);
    } catch (...) {
        return {0, TransferErrorKind::Other, LIBUSB_ERROR_NO_MEM, false};
    }
}

void LibusbDeviceLayer::cancel(PipeHandle) {
    // Every transfer has ended, or been cancelled and waited for, before write or read return.
}

// Returns false for a handle that is unknown or already closed, so a second close does no harm.
bool LibusbDeviceLayer::close(PipeHandle pipe) {
    std::shared_ptr<OpenDevice> device;
    {
        std::lock_guard lock(mutex_);
        const auto it = pipes_.find(pipe);
        if (it == pipes_.end()) {
            return false;
        }
        // Moved out before the erase, so that erasing the entry under the lock does not drop the
        // last reference.
        device = std::move(it->second.device);
        pipes_.erase(it);
    }
    // The last pipe's reference releases the interface and closes the handle here, outside
    // the lock, since that may wait for the device.
    return true;
}

void LibusbDeviceLayer::sleepMs(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Counts pipes, not devices: two pipes on one instrument count as 2.
std::size_t LibusbDeviceLayer::openPipeCount() const {
    std::lock_guard lock(mutex_);
    return pipes_.size();
}

} // namespace Korvel::Libusb
