/*
 * Emulates USB instruments on a mocked sysfs and usbdevfs, so that a host using libusb can find,
 * open and talk to them with no hardware. Plugging a device attaches an instrument to the bench,
 * opens a write and a read pipe to it, hooks an ioctl handler to its device node and then
 * announces it by uevent. Submitted OUT transfers go straight to the bench; IN transfers wait in a
 * queue until the instrument has a reply, and both end in a completed queue that the host reaps. A
 * mutex in each device guards its queues, flags and counters between the ioctl handler and the
 * test's own calls. Unplugging refuses new transfers first, removes the device from sysfs next and
 * fails the waiting transfers last.
 */
#include "libusb/usb_testbed.h"

#include "transport/usb_port.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace Korvel::UsbTest {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the device descriptor followed by the configuration block, in the layout of the sysfs
// "descriptors" attribute. Multi-byte fields go low byte first, so product 0x1234 is stored as
// 0x34, 0x12. The configuration's total length of 32 is 9 + 9 + 7 + 7 and must change with any
// descriptor added after it.
std::vector<std::uint8_t> instrumentDescriptors(std::uint16_t productId, EndpointType type,
                                                bool hasSerial) {
    // Transfer type in the endpoint descriptor: 2 is bulk, 3 is interrupt. Only interrupt
    // endpoints are polled, so bulk gets interval 0.
    const std::uint8_t attributes = type == EndpointType::Bulk ? 0x02 : 0x03;
    const std::uint8_t interval = type == EndpointType::Bulk ? 0 : 1;
    return {// device: USB 2.0, vendor class at the interface, 64-byte control packets
            18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64, 0xD8, 0x04,
            static_cast<std::uint8_t>(productId & 0xFF), static_cast<std::uint8_t>(productId >> 8),
            0x00, 0x01, 1, 2, static_cast<std::uint8_t>(hasSerial ? 3 : 0), 1,
            // configuration 1: one interface, bus powered, 100 mA
            9, 0x02, 32, 0, 1, 1, 0, 0x80, 50,
            // interface 0: two endpoints, vendor specific
            9, 0x04, 0, 0, 2, 0xFF, 0x00, 0x00, 0,
            // endpoint 0x01 OUT and 0x81 IN, 64-byte packets
            7, 0x05, 0x01, attributes, 64, 0, interval, //
            7, 0x05, 0x81, attributes, 64, 0, interval};
}

// An 18-byte device descriptor, then a configuration of 25 bytes (9 + 9 + 7) with one hub-class
// interface and one interrupt IN endpoint. addHub overwrites bytes 8 and 9, the vendor id, so
// their position matters.
std::vector<std::uint8_t> rootHubDescriptors() {
    return {18, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 64,   0x6B, 0x1D, 0x02, 0x00, 0x15, 0x06, 3,
            2,  1,    1,    9,    0x02, 25,   0,    1,    1,    0,    0xE0, 0,    9,    0x04, 0,
            0,  1,    9,    0,    0,    0,    7,    0x05, 0x81, 3,    4,    0,    12};
}

// Pads with zeros as usbfs node names do: 7 becomes "007". Bus and device numbers are at most 255,
// so the text fits the buffer.
std::string threeDigits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%03u", value);
    return text;
}

} // namespace

// One URB as the device holds it between submit and reap.
struct Urb {
    UMockdevIoctlData* urb = nullptr;    // the client's usbdevfs_urb, resolved
    UMockdevIoctlData* buffer = nullptr; // its data buffer, resolved
    // The URB's address in the client's own memory. A discard request names its URB by this
    // address alone, so it is kept to find the entry again.
    gulong clientAddress = 0;

    // Views the resolved bytes as the kernel's struct. Writing through it changes the resolved
    // copy of the client's URB, which is how status and length get back to the host.
    usbdevfs_urb& fields() const { return *reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

// State of one plugged device, from one plug to the next unplug; a replug makes a new object.
// Methods ending in "Locked" expect the caller to hold the mutex. A URB sits in one queue at a
// time, and that queue owns its two references. driverBound and claimed are not both true:
// claiming needs the driver gone, and reconnecting the driver needs the claim gone.
struct UsbDevice {
    std::size_t id = 0;
    FamilyType family = FamilyType::QSFP;
    Placement placement;
    std::string serial;
    std::uint8_t devnum = 0;
    std::string syspath;
    std::string devnode;
    UMockdevIoctlBase* handler = nullptr;

    Sim::Bench* bench = nullptr;
    std::shared_ptr<UsbTestbed::SubmitHook> hook;

    mutable std::mutex mutex;
    bool plugged = false;
    bool driverBound = false; // a kernel driver holds interface 0
    bool claimed = false;     // usbfs holds interface 0 for the host
    PipeHandle writePipe = kInvalidPipe;
    PipeHandle readPipe = kInvalidPipe;
    std::deque<Urb> pendingIn;  // reads waiting for a reply
    std::deque<Urb> pendingOut; // writes the instrument let time out
    std::deque<Urb> completed;  // waiting to be reaped
    std::uint32_t replyDelayMs = 0;
    // Set by each successful write and looked at only while replyDelayMs is not zero.
    Clock::time_point replyReadyAt{};
    std::size_t outCount = 0;
    std::size_t inCount = 0;
    std::size_t discards = 0;
    std::size_t opens = 0;
    std::size_t ioctls = 0;
    std::size_t refusedSubmits = 0;

    ~UsbDevice() {
        for (auto* queue : {&pendingIn, &pendingOut, &completed}) {
            for (Urb& urb : *queue) {
                release(urb);
            }
        }
        if (handler != nullptr) {
            g_object_unref(handler);
        }
    }

    // Drops both references and nulls the pointers. Null members are accepted, so a half-resolved
    // URB can be passed too.
    static void release(Urb& urb) {
        g_clear_object(&urb.buffer);
        g_clear_object(&urb.urb);
    }

    // Takes the URB by value and hands its references to the completed queue, so the caller must
    // drop its own entry without releasing it. The status is a negative errno, as usbfs reports it
    // inside the URB, while the ioctl's own error is positive.
    void complete(Urb urb, int status, int actual) {
        urb.fields().status = status;
        urb.fields().actual_length = actual;
        completed.push_back(urb);
    }

    // Everything in flight fails as the kernel fails it on disconnect.
    void failEverythingLocked(int status = -ENODEV) {
        for (auto* queue : {&pendingIn, &pendingOut}) {
            while (!queue->empty()) {
                complete(queue->front(), status, 0);
                queue->pop_front();
            }
        }
    }

    // Answers waiting reads from the instrument's pending reply.
    void serviceReadsLocked() {
        // Runs on a submit or a reap; no timer drives it. One reply answers one read, in the order
        // the reads were submitted.
        while (plugged && !pendingIn.empty() && bench->instrument(id).replyPending()) {
            if (replyDelayMs != 0 && Clock::now() < replyReadyAt) {
                return;
            }
            // Only a copy is taken here. The entry stays at the front until the bench has given an
            // outcome, so a timed-out read keeps its place in the queue.
            Urb urb = pendingIn.front();
            const auto capacity = static_cast<std::uint32_t>(urb.fields().buffer_length);
            // Cleared for each reply, so padded bytes after the real data are zeros. The size is a
            // multiple of 64, so rounding up to whole packets stays inside the array.
            std::array<std::uint8_t, 4096> reply{};
            const TransferOutcome outcome = bench->read(readPipe, reply.data(), reply.size(), 0);
            if (outcome.error == TransferErrorKind::TimedOut) {
                return; // the instrument dropped the reply: the read stays pending
            }
            pendingIn.pop_front();
            std::uint32_t sent = outcome.bytesDone;
            if (outcome.ok() && placement.padReplies) {
                // Rounds up to whole 64-byte packets, at least one: 70 bytes give 133 / 64 = 2
                // packets, so 128 are sent; 64 stay 64, and an empty reply becomes 64.
                sent = std::max<std::uint32_t>((sent + 63) / 64 * 64, 64);
            }
            if (outcome.ok() && sent > capacity) {
                // More than the host asked for: the kernel keeps what fits and reports babble.
                std::copy_n(reply.begin(), capacity, urb.buffer->data);
                complete(urb, -EOVERFLOW, static_cast<int>(capacity));
            } else if (outcome.ok()) {
                std::copy_n(reply.begin(), sent, urb.buffer->data);
                complete(urb, 0, static_cast<int>(sent));
            } else if (outcome.error == TransferErrorKind::InvalidHandle) {
                complete(urb, -ENODEV, 0);
                // The bench no longer knows the pipe, so the device counts as gone. This read is
                // completed first and the others after it, which keeps the order in which they
                // were submitted.
                plugged = false;
                failEverythingLocked();
            } else {
                complete(urb, -EPIPE, 0); // a stall, the nearest a device gets to "other error"
            }
        }
    }

    // Takes over the URB's references. A write runs to its outcome here, while a read is only
    // queued. The caller has already checked that the endpoint is 0x01 or 0x81, so the else branch
    // means IN.
    void submitLocked(Urb urb) {
        usbdevfs_urb& fields = urb.fields();
        if (fields.endpoint == 0x01) {
            ++outCount;
            const auto length = static_cast<std::uint32_t>(fields.buffer_length);
            const TransferOutcome outcome = bench->write(writePipe, urb.buffer->data, length, 0);
            if (outcome.ok()) {
                complete(urb, 0, static_cast<int>(outcome.bytesDone));
                // The delay counts from the latest successful write: with 50 ms set, a read
                // submitted 20 ms after the write is answered no sooner than 30 ms later.
                replyReadyAt = Clock::now() + std::chrono::milliseconds(replyDelayMs);
            } else if (outcome.error == TransferErrorKind::TimedOut) {
                // Nothing retries this write. It stays in flight until the host discards it or an
                // unplug fails it, which leaves the timeout to the host's side.
                pendingOut.push_back(urb);
            } else if (outcome.error == TransferErrorKind::InvalidHandle) {
                complete(urb, -ENODEV, 0);
                plugged = false;
                failEverythingLocked();
            } else {
                complete(urb, -EPIPE, 0);
            }
        } else {
            ++inCount;
            pendingIn.push_back(urb); // answered by serviceReadsLocked, after the submit hook
        }
    }

    // Moves the URB to the completed queue with -ENOENT, the status the kernel gives a cancelled
    // URB, so the host still has to reap it. Returns false if the URB is not in flight, for
    // instance because it has already completed.
    bool discardLocked(gulong clientAddress) {
        for (auto* queue : {&pendingIn, &pendingOut}) {
            const auto it = std::find_if(queue->begin(), queue->end(), [&](const Urb& urb) {
                return urb.clientAddress == clientAddress;
            });
            if (it != queue->end()) {
                ++discards;
                // The entry is copied into the completed queue before the erase, since erasing
                // makes the iterator invalid.
                complete(*it, -ENOENT, 0);
                queue->erase(it);
                return true;
            }
        }
        return false;
    }
};

namespace {

// Ends the client's waiting ioctl. The error is a positive errno that goes with a result of -1,
// and is 0 on success.
void finish(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

void clientConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer userData) {
    auto& device = *static_cast<UsbDevice*>(userData);
    std::lock_guard lock(device.mutex);
    ++device.opens;
}

// Answers one ioctl on a device node in place of the kernel. Each path calls finish once and
// returns TRUE, which tells umockdev that the request was handled.
gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
    auto& device = *static_cast<UsbDevice*>(userData);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;

    // Answered before the lock and the counter, so this query does not show in ioctlsSeen and
    // succeeds even on an unplugged device.
    if (request == USBDEVFS_GET_CAPABILITIES) {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(argument, 0, sizeof(guint32), &error);
        if (caps == nullptr) {
            g_clear_error(&error);
            finish(client, -1, EFAULT);
            return TRUE;
        }
        *reinterpret_cast<guint32*>(caps->data) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        g_object_unref(caps);
        finish(client, 0, 0);
        return TRUE;
    }

    std::unique_lock lock(device.mutex);
    ++device.ioctls;
    switch (request) {
    case USBDEVFS_GETDRIVER: {
        if (!device.plugged || !device.driverBound) {
            // ENODATA is the kernel's answer for an interface with no driver, as opposed to ENODEV
            // for a device that is gone.
            finish(client, -1, device.plugged ? ENODATA : ENODEV);
            return TRUE;
        }
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_getdriver), &error);
        if (data == nullptr) {
            g_clear_error(&error);
            finish(client, -1, EFAULT);
            return TRUE;
        }
        auto& query = *reinterpret_cast<usbdevfs_getdriver*>(data->data);
        std::snprintf(query.driver, sizeof query.driver, "%s", "korvel-test");
        g_object_unref(data);
        finish(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_IOCTL: {
        // Only the driver's disconnect and reconnect pass through to a "driver".
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_ioctl), &error);
        if (data == nullptr) {
            g_clear_error(&error);
            finish(client, -1, EFAULT);
            return TRUE;
        }
        const int code = reinterpret_cast<usbdevfs_ioctl*>(data->data)->ioctl_code;
        g_object_unref(data);
        if (!device.plugged) {
            finish(client, -1, ENODEV);
        } else if (code == static_cast<int>(USBDEVFS_DISCONNECT) && device.driverBound) {
            device.driverBound = false;
            finish(client, 0, 0);
        } else if (code == static_cast<int>(USBDEVFS_CONNECT) && !device.claimed) {
            device.driverBound = true;
            finish(client, 0, 0);
        } else {
            // Disconnecting with no driver bound gives ENODATA. Reconnecting while the host holds
            // the interface gives EBUSY, as does any other code.
            finish(client, -1, code == static_cast<int>(USBDEVFS_DISCONNECT) ? ENODATA : EBUSY);
        }
        return TRUE;
    }
    // Succeeds only once the kernel driver has been detached, otherwise EBUSY. Claiming again
    // while already claimed succeeds too.
    case USBDEVFS_CLAIMINTERFACE:
        if (device.plugged && !device.driverBound) {
            device.claimed = true;
        }
        finish(client, device.plugged && device.claimed ? 0 : -1,
               !device.plugged ? ENODEV : (device.claimed ? 0 : EBUSY));
        return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
        // The claim is dropped even if the device is gone and the call itself returns ENODEV.
        device.claimed = false;
        finish(client, device.plugged ? 0 : -1, device.plugged ? 0 : ENODEV);
        return TRUE;
    // These requests change no state here; they succeed for as long as the device is plugged.
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
        finish(client, device.plugged ? 0 : -1, device.plugged ? 0 : ENODEV);
        return TRUE;
    // Resolves the URB and its buffer, queues or runs the transfer, answers the client, calls the
    // test's hook, and only then serves waiting reads.
    case USBDEVFS_SUBMITURB: {
        if (!device.plugged) {
            ++device.refusedSubmits;
            finish(client, -1, ENODEV);
            return TRUE;
        }
        Urb urb;
        urb.urb = umockdev_ioctl_data_resolve(argument, 0, sizeof(usbdevfs_urb), &error);
        if (urb.urb != nullptr) {
            urb.clientAddress = urb.urb->client_addr;
            const usbdevfs_urb& fields = urb.fields();
            const bool ours = (fields.type == USBDEVFS_URB_TYPE_BULK ||
                               fields.type == USBDEVFS_URB_TYPE_INTERRUPT) &&
                              (fields.endpoint == 0x01 || fields.endpoint == 0x81);
            if (!ours) {
                // The device takes no ownership of a refused URB, so its reference is dropped
                // here.
                UsbDevice::release(urb);
                finish(client, -1, EINVAL);
                return TRUE;
            }
            urb.buffer =
                umockdev_ioctl_data_resolve(urb.urb, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                            static_cast<gsize>(fields.buffer_length), &error);
        }
        // Covers both failures: an unresolved URB leaves the buffer null as well.
        if (urb.buffer == nullptr) {
            g_clear_error(&error);
            UsbDevice::release(urb);
            finish(client, -1, EFAULT);
            return TRUE;
        }
        const UrbDirection direction =
            urb.fields().endpoint == 0x01 ? UrbDirection::Out : UrbDirection::In;
        device.submitLocked(urb);
        // The count is taken under the lock and includes this transfer, so the hook sees 1 for the
        // first write and, separately, 1 for the first read.
        const std::size_t count = direction == UrbDirection::Out ? device.outCount : device.inCount;
        const auto hook = device.hook;
        // The hook may call back into the testbed, for example to unplug this device, and that
        // locks the same mutex, which is not recursive. Keeping it locked here would deadlock.
        lock.unlock();
        finish(client, 0, 0);
        // The hook sees the transfer in flight: an unplug there hits a read still waiting.
        if (hook != nullptr && *hook) {
            (*hook)(device.id, direction, count);
        }
        lock.lock();
        // If the hook unplugged the device, plugged is now false and this does nothing.
        device.serviceReadsLocked();
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        // A delayed reply becomes due without any event, so each reap looks again. Without this
        // call a read submitted before the delay ran out would stay pending until the next submit.
        device.serviceReadsLocked();
        if (device.completed.empty()) {
            // After a disconnect the failed URBs are reaped first, then the device is gone.
            const bool drained = device.pendingIn.empty() && device.pendingOut.empty();
            // EAGAIN means nothing to reap yet. Between the start of an unplug and the failing of
            // its transfers, the queues still hold URBs, so the host keeps polling instead of
            // losing them to ENODEV.
            finish(client, -1, device.plugged || !drained ? EAGAIN : ENODEV);
            return TRUE;
        }
        // The argument points at the caller's URB pointer, which is set to the reaped URB.
        UMockdevIoctlData* slot =
            umockdev_ioctl_data_resolve(argument, 0, sizeof(gpointer), &error);
        if (slot == nullptr) {
            g_clear_error(&error);
            finish(client, -1, EFAULT);
            return TRUE;
        }
        // The entry leaves the queue only after the slot has been resolved, so a bad pointer from
        // the caller does not lose a completed URB. Its references are then held locally until the
        // answer has gone out.
        Urb urb = device.completed.front();
        device.completed.pop_front();
        umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
        finish(client, 0, 0);
        g_object_unref(slot);
        UsbDevice::release(urb);
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        // The argument is itself the address of the client's URB, so it is read as a number and
        // compared, not followed.
        const gulong address = *reinterpret_cast<gulong*>(argument->data);
        const bool found = device.discardLocked(address);
        finish(client, found ? 0 : -1, found ? 0 : EINVAL);
        return TRUE;
    }
    default:
        finish(client, -1, ENOTTY);
        return TRUE;
    }
}

} // namespace

bool UsbTestbed::available() {
    // The testbed sets its own variables only once it exists; the preload is there before.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr;
}

namespace {

// One umockdev testbed for the process. The driver library keeps one libusb context for its
// life, and that context learns of devices only through the uevents of the testbed it started
// in, as it would from the kernel; so testbeds come and go as sets of devices on this one.
UMockdevTestbed* processTestbed() {
    // Created on first use and kept until the process ends. Each UsbTestbed object borrows it and
    // must take its own devices and hubs away again.
    static UMockdevTestbed* const testbed = umockdev_testbed_new();
    return testbed;
}

} // namespace

UsbTestbed::UsbTestbed()
    : testbed_(processTestbed()), bench_(std::make_unique<Sim::Bench>()),
      hook_(std::make_shared<SubmitHook>()) {
    // Faults that time out inside the bench must not wait: the real waiting is libusb's.
    bench_->clock().setVirtual(true);
}

UsbTestbed::~UsbTestbed() {
    for (std::size_t id = 0; id < devices_.size(); ++id) {
        if (devices_[id] != nullptr) {
            unplug(id);
        }
    }
    // Hubs after the devices behind them, root hubs last.
    for (auto it = hubs_.rbegin(); it != hubs_.rend(); ++it) {
        removeFromSysfs("/sys/devices/usb" + std::to_string(it->first) + "/" +
                        std::to_string(it->first) + "-" + std::to_string(it->second));
    }
    for (const std::uint8_t bus : rootHubs_) {
        removeFromSysfs("/sys/devices/usb" + std::to_string(bus));
    }
    // Retired devices still have a handler attached, so both lists are covered. Detaching comes
    // before the clear below because the signal handlers hold plain pointers to the UsbDevice
    // objects.
    for (const auto* list : {&devices_, &retired_}) {
        for (const auto& device : *list) {
            if (device != nullptr && device->handler != nullptr) {
                umockdev_testbed_detach_ioctl(testbed_, device->devnode.c_str(), nullptr);
            }
        }
    }
    devices_.clear();
    retired_.clear();
}

void UsbTestbed::removeFromSysfs(const std::string& syspath) {
    // The event goes out while the device's attributes can still be read, as the kernel's does.
    umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath.c_str());
}

// Throws for an id beyond the list and for an empty slot. An unplugged device keeps its slot, so
// its counters can still be read.
UsbDevice& UsbTestbed::device(std::size_t id) const {
    if (id >= devices_.size() || devices_[id] == nullptr) {
        throw std::out_of_range("no such USB test device");
    }
    return *devices_[id];
}

namespace {

// A device in umockdev's record format: sysfs path, device node, udev properties, and the
// attributes with the newline the kernel ends them with.
struct DeviceRecord {
    std::string text;

    DeviceRecord(const std::string& syspath, const std::string& node) {
        text = "P: " + syspath + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
               "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
    }
    DeviceRecord& property(const std::string& name, const std::string& value) {
        text += "E: " + name + "=" + value + "\n";
        return *this;
    }
    DeviceRecord& attribute(const std::string& name, const std::string& value) {
        // Writes a backslash and an "n" as the value's escaped newline, then a real newline to end
        // the record line.
        text += "A: " + name + "=" + value + "\\n\n";
        return *this;
    }
    DeviceRecord& binary(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        text += "H: " + name + "=";
        for (const std::uint8_t byte : bytes) {
            // Two hex digits and the terminator.
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", byte);
            text += hex;
        }
        text += "\n";
        return *this;
    }
};

// Adds the device and announces it, as the kernel does when a device arrives.
void addRecord(UMockdevTestbed* testbed, const std::string& syspath, const DeviceRecord& record) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.text.c_str(), &error)) {
        const std::string message = error != nullptr ? error->message : "add_from_string failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    umockdev_testbed_uevent(testbed, syspath.c_str(), "add");
}

std::string nodeName(std::uint8_t bus, std::uint8_t devnum) {
    return "bus/usb/" + threeDigits(bus) + "/" + threeDigits(devnum);
}

} // namespace

// Creates the bus's root hub once; later calls for the same bus do nothing. Root hubs take device
// number 1 on their bus.
void UsbTestbed::addRootHub(std::uint8_t bus) {
    if (std::find(rootHubs_.begin(), rootHubs_.end(), bus) != rootHubs_.end()) {
        return;
    }
    rootHubs_.push_back(bus);
    const std::string syspath = "/sys/devices/usb" + std::to_string(bus);
    // The record format wants the path without "/sys", so the first four characters are cut:
    // "/sys/devices/usb1" becomes "/devices/usb1".
    DeviceRecord record(syspath.substr(4), nodeName(bus, 1));
    record.property("BUSNUM", threeDigits(bus))
        .property("DEVNUM", "001")
        .attribute("busnum", std::to_string(bus))
        .attribute("devnum", "1")
        .attribute("idVendor", "1d6b")
        .attribute("idProduct", "0002")
        .attribute("speed", "480")
        .attribute("bConfigurationValue", "1")
        .attribute("bNumConfigurations", "1")
        .binary("descriptors", rootHubDescriptors());
    addRecord(testbed_, syspath, record);
}

// Creates the hub at this bus and port once, after its root hub, since its sysfs path lies below
// it. Port 2 on bus 1 gives "/sys/devices/usb1/1-2".
void UsbTestbed::addHub(std::uint8_t bus, std::uint8_t port) {
    addRootHub(bus);
    if (std::find(hubs_.begin(), hubs_.end(), std::pair{bus, port}) != hubs_.end()) {
        return;
    }
    hubs_.emplace_back(bus, port);
    const std::uint8_t devnum = nextDevnum_++;
    const std::string name = std::to_string(bus) + "-" + std::to_string(port);
    const std::string syspath = "/sys/devices/usb" + std::to_string(bus) + "/" + name;
    DeviceRecord record(syspath.substr(4), nodeName(bus, devnum));
    // A full-speed hub: the root hub's descriptors with another vendor serve well enough.
    auto descriptors = rootHubDescriptors();
    // Low byte first. These two bytes and the idVendor attribute below must name the same vendor.
    descriptors[8] = 0x24; // vendor 0x0424
    descriptors[9] = 0x04;
    record.property("BUSNUM", threeDigits(bus))
        .property("DEVNUM", threeDigits(devnum))
        .attribute("busnum", std::to_string(bus))
        .attribute("devnum", std::to_string(devnum))
        .attribute("idVendor", "0424")
        .attribute("idProduct", "0002")
        .attribute("speed", "12")
        .attribute("bConfigurationValue", "1")
        .attribute("bNumConfigurations", "1")
        .binary("descriptors", descriptors);
    addRecord(testbed_, syspath, record);
}

// Creates any hub above the device, fills in its node and sysfs paths, attaches the ioctl handler
// and announces it. The device must already be in devices_, because kernelName looks it up by id.
void UsbTestbed::addToSysfs(UsbDevice& device) {
    const std::uint8_t hub = device.placement.hubPort;
    if (hub != 0) {
        addHub(device.placement.bus, hub);
    } else {
        addRootHub(device.placement.bus);
    }
    const FamilyProfile& profile = profileOf(device.family);
    char product[8];
    std::snprintf(product, sizeof product, "%04x", profile.productId);
    const std::uint8_t bus = device.placement.bus;
    const std::string node = nodeName(bus, device.devnum);
    device.devnode = "/dev/" + node;
    // For bus 1, hub port 2 and port 3 this gives "/sys/devices/usb1/1-2/1-2.3"; without a hub,
    // "/sys/devices/usb1/1-3".
    device.syspath = "/sys/devices/usb" + std::to_string(bus) + "/" +
                     (hub != 0 ? std::to_string(bus) + "-" + std::to_string(hub) + "/" : "") +
                     kernelName(device.id);
    // Decides both the serial string index in the descriptors and the "serial" attribute, so that
    // the two agree.
    const bool hasSerial = !device.serial.empty();

    DeviceRecord record(device.syspath.substr(4), node);
    record.property("BUSNUM", threeDigits(bus))
        .property("DEVNUM", threeDigits(device.devnum))
        .attribute("busnum", std::to_string(bus))
        .attribute("devnum", std::to_string(device.devnum))
        .attribute("idVendor", "04d8")
        .attribute("idProduct", product)
        .attribute("speed", "12")
        .attribute("bConfigurationValue", "1")
        .attribute("bNumConfigurations", "1")
        .attribute("manufacturer", "KORVEL-SIM")
        .attribute("product", std::string(profile.name))
        .binary("descriptors",
                instrumentDescriptors(profile.productId, device.placement.endpoints, hasSerial));
    if (hasSerial) {
        record.attribute("serial", device.serial);
    }
    // The node answers before the device is announced, so that a host may open it at once.
    device.handler = umockdev_ioctl_base_new();
    g_signal_connect(device.handler, "handle-ioctl", G_CALLBACK(handleIoctl), &device);
    g_signal_connect(device.handler, "client-connected", G_CALLBACK(clientConnected), &device);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, device.devnode.c_str(), device.handler, &error)) {
        const std::string message = error != nullptr ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    addRecord(testbed_, device.syspath, record);
}

// Returns the bench's id for the new instrument, which is also its index in devices_. Port 0 asks
// for a free port, and the serial "-" asks for a device that reports none.
std::size_t UsbTestbed::plug(FamilyType family, Placement placement) {
    if (placement.port == 0) {
        std::uint8_t port = 1;
        for (const auto& other : devices_) {
            if (other != nullptr && other->placement.bus == placement.bus &&
                other->placement.hubPort == placement.hubPort) {
                // One above the highest port in use on the same bus and hub: ports 1 and 4 give 5,
                // and gaps are not filled. Unplugged devices count as well, so a replug finds its
                // old port free.
                port = std::max<std::uint8_t>(port, other->placement.port + 1);
            }
        }
        placement.port = port;
    }
    const std::size_t id = bench_->attach(family, placement.serial == "-" ? "" : placement.serial);
    auto device = std::make_shared<UsbDevice>();
    device->id = id;
    device->family = family;
    device->placement = placement;
    // Read back from the instrument, so that USB reports the serial the bench actually uses.
    device->serial = placement.serial == "-" ? "" : bench_->instrument(id).serial();
    device->devnum = nextDevnum_++;
    device->bench = bench_.get();
    device->hook = hook_;
    if (devices_.size() <= id) {
        // Slots skipped by the resize stay null, which is why loops over devices_ check for null.
        devices_.resize(id + 1);
    }
    devices_[id] = device;
    // The bench's own pipes carry the frames between the USB endpoints and the instrument.
    const std::string pipe = bench_->instrument(id).devicePath() + PIPE_SUFFIX;
    device->writePipe = bench_->openPipe(pipe, PipeAccess::Write);
    device->readPipe = bench_->openPipe(pipe, PipeAccess::Read);
    device->plugged = true;
    device->driverBound = placement.kernelDriver;
    // Comes last: once the handler is attached and the event is out, a host may open the node, so
    // pipes, flags and list entry must be in place.
    addToSysfs(*device);
    return id;
}

// Does nothing if the device is already unplugged. The given status, a negative errno, goes into
// each transfer still in flight.
void UsbTestbed::unplug(std::size_t id, int pendingStatus) {
    UsbDevice& gone = device(id);
    {
        std::lock_guard lock(gone.mutex);
        if (!gone.plugged) {
            return;
        }
        gone.plugged = false; // new transfers fail from here on
    }
    // Done without the device's lock, so the ioctl handler can go on answering meanwhile: submits
    // get ENODEV, and waiting transfers stay pending until the last step.
    bench_->unplug(id);
    removeFromSysfs(gone.syspath);
    // Transfers in flight fail only once the device has left sysfs, as after a real unplug.
    std::lock_guard lock(gone.mutex);
    gone.failEverythingLocked(pendingStatus);
}

// Brings the same instrument back under the same id, port and serial, but with a new device number
// and so a new node. If it is still plugged, it is unplugged first. The counters and the claim
// start afresh, while the reply delay and the hook carry over.
void UsbTestbed::replug(std::size_t id) {
    UsbDevice& old = device(id);
    unplug(id);
    bench_->replug(id);
    auto device = std::make_shared<UsbDevice>();
    device->id = id;
    device->family = old.family;
    device->placement = old.placement;
    device->serial = old.serial;
    device->devnum = nextDevnum_++;
    device->bench = bench_.get();
    device->hook = hook_;
    device->replyDelayMs = old.replyDelayMs;
    device->driverBound = old.placement.kernelDriver;
    // The pipes are opened again after the bench's replug, since the earlier handles belong to the
    // connection that was cut.
    const std::string pipe = bench_->instrument(id).devicePath() + PIPE_SUFFIX;
    device->writePipe = bench_->openPipe(pipe, PipeAccess::Write);
    device->readPipe = bench_->openPipe(pipe, PipeAccess::Read);
    device->plugged = true;
    // The old node keeps answering ENODEV to whoever still holds it.
    retired_.push_back(devices_[id]);
    devices_[id] = device;
    addToSysfs(*device);
}

// A nonzero delay counts from the next successful write. Setting zero lifts the wait, but a
// pending read is still answered only at the next submit or reap.
void UsbTestbed::setReplyDelayMs(std::size_t id, std::uint32_t milliseconds) {
    UsbDevice& target = device(id);
    std::lock_guard lock(target.mutex);
    target.replyDelayMs = milliseconds;
}

void UsbTestbed::setSubmitHook(SubmitHook hook) {
    // Only before transfers start: the ioctl thread reads it without a lock.
    *hook_ = std::move(hook);
}

std::size_t UsbTestbed::writesSeen(std::size_t id) const {
    const UsbDevice& target = device(id);
    std::lock_guard lock(target.mutex);
    return target.outCount;
}

bool UsbTestbed::driverBound(std::size_t id) const {
    const UsbDevice& target = device(id);
    std::lock_guard lock(target.mutex);
    return target.driverBound;
}

// Counts only submits turned away because the device was unplugged, not those refused for a wrong
// endpoint or a bad pointer.
std::size_t UsbTestbed::refusedSubmits(std::size_t id) const {
    const UsbDevice& target = device(id);
    std::lock_guard lock(target.mutex);
    return target.refusedSubmits;
}

// Includes requests that failed, but not the capabilities query.
std::size_t UsbTestbed::ioctlsSeen(std::size_t id) const {
    const UsbDevice& target = device(id);
    std::lock_guard lock(target.mutex);
    return target.ioctls;
}

// Counts connections of clients to the device's current node; a replug starts again at zero.
std::size_t UsbTestbed::opensSeen(std::size_t id) const {
    const UsbDevice& target = device(id);
    std::lock_guard lock(target.mutex);
    return target.opens;
}

bool UsbTestbed::interfaceClaimed(std::size_t id) const {
    const UsbDevice& target = device(id);
    std::lock_guard lock(target.mutex);
    return target.claimed;
}

// Counts only discards that found their URB in flight.
std::size_t UsbTestbed::discardsSeen(std::size_t id) const {
    const UsbDevice& target = device(id);
    std::lock_guard lock(target.mutex);
    return target.discards;
}

// The kernel's name for the port path: bus 1, port 3 gives "1-3", and behind a hub on port 2 it is
// "1-2.3".
std::string UsbTestbed::kernelName(std::size_t id) const {
    const UsbDevice& target = device(id);
    const Placement& at = target.placement;
    return std::to_string(at.bus) + "-" +
           (at.hubPort != 0 ? std::to_string(at.hubPort) + "." : "") + std::to_string(at.port);
}

} // namespace Korvel::UsbTest
