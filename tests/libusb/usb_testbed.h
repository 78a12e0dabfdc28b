// A umockdev testbed of USB instruments answered by the simulated instrument.
//
// Each plugged instrument is a sysfs device of vendor 0x04D8 with one configuration, interface 0
// and endpoints 0x01 OUT / 0x81 IN of 64-byte packets, and a device node whose USBDEVFS ioctls
// (submit, reap, discard) this fixture answers from a Sim::Bench instrument, so that libusb and
// the library above it talk to the same model the other tests use. Only works in a process
// started by umockdev-wrapper, which preloads the ioctl emulation. Testbeds are sets of devices
// on one umockdev testbed for the whole process, announced by uevents as the kernel announces
// them: the driver library's libusb context lives as long as the process.
#pragma once

#include "protocol/family_profile.h"
#include "sim/bench.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace Korvel::UsbTest {

enum class EndpointType : std::uint8_t { Bulk, Interrupt };

struct Placement {
    std::uint8_t bus = 1;
    std::uint8_t port = 0; // 0: the next free port of the bus (or of the hub)
    std::string serial;    // empty: the bench's serial; "-" for a device without one
    EndpointType endpoints = EndpointType::Bulk;
    bool kernelDriver = false; // a kernel driver is bound to interface 0 when plugged
    std::uint8_t hubPort = 0;  // non-zero: behind a hub on this root port of the bus
    bool padReplies = false;   // replies go out as whole 64-byte packets, zero-filled
};

// What the device sees of one transfer, for hooks and logs.
enum class UrbDirection : std::uint8_t { Out, In };

struct UsbDevice;

class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    static bool available(); // true inside umockdev-wrapper

    // Attaches an instrument of the family to the bench and plugs it into the testbed.
    // Returns the bench's instrument id.
    std::size_t plug(FamilyType family, Placement placement = {});
    // Removes the device: transfers in flight then fail with pendingStatus (-ENODEV, or an
    // I/O error such as -EPROTO when the device vanished mid-transfer), later ones with ENODEV.
    void unplug(std::size_t id, int pendingStatus = -ENODEV);
    // Plugs it in again at the same port as a new device (new device number).
    void replug(std::size_t id);

    // A reply is held back this long after it became ready (0: answered at once).
    void setReplyDelayMs(std::size_t id, std::uint32_t milliseconds);
    // Called in the ioctl thread for each submitted transfer, with the count of transfers of
    // that direction so far (1 for the first); may call unplug().
    using SubmitHook = std::function<void(std::size_t id, UrbDirection, std::size_t count)>;
    void setSubmitHook(SubmitHook hook);

    // Requests that reached the device's endpoint 0x01.
    std::size_t writesSeen(std::size_t id) const;
    bool driverBound(std::size_t id) const;
    // Transfers submitted after the unplug (refused with ENODEV).
    std::size_t refusedSubmits(std::size_t id) const;
    // ioctls the device node received, refused ones included (capabilities aside).
    std::size_t ioctlsSeen(std::size_t id) const;
    // Times the device node was opened: one per device handle.
    std::size_t opensSeen(std::size_t id) const;
    bool interfaceClaimed(std::size_t id) const;
    // URBs the host discarded (time-outs cancelled by libusb).
    std::size_t discardsSeen(std::size_t id) const;

    Sim::Bench& bench() { return *bench_; }
    Sim::Instrument& instrument(std::size_t id) { return bench_->instrument(id); }
    std::string kernelName(std::size_t id) const;

private:
    void addToSysfs(UsbDevice& device);
    void removeFromSysfs(const std::string& syspath);
    void addRootHub(std::uint8_t bus);
    void addHub(std::uint8_t bus, std::uint8_t port);
    UsbDevice& device(std::size_t id) const;

    UMockdevTestbed* testbed_ = nullptr;
    std::unique_ptr<Sim::Bench> bench_;
    std::vector<std::shared_ptr<UsbDevice>> devices_; // by bench id
    std::vector<std::shared_ptr<UsbDevice>> retired_; // unplugged before a replug
    std::vector<std::uint8_t> rootHubs_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> hubs_; // (bus, root port)
    std::shared_ptr<SubmitHook> hook_;
    std::uint8_t nextDevnum_ = 2;
};

} // namespace Korvel::UsbTest
