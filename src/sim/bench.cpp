/*
 * Simulates USB analyzer instruments and the host-side pipes that talk to them. A write on a pipe
 * hands a frame to an instrument, which logs it, decodes it, passes bus and signal work to its
 * module slot and parks any answer; a later read by the same thread collects that answer. Injected
 * faults are consulted as a pipe is opened and on each transfer that reaches a plugged instrument,
 * and may replace the normal result. Locks nest in one order, bench, then instrument, then clock,
 * and transfers release the instrument before they wait or unplug it. Time can be virtual, so that
 * waits advance a counter instead of blocking.
 */
#include "sim/bench.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace Korvel::Sim {

// ---------------------------------------------------------------------------------------------
// Clock

VirtualClock::VirtualClock() : realStart_(std::chrono::steady_clock::now()) {}

// Leaves both time bases as they are, so now can jump when the mode changes: the virtual counter
// stands still in real mode, while real time keeps running in virtual mode. Call reset() as well
// when a test needs to start from zero.
void VirtualClock::setVirtual(bool on) {
    std::lock_guard lock(mutex_);
    virtual_ = on;
}

bool VirtualClock::isVirtual() const {
    std::lock_guard lock(mutex_);
    return virtual_;
}

std::uint64_t VirtualClock::nowMs() const {
    std::lock_guard lock(mutex_);
    if (virtual_) {
        return virtualNowMs_;
    }
    // Real time is counted from construction or the last reset, so both modes report small values
    // that start at zero.
    const auto elapsed = std::chrono::steady_clock::now() - realStart_;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::vector<std::uint32_t> VirtualClock::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

void VirtualClock::clearPauses() {
    std::lock_guard lock(mutex_);
    pauses_.clear();
}

// Restarts both time bases and forgets the recorded pauses, but keeps the current mode.
void VirtualClock::reset() {
    std::lock_guard lock(mutex_);
    virtualNowMs_ = 0;
    realStart_ = std::chrono::steady_clock::now();
    pauses_.clear();
}

// A pause the host asked for: it is recorded in either mode before the wait, so a test can check
// the requested lengths even when no real time passes. Waits that belong to the simulated
// transfers go straight to waitMs and leave no record.
void VirtualClock::sleepMs(std::uint32_t milliseconds) {
    {
        std::lock_guard lock(mutex_);
        pauses_.push_back(milliseconds);
    }
    // The lock above is released first because waitMs takes the same mutex.
    waitMs(milliseconds);
}

// In virtual mode a wait is one addition: at 100 ms, waitMs(250) makes nowMs() return 350 at once.
// In real mode the thread sleeps after the lock is gone, so other threads can still read the
// clock.
void VirtualClock::waitMs(std::uint32_t milliseconds) {
    {
        std::lock_guard lock(mutex_);
        if (virtual_) {
            virtualNowMs_ += milliseconds;
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---------------------------------------------------------------------------------------------
// Names

namespace {

constexpr const char* kInterfaceClass = "{5354fa28-6d14-4e35-a1f5-75bb54e6030f}";

// Pads to four digits, so 0xAB becomes "00ab" or "00AB". A 16-bit value needs at most four digits
// and the terminator, which fit the buffer.
std::string hex4(std::uint16_t value, bool upper) {
    char text[8];
    std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", static_cast<unsigned>(value));
    return text;
}

} // namespace

// The product number is in lower case here and in upper case in the instance identifier, so code
// that matches one against the other has to allow for case. Bench::openPipe compares the path
// exactly.
std::string devicePathFor(FamilyType family, const std::string& serial) {
    return "\\\\?\\usb#vid_04d8&pid_" + hex4(profileOf(family).productId, false) + "#" + serial +
           "#" + kInterfaceClass;
}

std::string instanceIdFor(FamilyType family, const std::string& serial) {
    return "USB\\VID_04D8&PID_" + hex4(profileOf(family).productId, true) + "\\" + serial;
}

// ---------------------------------------------------------------------------------------------
// Instrument

Instrument::Instrument(FamilyType family, std::string serial, std::unique_ptr<ModuleSlot> slot,
                       VirtualClock& clock)
    : family_(family), clock_(clock), serial_(std::move(serial)),
      devicePath_(devicePathFor(family, serial_)), instanceId_(instanceIdFor(family, serial_)),
      slot_(std::move(slot)) {}

std::string Instrument::serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

std::string Instrument::devicePath() const {
    std::lock_guard lock(mutex_);
    return devicePath_;
}

std::string Instrument::instanceId() const {
    std::lock_guard lock(mutex_);
    return instanceId_;
}

std::vector<LoggedFrame> Instrument::frames() const {
    std::lock_guard lock(mutex_);
    return {frames_.begin(), frames_.end()};
}

std::size_t Instrument::frameCount() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

void Instrument::clearFrames() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

// Shrinking drops the oldest frames first: with 10 logged and a new capacity of 4, the last 4
// stay. A capacity of 0 empties the log and turns logging off.
void Instrument::setFrameLogCapacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    frameCapacity_ = capacity;
    while (frames_.size() > frameCapacity_) {
        frames_.pop_front();
    }
}

void Instrument::injectFault(const Fault& fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void Instrument::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Counts faults still waiting out their skip as well as those ready to fire.
std::size_t Instrument::pendingFaultCount() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
}

std::size_t Instrument::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

// True when a reply waits for any thread, not just for the caller.
bool Instrument::replyPending() const {
    std::lock_guard lock(mutex_);
    return !replies_.empty();
}

std::uint8_t Instrument::busDirection() const {
    std::lock_guard lock(mutex_);
    return busDirection_;
}

MasterConfig Instrument::masterConfig() const {
    std::lock_guard lock(mutex_);
    return master_;
}

SlaveConfig Instrument::slaveConfig() const {
    std::lock_guard lock(mutex_);
    return slave_;
}

// A source outside the table reads as 0, which is also what the level status request answers.
std::uint8_t Instrument::monitorLevel(std::uint8_t source) const {
    std::lock_guard lock(mutex_);
    return source < levels_.size() ? levels_[source] : 0;
}

// Creates the bank on first use and returns its first byte. The caller holds mutex_, as
// setEepromByte and process do, and must not keep the pointer beyond the lock.
std::uint8_t* Instrument::eepromBank(std::uint8_t bank) {
    // Only SFP has banks; the others keep one memory.
    const std::uint8_t key = profileOf(family_).eepromBanks > 0 ? bank : 0;
    auto [it, inserted] = eeprom_.try_emplace(key);
    if (inserted) {
        it->second.fill(0xFF); // an erased EEPROM
    }
    return it->second.data();
}

// Looks the bank up without creating it, so that reading stays const. A bank nobody has touched
// reads 0xFF, the same value eepromBank would fill it with.
std::uint8_t Instrument::eepromByte(std::uint8_t bank, std::uint8_t offset) const {
    std::lock_guard lock(mutex_);
    const std::uint8_t key = profileOf(family_).eepromBanks > 0 ? bank : 0;
    const auto it = eeprom_.find(key);
    return it == eeprom_.end() ? 0xFF : it->second[offset];
}

void Instrument::setEepromByte(std::uint8_t bank, std::uint8_t offset, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    eepromBank(bank)[offset] = value;
}

std::uint8_t Instrument::signalMode(std::uint8_t code) const {
    std::lock_guard lock(mutex_);
    return slot_ ? slot_->signalMode(code) : 0;
}

std::uint8_t Instrument::signalState(std::uint8_t code) const {
    std::lock_guard lock(mutex_);
    return slot_ ? slot_->readSignal(code) : 0;
}

// Empty until a capture has been started; after that it holds the latest request.
std::optional<CaptureRequest> Instrument::lastCapture() const {
    std::lock_guard lock(mutex_);
    return capture_;
}

// Takes no lock, since process calls it with mutex_ already held and it reads just the family.
std::array<std::uint8_t, PING_REPLY_LENGTH> Instrument::identity() const {
    // Bytes 0..15: the model name; 16..19: the firmware version, both NUL-padded text.
    std::array<std::uint8_t, PING_REPLY_LENGTH> id{};
    const std::string model = std::string(profileOf(family_).name) + " Analyzer";
    // A four-letter family name gives 4 + 9 = 13 characters and leaves three NULs. A model name of
    // 16 characters or more fills the field without a terminator, so a reader has to limit itself
    // to 16 bytes.
    std::memcpy(id.data(), model.data(), std::min<std::size_t>(model.size(), 16));
    std::memcpy(id.data() + 16, "2.14", 4);
    return id;
}

// The latency is looked up when a read happens, not when the reply is made, so a change also
// affects a reply that is already waiting. A latency longer than the read's time limit turns that
// read into a time-out.
void Instrument::setReplyLatencyMs(std::uint32_t milliseconds) {
    std::lock_guard lock(mutex_);
    replyLatencyMs_ = milliseconds;
}

void Instrument::setBusMonitorStartReply(std::uint8_t reply) {
    std::lock_guard lock(mutex_);
    busMonitorStartReply_ = reply;
}

// Swaps the module while the instrument keeps its settings, EEPROM contents and last capture.
// Cached traces came from the old module and are dropped, so the next fetch renders the same
// capture from the new one.
void Instrument::setModuleSlot(std::unique_ptr<ModuleSlot> slot) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(slot);
    // The largest value stands for no time reported yet. It differs from any realistic clock
    // reading, so the next request tells the new module the time even if the clock has not moved
    // since the last one.
    slotTimeMs_ = ~std::uint64_t{0};
    traces_.clear();
    if (slot_) {
        // The new module has not seen the earlier configuration request, so it is given the
        // current bus clock here.
        slot_->setBusClockHz(master_.frequencyTimes1000);
    }
}

// Picks the fault for one transfer in the given direction and removes it from the list; the caller
// holds mutex_. Each call counts as one transfer for every matching fault that still has a skip.
// With A (skip 0) and B (skip 2), both for writes, the first write takes A and lowers B to 1, the
// second lowers B to 0 and succeeds, and the third takes B.
std::optional<Fault> Instrument::takeFault(TransferDirection direction) {
    if (faults_.empty()) {
        return std::nullopt;
    }
    const auto matches = [direction](const Fault& f) {
        switch (f.kind) {
        case FaultKind::WriteTimeout:
            return direction == TransferDirection::Write;
        case FaultKind::ReadTimeout:
        case FaultKind::ShortReply:
            return direction == TransferDirection::Read;
        case FaultKind::PipeOpenFails:
            return direction == TransferDirection::Open;
        case FaultKind::EndOfFile:
        case FaultKind::InvalidHandle:
        case FaultKind::OtherError:
            // These three kinds can strike either direction, so the fault's target decides; a
            // target other than Write counts as a read.
            return direction == (f.target == FaultTarget::Write ? TransferDirection::Write
                                                                : TransferDirection::Read);
        }
        return false;
    };
    std::optional<Fault> hit;
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (!matches(*it)) {
            ++it;
        } else if (it->skip > 0) {
            --it->skip;
            ++it;
        } else if (!hit) {
            hit = *it;
            it = faults_.erase(it);
        } else {
            // One transfer takes one fault. A second one that is ready stays in the list for the
            // next matching transfer, so two write faults with skip 0 fail two writes in a row.
            ++it;
        }
    }
    return hit;
}

void Instrument::logFrame(const std::uint8_t* bytes) {
    LoggedFrame entry;
    std::memcpy(entry.bytes.data(), bytes, FRAME_SIZE);
    entry.timeMs = clock_.nowMs();
    // This check has to come before the eviction below: with capacity 0 the log is empty, 0 >= 0
    // holds, and pop_front on an empty container is undefined.
    if (frameCapacity_ == 0) {
        return;
    }
    if (frames_.size() >= frameCapacity_) {
        frames_.pop_front();
    }
    frames_.push_back(entry);
}

// Replies are kept per thread, so concurrent callers do not collect each other's answers. The
// thread that wrote a request must therefore be the one that reads the reply; another thread finds
// nothing. The caller holds mutex_.
Instrument::PendingReply* Instrument::pendingReply() {
    const auto caller = std::this_thread::get_id();
    for (PendingReply& r : replies_) {
        if (r.caller == caller) {
            return &r;
        }
    }
    return nullptr;
}

void Instrument::dropReply() {
    const auto caller = std::this_thread::get_id();
    replies_.erase(std::remove_if(replies_.begin(), replies_.end(),
                                  [caller](const PendingReply& r) { return r.caller == caller; }),
                   replies_.end());
}

// Stores the answer for the calling thread, overwriting one that is already there and cutting it
// to the buffer's size. A length of 0 still leaves a pending reply, so the next read succeeds with
// no bytes instead of timing out.
void Instrument::reply(const std::uint8_t* bytes, std::size_t n) {
    PendingReply* pending = pendingReply();
    if (pending == nullptr) {
        pending = &replies_.emplace_back();
        pending->caller = std::this_thread::get_id();
    }
    pending->length = std::min(n, pending->bytes.size());
    std::memcpy(pending->bytes.data(), bytes, pending->length);
}

// Handles one full frame with mutex_ held. Only some requests leave a reply: most SET requests and
// unknown markers leave none, and a read after them runs into its time limit. Time is passed on
// before the dispatch, so the module acts on the request in its state for the current moment.
void Instrument::process(const std::uint8_t* frame) {
    // Every request replaces a reply nobody read.
    dropReply();
    // The module hears of time only when it moved: requests within one millisecond cost the
    // module nothing.
    const std::uint64_t now = clock_.nowMs();
    if (slot_ && now != slotTimeMs_) {
        slotTimeMs_ = now;
        slot_->advanceTime(now);
    }
    switch (frame[FRAME_MARKER]) {
    case MARKER_PING:
        if (frame[FRAME_ACCESS_MODE] == ACCESS_GET) {
            const auto id = identity();
            reply(id.data(), id.size());
        }
        break;
    case MARKER_COMMAND:
        processCommand(frame);
        break;
    case MARKER_I2C:
        processMaster(frame);
        break;
    default:
        break; // the firmware ignores what it does not know
    }
}

// GET requests answer through reply() and SET requests change state silently. Arguments start at
// byte 4, and their layout depends on the group.
void Instrument::processCommand(const std::uint8_t* frame) {
    const bool get = frame[FRAME_ACCESS_MODE] == ACCESS_GET;
    std::uint8_t out[8]{};
    switch (frame[FRAME_GROUP]) {
    case GROUP_BUS_DIRECTION:
        if (get) {
            out[0] = busDirection_;
            reply(out, 1);
        } else {
            busDirection_ = frame[4];
        }
        break;
    case GROUP_CAPTURE_START:
    case GROUP_CAPTURE_FETCH:
        processCapture(frame);
        break;
    case GROUP_MONITOR_LEVEL:
        // A level for a source outside the table is ignored.
        if (!get && frame[4] < levels_.size()) {
            levels_[frame[4]] = frame[5];
        }
        break;
    case GROUP_MONITOR_LEVEL_STATUS:
        if (get) {
            out[0] = frame[4] < levels_.size() ? levels_[frame[4]] : 0;
            reply(out, 1);
        }
        break;
    case GROUP_SIGNAL: {
        const std::uint8_t code = frame[4];
        const std::uint8_t op = frame[5];
        // With an empty slot a GET still gets a reply of the usual length, filled with zeros, so
        // the host does not time out. SET requests have no effect.
        if (!slot_) {
            if (get) {
                reply(out, op == SIGNAL_OP_PULLUP ? 2 : 1);
            }
            break;
        }
        if (op == SIGNAL_OP_PULLUP) {
            if (get) {
                const std::uint16_t reading = slot_->pullUpReading(code);
                out[0] = static_cast<std::uint8_t>(reading & 0xFF); // little-endian
                out[1] = static_cast<std::uint8_t>(reading >> 8);
                reply(out, 2);
            }
        } else if (op == SIGNAL_OP_MODE) {
            if (get) {
                out[0] = slot_->signalMode(code);
                reply(out, 1);
            } else {
                slot_->setSignalMode(code, frame[6]);
            }
        } else if (op == SIGNAL_OP_STATE) {
            if (get) {
                out[0] = slot_->readSignal(code);
                reply(out, 1);
            } else {
                slot_->driveSignal(code, frame[6]);
            }
        } else if (get) {
            // An operation not handled above answers a GET with one zero byte.
            reply(out, 1);
        }
        break;
    }
    case GROUP_SLAVE_EEPROM: {
        // SFP: bank, offset, value; the others: offset, value.
        const bool banked = profileOf(family_).eepromBanks > 0;
        // Writing 0x55 to offset 0x10 of bank 1 arrives as 01 10 55 from byte 4 on; a family
        // without banks gets 10 55 for the same offset.
        const std::uint8_t bank = banked ? frame[4] : 0;
        const std::uint8_t offset = banked ? frame[5] : frame[4];
        std::uint8_t* memory = eepromBank(bank);
        if (get) {
            out[0] = memory[offset];
            reply(out, 1);
        } else {
            memory[offset] = banked ? frame[6] : frame[5];
        }
        break;
    }
    case GROUP_MASTER_CONFIG:
        if (get) {
            // The reply is high byte first, in the order the SET branch reads its fields. A clock
            // of 400 kHz is held as 400000, or 0x00061A80, and goes out as 00 06 1A 80.
            const std::uint32_t f = master_.frequencyTimes1000;
            out[0] = static_cast<std::uint8_t>(f >> 24);
            out[1] = static_cast<std::uint8_t>(f >> 16);
            out[2] = static_cast<std::uint8_t>(f >> 8);
            out[3] = static_cast<std::uint8_t>(f);
            out[4] = master_.setting;
            out[5] = static_cast<std::uint8_t>(master_.parameter >> 8);
            out[6] = static_cast<std::uint8_t>(master_.parameter);
            reply(out, 7);
        } else {
            master_.frequencyTimes1000 = (std::uint32_t{frame[4]} << 24) |
                                         (std::uint32_t{frame[5]} << 16) |
                                         (std::uint32_t{frame[6]} << 8) | frame[7];
            master_.setting = frame[8];
            master_.parameter = static_cast<std::uint16_t>((frame[9] << 8) | frame[10]);
            // The host's frequency is in kHz, so the wire's value is the clock in Hz.
            if (slot_) {
                slot_->setBusClockHz(master_.frequencyTimes1000);
            }
        }
        break;
    case GROUP_SLAVE_CONFIG:
        if (get) {
            out[0] = slave_.setting;
            // The reply carries the parameter high byte first, although the SET branch takes it
            // low byte first: 0x0102 arrives as 02 01 and is sent back as 01 02.
            out[1] = static_cast<std::uint8_t>(slave_.parameter >> 8);
            out[2] = static_cast<std::uint8_t>(slave_.parameter);
            reply(out, 3);
        } else {
            // The parameter arrives low byte first (QSFP's extra byte 7 is ignored).
            slave_.setting = frame[4];
            slave_.parameter = static_cast<std::uint16_t>(frame[5] | (frame[6] << 8));
        }
        break;
    default:
        break;
    }
}

// A start request records what to capture but renders nothing; the samples are produced when a
// block is first fetched. A fetch answers GET and a start accepts SET, and other combinations are
// ignored without a reply.
void Instrument::processCapture(const std::uint8_t* frame) {
    if (frame[FRAME_GROUP] == GROUP_CAPTURE_FETCH) {
        if (frame[FRAME_ACCESS_MODE] == ACCESS_GET) {
            fetchBlock(frame);
        }
        return;
    }
    if (frame[FRAME_ACCESS_MODE] != ACCESS_SET) {
        return;
    }
    CaptureRequest request;
    request.source = frame[4];
    switch (request.source) {
    case SOURCE_I2C_BUS:
        // The bus capture has a 32-bit count in bytes, high byte first: 00 00 80 00 means 32768
        // bytes, or 16384 samples of two bytes. The other sources send 16 bits.
        request.byteCount = (std::uint32_t{frame[5]} << 24) | (std::uint32_t{frame[6]} << 16) |
                            (std::uint32_t{frame[7]} << 8) | frame[8];
        break;
    case SOURCE_SIGNAL:
        request.code = frame[5];
        // The analogue capture (OSFP) carries its count where VCC_Monitor does; Sig_Monitor
        // right after the code.
        request.byteCount = profileOf(family_).offersAnalogueMonitor
                                ? static_cast<std::uint32_t>((frame[8] << 8) | frame[9])
                                : static_cast<std::uint32_t>((frame[6] << 8) | frame[7]);
        break;
    default:
        request.code = frame[5];
        request.byteCount = static_cast<std::uint32_t>((frame[8] << 8) | frame[9]);
        break;
    }
    capture_ = request;
    // Dropping the cache makes a repeated start render new samples even when the request is the
    // same as before.
    traces_.clear();
    // Starting a bus capture is acknowledged with one configurable byte; the other sources start
    // without a reply.
    if (request.source == SOURCE_I2C_BUS) {
        reply(&busMonitorStartReply_, 1);
    }
}

// Renders a trace on its first fetch and serves later blocks from the cache, so that all blocks of
// one capture come from the same rendering. The returned reference is good until the cache is
// cleared, which the caller prevents by holding mutex_.
const std::vector<std::uint16_t>& Instrument::renderedTrace(std::uint8_t source, std::uint8_t code,
                                                            std::size_t samples) {
    // The source goes in the high byte and the code in the low byte, so source 2 with code 0x10
    // gives 0x0210 and no two pairs share a key.
    const auto key = static_cast<std::uint16_t>((source << 8) | code);
    auto [it, inserted] = traces_.try_emplace(key);
    // Without a module, or for a capture of no samples, the entry stays empty and fetchBlock sends
    // zeros.
    if (inserted && samples > 0 && slot_) {
        it->second.assign(samples, 0);
        std::uint16_t* out = it->second.data();
        if (source == SOURCE_I2C_BUS) {
            // Both traces come from one rendering, so that SCL and SDA belong together.
            std::vector<std::uint16_t> other(samples, 0);
            if (code == TRACE_CODE_FIRST) {
                slot_->renderBusTraces(out, other.data(), samples);
                traces_[static_cast<std::uint16_t>((source << 8) | TRACE_CODE_SECOND)] =
                    std::move(other);
            } else if (code == TRACE_CODE_SECOND) {
                slot_->renderBusTraces(other.data(), out, samples);
                traces_[static_cast<std::uint16_t>((source << 8) | TRACE_CODE_FIRST)] =
                    std::move(other);
            }
            // Storing the partner trace added an entry to the container, so the iterator is looked
            // up again instead of relying on it having survived.
            it = traces_.find(key);
        } else if (source == SOURCE_VCC) {
            slot_->renderVccTrace(code, out, samples);
        } else if (source == SOURCE_SIGNAL) {
            if (profileOf(family_).AnalogueSignalMap.indexOf(code)) {
                slot_->renderAnalogueTrace(code, out, samples);
            } else {
                slot_->renderSignalTrace(code, out, samples);
            }
        }
    }
    return it->second;
}

// Always answers with a full block. It is all zeros when no capture was started or the source
// differs from the started one, and samples beyond the end of the trace are zero too. The code
// comes from the fetch itself, so one bus capture serves both of its traces.
void Instrument::fetchBlock(const std::uint8_t* frame) {
    std::uint8_t block[CAPTURE_BLOCK_BYTES]{};
    const std::uint8_t source = frame[4];
    const std::uint8_t code = frame[5];
    const std::size_t index = static_cast<std::size_t>((frame[6] << 8) | frame[7]);
    if (capture_ && capture_->source == source) {
        // A 16-bit block index reaches at most 65,536 blocks; nothing beyond is rendered.
        const std::size_t samples = std::min<std::size_t>(
            capture_->byteCount / 2, std::size_t{65536} * CAPTURE_BLOCK_SAMPLES);
        const auto& trace = renderedTrace(source, code, samples);
        for (std::size_t k = 0; k < CAPTURE_BLOCK_SAMPLES; ++k) {
            // The block index counts whole blocks, so block 3 begins at sample 3 *
            // CAPTURE_BLOCK_SAMPLES. Each sample is then sent low byte first.
            const std::size_t at = index * CAPTURE_BLOCK_SAMPLES + k;
            const std::uint16_t sample = at < trace.size() ? trace[at] : 0;
            block[2 * k] = static_cast<std::uint8_t>(sample & 0xFF);
            block[2 * k + 1] = static_cast<std::uint8_t>(sample >> 8);
        }
    }
    reply(block, sizeof block);
}

void Instrument::processMaster(const std::uint8_t* frame) {
    if (frame[FRAME_GROUP] != GROUP_I2C_TRANSFER) {
        return;
    }
    const std::uint8_t length = frame[FRAME_TRANSFER_LENGTH];
    const std::uint8_t address = frame[4];
    const bool start = frame[5] != 0;
    const bool stop = frame[6] != 0;
    if (frame[FRAME_ACCESS_MODE] == ACCESS_SET) {
        // A frame holds at most 57 payload bytes, whatever byte 2 announces.
        const std::size_t n = std::min<std::size_t>(length, PAYLOAD_CAPACITY);
        if (slot_) {
            // The slot's result is not passed on and no reply is made, so a read that follows a
            // bus write finds nothing waiting.
            slot_->masterWrite(address, frame + PAYLOAD_OFFSET, n, start, stop);
        }
        return;
    }
    // The length is a single byte, at most 255, so the read fits this buffer.
    std::uint8_t data[256]{};
    std::size_t got = 0;
    if (slot_) {
        // Unanswered: only what the slot transferred (normally nothing) comes back.
        const MasterResult result = slot_->masterRead(address, data, length, start, stop);
        // Limits the count to what was asked for. If it is 0 the reply below is still stored, and
        // the host sees an empty answer at once rather than a time-out.
        got = std::min<std::size_t>(result.bytesTransferred, length);
    }
    reply(data, got);
}

// ---------------------------------------------------------------------------------------------
// Bench

SlotFactory defaultSlotFactory() {
#if defined(KORVEL_SIM_HAVE_VIRTUAL_MODULE)
    // The module behind each new instrument is chosen at build time; setSlotFactory can replace
    // the choice at run time for instruments attached later.
    return [](FamilyType family) { return makeVirtualModule(family); };
#else
    return [](FamilyType family) { return makeSimpleMemorySlot(family); };
#endif
}

Bench::Bench() : slotFactory_(defaultSlotFactory()) {}

Bench::~Bench() = default;

std::unique_ptr<Bench> Bench::withDefaultInstruments() {
    auto bench = std::make_unique<Bench>();
    bench->resetToDefault();
    return bench;
}

// Returns the instrument's index, which stays valid through unplugging and replugging until
// removeAll empties the list.
std::size_t Bench::attach(FamilyType family, std::string serial) {
    std::lock_guard lock(mutex_);
    if (serial.empty()) {
        char text[16];
        std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(nextSerial_));
        serial = text;
    }
    // Advances for given serials as well. After removeAll, attaching one instrument with its own
    // serial and then one without gives the second "0002".
    ++nextSerial_;
    auto slot = slotFactory_ ? slotFactory_(family) : nullptr;
    const std::size_t id = instruments_.size();
    auto instrument = std::make_shared<Instrument>(family, serial, std::move(slot), clock_);
    // Every platform names each attached device by its own path, even when two carry one
    // serial number (their instance identifiers are then alike).
    for (const auto& other : instruments_) {
        if (other->devicePath_ == instrument->devicePath_) {
            // A second instrument of the same family with serial "0001" and id 5 gets a path
            // ending its serial part in "0001&5", so openPipe can tell the two apart.
            instrument->devicePath_ = devicePathFor(family, serial + "&" + std::to_string(id));
            break;
        }
    }
    instruments_.push_back(std::move(instrument));
    order_.push_back(id);
    return id;
}

// Expects the bench's mutex to be held and takes the instrument's. The new generation makes pipes
// opened before this moment stale for good, even after a replug, and replies waiting for any
// thread are lost. Repeating the call on an unplugged instrument changes nothing.
void Bench::unplugLocked(Instrument& instrument) {
    std::lock_guard lock(instrument.mutex_);
    if (instrument.plugged_) {
        instrument.plugged_ = false;
        ++instrument.generation_;
        instrument.replies_.clear();
    }
}

// Finds the instrument by address, since a transfer knows the object and not its id. One that
// removeAll has taken off the bench in the meantime is not found and is left alone.
void Bench::unplugInstrument(const Instrument& instrument) {
    std::lock_guard lock(mutex_);
    for (std::size_t id = 0; id < instruments_.size(); ++id) {
        if (instruments_[id].get() == &instrument) {
            unplugLocked(*instruments_[id]);
            order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
            return;
        }
    }
}

void Bench::unplug(std::size_t id) {
    std::lock_guard lock(mutex_);
    if (id >= instruments_.size()) {
        return;
    }
    unplugLocked(*instruments_[id]);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

void Bench::replug(std::size_t id) {
    std::lock_guard lock(mutex_);
    if (id >= instruments_.size()) {
        return;
    }
    Instrument& instrument = *instruments_[id];
    {
        std::lock_guard instrumentLock(instrument.mutex_);
        if (instrument.plugged_) {
            return;
        }
        instrument.plugged_ = true;
    }
    // A replugged instrument goes to the end of the listing: with 0, 1, 2 attached, unplugging and
    // replugging 0 gives 1, 2, 0. Its generation is not touched, as unplugging has already changed
    // it.
    order_.push_back(id);
}

bool Bench::isPlugged(std::size_t id) const {
    std::lock_guard lock(mutex_);
    return std::find(order_.begin(), order_.end(), id) != order_.end();
}

void Bench::removeAll() {
    std::lock_guard lock(mutex_);
    for (auto& instrument : instruments_) {
        unplugLocked(*instrument); // pipes still open on them fail from now on
    }
    // Keeps removed instruments alive, so references handed out by instrument() do not dangle. Ids
    // start again from 0, so an old id may then name a different instrument.
    retired_.insert(retired_.end(), instruments_.begin(), instruments_.end());
    instruments_.clear();
    order_.clear();
    nextSerial_ = 1;
}

// Takes no lock itself, because removeAll and attach each lock the bench. The ids follow the order
// of kFamilies.
void Bench::resetToDefault() {
    removeAll();
    for (const auto& profile : kFamilies) {
        attach(profile.type);
    }
}

// The lock ends with the call, and the instrument then guards its own state. An unknown id throws
// here, while unplug, replug and setDevicePath ignore it.
Instrument& Bench::instrument(std::size_t id) {
    std::lock_guard lock(mutex_);
    if (id >= instruments_.size()) {
        throw std::out_of_range("no such instrument");
    }
    return *instruments_[id];
}

std::size_t Bench::instrumentCount() const {
    std::lock_guard lock(mutex_);
    return instruments_.size();
}

// Affects later listings and opens. Pipes that are already open refer to the instrument itself and
// keep working.
void Bench::setDevicePath(std::size_t id, std::string path) {
    std::lock_guard lock(mutex_);
    if (id >= instruments_.size()) {
        return;
    }
    std::lock_guard instrumentLock(instruments_[id]->mutex_);
    instruments_[id]->devicePath_ = std::move(path);
}

void Bench::failInterfaceQueries(std::uint32_t queries) {
    std::lock_guard lock(mutex_);
    failingQueries_ = queries;
}

std::size_t Bench::openPipeCount() const {
    std::lock_guard lock(mutex_);
    return pipes_.size();
}

void Bench::setSlotFactory(SlotFactory factory) {
    std::lock_guard lock(mutex_);
    slotFactory_ = std::move(factory);
}

bool Bench::listInterfaces(std::vector<InterfaceInfo>& interfaces) {
    std::lock_guard lock(mutex_);
    interfaces.clear();
    // Each failing query uses up one of the requested failures and leaves the list empty, so a
    // count of 2 fails two calls and the third succeeds.
    if (failingQueries_ > 0) {
        --failingQueries_;
        return false;
    }
    interfaces.reserve(order_.size());
    for (const std::size_t id : order_) {
        const Instrument& instrument = *instruments_[id];
        std::lock_guard instrumentLock(instrument.mutex_);
        interfaces.push_back({instrument.devicePath_, instrument.instanceId_});
    }
    return true;
}

// Searches plugged instruments in listing order for an exact match of path plus suffix. An open
// fault is consulted only on the instrument whose name matches, so opens of other names do not use
// it up.
PipeHandle Bench::openPipe(const std::string& pipeName, PipeAccess access) {
    std::lock_guard lock(mutex_);
    for (const std::size_t id : order_) {
        const auto& instrument = instruments_[id];
        std::lock_guard instrumentLock(instrument->mutex_);
        if (pipeName != instrument->devicePath_ + PIPE_SUFFIX) {
            continue;
        }
        if (instrument->takeFault(Instrument::TransferDirection::Open)) {
            return kInvalidPipe;
        }
        const PipeHandle handle = nextPipe_++;
        // The pipe remembers the generation it was opened in, which later transfers compare with
        // the instrument's. It also shares ownership, so the instrument outlives its removal from
        // the bench.
        pipes_.emplace(handle, Pipe{instrument, access, instrument->generation_});
        return handle;
    }
    return kInvalidPipe;
}

// Checks the handle, then the direction, then whether the instrument is still plugged as it was at
// opening. On refusal it fills in the outcome and returns null; on success it returns the
// instrument and the generation the caller needs for a second check. Both locks are released on
// return.
std::shared_ptr<Instrument> Bench::pipeInstrument(PipeHandle pipe, PipeAccess access,
                                                  TransferOutcome& refusal,
                                                  std::uint64_t& generation) {
    std::lock_guard lock(mutex_);
    const auto it = pipes_.find(pipe);
    if (it == pipes_.end()) {
        refusal = {0, TransferErrorKind::InvalidHandle, CODE_INVALID_HANDLE, false};
        return nullptr;
    }
    if (it->second.access != access) {
        refusal = {0, TransferErrorKind::Other, CODE_ACCESS_DENIED, false};
        return nullptr;
    }
    Instrument& instrument = *it->second.instrument;
    std::lock_guard instrumentLock(instrument.mutex_);
    if (!instrument.pluggedAs(it->second.generation)) {
        refusal = {0, TransferErrorKind::InvalidHandle, CODE_INVALID_HANDLE, false};
        return nullptr;
    }
    generation = it->second.generation;
    return it->second.instrument;
}

namespace {

// Turns a fault into the outcome the host sees. A platform code of 0 in the fault selects the
// usual code for its kind; any other value is passed on as it is.
TransferOutcome failure(const Fault& fault) {
    const bool atCompletion = fault.timing == FaultTiming::AtCompletion;
    switch (fault.kind) {
    case FaultKind::EndOfFile:
        return {0, TransferErrorKind::EndOfFile,
                fault.platformCode != 0 ? fault.platformCode : CODE_HANDLE_EOF, atCompletion};
    case FaultKind::InvalidHandle:
        return {0, TransferErrorKind::InvalidHandle,
                fault.platformCode != 0 ? fault.platformCode : CODE_INVALID_HANDLE, atCompletion};
    case FaultKind::OtherError:
        return {0, TransferErrorKind::Other,
                fault.platformCode != 0 ? fault.platformCode : CODE_GEN_FAILURE, atCompletion};
    default:
        // Time-outs: pending, never completed; the layer has cancelled the transfer itself.
        return {0, TransferErrorKind::TimedOut,
                fault.platformCode != 0 ? fault.platformCode : CODE_IO_PENDING, false};
    }
}

} // namespace

TransferOutcome Bench::write(PipeHandle pipe, const std::uint8_t* data, std::uint32_t size,
                             std::uint32_t timeoutMs) {
    TransferOutcome outcome;
    std::uint64_t generation = 0;
    const auto instrument = pipeInstrument(pipe, PipeAccess::Write, outcome, generation);
    if (!instrument) {
        return outcome;
    }
    std::optional<Fault> fault;
    {
        std::lock_guard lock(instrument->mutex_);
        // The instrument may have been unplugged between pipeInstrument's return and this lock, so
        // the generation is checked again before the frame has any effect.
        if (!instrument->pluggedAs(generation)) {
            return {0, TransferErrorKind::InvalidHandle, CODE_INVALID_HANDLE, false};
        }
        fault = instrument->takeFault(Instrument::TransferDirection::Write);
        if (!fault) {
            // The request pipe takes whole frames; anything shorter is padded as the
            // firmware's receive buffer would hold it.
            std::uint8_t frame[FRAME_SIZE]{};
            std::memcpy(frame, data, std::min<std::size_t>(size, FRAME_SIZE));
            instrument->logFrame(frame);
            instrument->process(frame);
            return {size, TransferErrorKind::None, 0, false};
        }
        // A failed write is neither logged nor processed. The previous reply is dropped as well,
        // so a read after the failure cannot take an old answer for a new one.
        instrument->dropReply();
    }
    // Both branches run after the instrument's lock is released. Waiting under it would block
    // other threads for the whole time limit, and unplugInstrument takes the bench's mutex first,
    // so holding the instrument here would reverse the lock order.
    if (fault->kind == FaultKind::WriteTimeout) {
        clock_.waitMs(timeoutMs);
    } else if (fault->kind == FaultKind::InvalidHandle) {
        unplugInstrument(*instrument);
    }
    return failure(*fault);
}

// The result is settled under the lock and the waiting is done afterwards. Whatever the outcome, a
// reply that was waiting for this thread is used up, so a timed-out read cannot be repeated to get
// it.
TransferOutcome Bench::read(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t capacity,
                            std::uint32_t timeoutMs) {
    TransferOutcome outcome;
    std::uint64_t generation = 0;
    const auto instrument = pipeInstrument(pipe, PipeAccess::Read, outcome, generation);
    if (!instrument) {
        return outcome;
    }
    std::optional<Fault> fault;
    std::uint32_t latency = 0;
    TransferOutcome delivered;
    bool answered = false;
    {
        std::lock_guard lock(instrument->mutex_);
        if (!instrument->pluggedAs(generation)) {
            return {0, TransferErrorKind::InvalidHandle, CODE_INVALID_HANDLE, false};
        }
        fault = instrument->takeFault(Instrument::TransferDirection::Read);
        latency = instrument->replyLatencyMs_;
        const Instrument::PendingReply* pending = instrument->pendingReply();
        // A reply is delivered when nothing but a short-reply fault stands in its way and it
        // arrives in time. Latency 20 with limit 50 waits 20 ms and delivers; latency 50 with
        // limit 20 loses the reply, waits 20 ms and times out.
        if (pending != nullptr && (!fault || fault->kind == FaultKind::ShortReply) &&
            latency <= timeoutMs) {
            std::size_t n = std::min<std::size_t>(pending->length, capacity);
            if (fault) {
                // A 64-byte reply with a short length of 10 delivers 10 bytes and reports success.
                // The rest is gone, because dropReply below removes the whole reply.
                n = std::min<std::size_t>(n, fault->shortLength);
            }
            if (n > 0) {
                std::memcpy(buffer, pending->bytes.data(), n);
            }
            delivered = {static_cast<std::uint32_t>(n), TransferErrorKind::None, 0, false};
            answered = true;
        } else if (fault && fault->kind == FaultKind::ShortReply && pending == nullptr) {
            return {0, TransferErrorKind::None, 0, false}; // nothing pending: nothing comes
        }
        instrument->dropReply();
    }
    if (answered) {
        if (latency > 0) {
            clock_.waitMs(latency);
        }
        return delivered;
    }
    if (!fault || fault->kind == FaultKind::ReadTimeout || fault->kind == FaultKind::ShortReply) {
        // No reply on its way in time: the read waits out its time limit.
        clock_.waitMs(timeoutMs);
        return {0, TransferErrorKind::TimedOut, CODE_IO_PENDING, false};
    }
    if (fault->kind == FaultKind::InvalidHandle) {
        unplugInstrument(*instrument);
    }
    return failure(*fault);
}

// Counts the request and changes nothing else: a pending reply stays and no transfer is
// interrupted. Stale pipes are counted as well, as long as they have not been closed.
void Bench::cancel(PipeHandle pipe) {
    std::shared_ptr<Instrument> instrument;
    {
        std::lock_guard lock(mutex_);
        const auto it = pipes_.find(pipe);
        if (it == pipes_.end()) {
            return;
        }
        // The shared pointer keeps the instrument alive once the bench's lock is released.
        instrument = it->second.instrument;
    }
    std::lock_guard lock(instrument->mutex_);
    ++instrument->cancels_;
}

// Returns false for a handle that was never opened or is already closed. Unplugging does not close
// pipes, so stale ones count in openPipeCount until they are closed here.
bool Bench::close(PipeHandle pipe) {
    std::lock_guard lock(mutex_);
    return pipes_.erase(pipe) > 0;
}

void Bench::sleepMs(std::uint32_t milliseconds) {
    clock_.sleepMs(milliseconds);
}

} // namespace Korvel::Sim
