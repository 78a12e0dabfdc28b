// The simulated instrument bench: the device layer of the simulation library and of the tests.
//
// A bench holds attached instruments in a stable interface order. Each instrument speaks the
// 64-byte request frames of the real one, keeps its state (bus direction, master and slave
// configuration, monitor levels, emulated EEPROM, captures), logs every frame written to it,
// and fails its next transfers on request. Pauses and time-outs run on a clock that tests
// switch to virtual time, so nothing in a test waits for real.
//
// Transfers, as the instrument answers them:
// - A write is one request. A get request queues exactly its reply for the next read of the
//   reply pipe; any other write (a set request, an unknown request) leaves no reply pending.
//   Every write replaces whatever reply was still pending. Replies are kept per calling thread
//   (a request and its read run on one thread), so analyzers of one family on several threads
//   each get their own.
// - A read with no reply pending times out, as the real pipe would.
// - A failed or timed-out read discards the pending reply, so the next request starts clean.
// - I2C master requests go to the module slot (module_slot.h). A read whose address is not
//   answered (no acknowledge) replies with the bytes the slot transferred, normally none, so
//   the host sees a short reply (status 2). A write that is not answered is still written:
//   the request has no reply.
#pragma once

#include "protocol/command_frame.h"
#include "protocol/family_profile.h"
#include "sim/module_slot.h"
#include "transport/device_layer.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Korvel::Sim {

// Platform error numbers the bench reports (the Windows ones, since they are printed).
inline constexpr std::int32_t CODE_INVALID_HANDLE = 6;
inline constexpr std::int32_t CODE_HANDLE_EOF = 38;
inline constexpr std::int32_t CODE_GEN_FAILURE = 31;
inline constexpr std::int32_t CODE_IO_PENDING = 997;
inline constexpr std::int32_t CODE_ACCESS_DENIED = 5;

enum class FaultKind : std::uint8_t {
    WriteTimeout,  // a write reported pending that does not complete in time
    ReadTimeout,   // a read reported pending that does not complete in time
    ShortReply,    // the next read brings only shortLength bytes of the reply
    EndOfFile,     // the platform reports end of file
    InvalidHandle, // the instrument is unplugged: it leaves the interface list
    OtherError,    // any other platform error
    PipeOpenFails, // the next pipe open is refused
};

// Failed inside the call, or reported pending and failed after a wait. Time-outs are pending
// by nature and ignore it; a short reply succeeds and ignores it too.
enum class FaultTiming : std::uint8_t { AtOnce, AtCompletion };

// Which transfer EndOfFile, InvalidHandle and OtherError hit. The other kinds know their own:
// WriteTimeout writes, ReadTimeout and ShortReply reads, PipeOpenFails opens.
enum class FaultTarget : std::uint8_t { Write, Read };

struct Fault {
    FaultKind kind;
    FaultTiming timing = FaultTiming::AtOnce;
    std::uint32_t shortLength = 0; // ShortReply: bytes the reply brings
    // Matching transfers that go by before this fault hits (writes for write faults, reads for
    // read faults, opens for PipeOpenFails). Every matching transfer counts, also one that
    // another fault hit.
    std::uint32_t skip = 0;
    std::int32_t platformCode = 0; // 0 = the kind's usual code (997, 6, 38, 31)
    FaultTarget target = FaultTarget::Write;
};

struct LoggedFrame {
    std::array<std::uint8_t, FRAME_SIZE> bytes;
    std::uint64_t timeMs;
};

// The bench's clock. Real time unless virtual; in virtual time pauses and time-outs advance
// it at once and nothing sleeps.
class VirtualClock {
public:
    VirtualClock();
    void setVirtual(bool on);
    bool isVirtual() const;
    std::uint64_t nowMs() const;               // milliseconds since construction or reset()
    std::vector<std::uint32_t> pauses() const; // every sleepMs() in order
    void clearPauses();
    void reset(); // time back to 0, pauses cleared; the mode stays

    void sleepMs(std::uint32_t milliseconds); // a pause: recorded, then waited for
    void waitMs(std::uint32_t milliseconds);  // a time-out's wait: not a pause

private:
    mutable std::mutex mutex_;
    bool virtual_ = false;
    std::uint64_t virtualNowMs_ = 0;
    std::chrono::steady_clock::time_point realStart_;
    std::vector<std::uint32_t> pauses_;
};

struct MasterConfig {
    std::uint32_t frequencyTimes1000 = 100000; // 100 kHz
    std::uint8_t setting = 0;
    std::uint16_t parameter = 0;
};

struct SlaveConfig {
    std::uint8_t setting = 0;
    std::uint16_t parameter = 0;
};

// The last capture start request, as the instrument understood it.
struct CaptureRequest {
    std::uint8_t source = 0;
    std::uint8_t code = 0; // frame byte 5 of the start
    std::uint32_t byteCount = 0;
};

inline constexpr std::size_t kEepromBankSize = 256;
inline constexpr std::size_t kDefaultFrameLogCapacity = 65536;

class Bench;

// One attached instrument. Thread-safe.
class Instrument {
public:
    Instrument(FamilyType family, std::string serial, std::unique_ptr<ModuleSlot> slot,
               VirtualClock& clock);
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    FamilyType family() const { return family_; }
    std::string serial() const;
    std::string devicePath() const;
    std::string instanceId() const;

    // Every frame written to the instrument, oldest first; the oldest go beyond the capacity.
    std::vector<LoggedFrame> frames() const;
    std::size_t frameCount() const;
    void clearFrames();
    void setFrameLogCapacity(std::size_t frames);

    void injectFault(const Fault& fault);
    void clearFaults();
    std::size_t pendingFaultCount() const;

    // Cancels the transport asked for on this instrument's pipes.
    std::size_t cancelCount() const;
    bool replyPending() const; // for any thread

    // Instrument state, for tests.
    std::uint8_t busDirection() const;
    MasterConfig masterConfig() const;
    SlaveConfig slaveConfig() const;
    std::uint8_t monitorLevel(std::uint8_t source) const;
    std::uint8_t eepromByte(std::uint8_t bank, std::uint8_t offset) const; // bank ignored but SFP
    void setEepromByte(std::uint8_t bank, std::uint8_t offset, std::uint8_t value);
    std::optional<CaptureRequest> lastCapture() const;
    // Sideband signals, as the module holds them (by instrument signal code).
    std::uint8_t signalMode(std::uint8_t code) const;
    std::uint8_t signalState(std::uint8_t code) const;
    // How long a reply takes to come (0 by default). A read whose time limit is shorter times
    // out and the reply is lost.
    void setReplyLatencyMs(std::uint32_t milliseconds);
    // The byte that answers a bus monitor start (1 accepts; anything else refuses).
    void setBusMonitorStartReply(std::uint8_t reply);
    std::array<std::uint8_t, PING_REPLY_LENGTH> identity() const;

    // The module behind the connectors. Replacing it is for tests; the slot is called with the
    // instrument's lock held.
    void setModuleSlot(std::unique_ptr<ModuleSlot> slot);
    template <typename F> auto withModuleSlot(F&& f) {
        std::lock_guard lock(mutex_);
        return f(*slot_);
    }

private:
    friend class Bench;

    enum class TransferDirection : std::uint8_t { Write, Read, Open };
    // The fault that hits this transfer, if any; counts the transfer for every other fault.
    std::optional<Fault> takeFault(TransferDirection direction);
    void logFrame(const std::uint8_t* bytes);
    void process(const std::uint8_t* frame);
    void processCommand(const std::uint8_t* frame);
    void processMaster(const std::uint8_t* frame);
    void processCapture(const std::uint8_t* frame);
    void fetchBlock(const std::uint8_t* frame);
    const std::vector<std::uint16_t>& renderedTrace(std::uint8_t source, std::uint8_t code,
                                                    std::size_t samples);
    void reply(const std::uint8_t* bytes, std::size_t n);
    std::uint8_t* eepromBank(std::uint8_t bank);

    const FamilyType family_;
    VirtualClock& clock_;
    mutable std::mutex mutex_;
    std::string serial_;
    std::string devicePath_;
    std::string instanceId_;

    // Plug state: pipes opened under an earlier generation are invalid.
    bool pluggedAs(std::uint64_t generation) const { return plugged_ && generation_ == generation; }
    bool plugged_ = true;
    std::uint64_t generation_ = 0;

    std::deque<LoggedFrame> frames_;
    std::size_t frameCapacity_ = kDefaultFrameLogCapacity;
    std::vector<Fault> faults_;
    std::size_t cancels_ = 0;

    // The reply queued for the next read, one per calling thread: a request and its read
    // run on one thread, so analyzers on other threads that share the instrument do not take
    // each other's replies.
    struct PendingReply {
        std::thread::id caller;
        std::array<std::uint8_t, 256> bytes{};
        std::size_t length = 0;
    };
    PendingReply* pendingReply();
    void dropReply();
    std::vector<PendingReply> replies_;

    std::unique_ptr<ModuleSlot> slot_;
    std::uint64_t slotTimeMs_ = ~std::uint64_t{0}; // the time the slot last heard of
    std::uint8_t busDirection_ = 0;
    MasterConfig master_;
    SlaveConfig slave_;
    std::array<std::uint8_t, 3> levels_{10, 10, 10};
    std::map<std::uint8_t, std::array<std::uint8_t, kEepromBankSize>> eeprom_;
    std::optional<CaptureRequest> capture_;
    std::uint8_t busMonitorStartReply_ = 1;
    std::uint32_t replyLatencyMs_ = 0;
    std::map<std::uint16_t, std::vector<std::uint16_t>> traces_; // (source << 8 | code)
};

// Builds the module that sits in a newly attached instrument.
using SlotFactory = std::function<std::unique_ptr<ModuleSlot>(FamilyType)>;
// The virtual module when it is built into the model, else the simple memory.
SlotFactory defaultSlotFactory();

// The bench. Thread-safe; every instrument it ever held lives as long as the bench.
class Bench final : public DeviceLayer {
public:
    Bench(); // empty bench, real time
    ~Bench() override;
    static std::unique_ptr<Bench> withDefaultInstruments(); // one per family, index 0..4

    // Returns the instrument's id; it goes to the end of the interface order. Serials are
    // 0001, 0002, ... in attach order unless given. Several may carry one serial: each still
    // has a device path of its own.
    std::size_t attach(FamilyType family, std::string serial = {});
    void unplug(std::size_t id); // leaves the list; its open pipes fail with invalid handle
    void replug(std::size_t id); // back in the list (at the end), as a new device
    bool isPlugged(std::size_t id) const;
    void removeAll();      // no instruments; ids and serials start again
    void resetToDefault(); // one per family at index 0..4; the clock keeps its mode

    Instrument& instrument(std::size_t id);
    std::size_t instrumentCount() const;
    void setDevicePath(std::size_t id, std::string path);
    // Makes the next listInterfaces calls fail (queries counts them down).
    void failInterfaceQueries(std::uint32_t queries);
    std::size_t openPipeCount() const;

    // The module of instruments attached from now on (default: the virtual module when it is
    // built, else the simple memory).
    void setSlotFactory(SlotFactory factory);

    VirtualClock& clock() { return clock_; }

    // DeviceLayer
    bool listInterfaces(std::vector<InterfaceInfo>& interfaces) override;
    PipeHandle openPipe(const std::string& pipeName, PipeAccess access) override;
    TransferOutcome write(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                          std::uint32_t timeoutMs) override;
    TransferOutcome read(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t capacity,
                         std::uint32_t timeoutMs) override;
    void cancel(PipeHandle pipe) override;
    bool close(PipeHandle pipe) override;
    void sleepMs(std::uint32_t milliseconds) override;

private:
    struct Pipe {
        std::shared_ptr<Instrument> instrument;
        PipeAccess access;
        std::uint64_t generation;
    };
    std::shared_ptr<Instrument> pipeInstrument(PipeHandle pipe, PipeAccess access,
                                               TransferOutcome& refusal, std::uint64_t& generation);
    void unplugLocked(Instrument& instrument);
    void unplugInstrument(const Instrument& instrument); // an invalid-handle fault

    VirtualClock clock_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Instrument>> instruments_; // by id
    // Removed instruments stay alive, so that references handed out remain valid.
    std::vector<std::shared_ptr<Instrument>> retired_;
    std::vector<std::size_t> order_; // interface order of present ids
    std::unordered_map<PipeHandle, Pipe> pipes_;
    PipeHandle nextPipe_ = 0x100;
    std::uint32_t nextSerial_ = 1;
    std::uint32_t failingQueries_ = 0;
    SlotFactory slotFactory_;
};

// The device path and instance identifier of an instrument, shaped like the real ones.
std::string devicePathFor(FamilyType family, const std::string& serial);
std::string instanceIdFor(FamilyType family, const std::string& serial);

} // namespace Korvel::Sim
