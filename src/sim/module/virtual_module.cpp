/*
 * Implements the bus, sideband and capture behaviour that the simulated modules share, leaving
 * memory contents and live values to derived classes through virtual hooks. Pin tables give each
 * line its idle level and power-up drive, and lineHigh() merges these with the module's own pulls
 * into the level on the wire. masterWrite() and masterRead() refresh the live values, address a
 * DeviceMemory, move its pointer and record the bytes in bus_ for renderBusTraces(). A transaction
 * may span several calls, with held_, heldAddress_ and expectingOffset_ carrying its state. The
 * supply and sideband traces are computed on request, with seeded noise that keeps them
 * repeatable.
 */
#include "sim/module/virtual_module.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Korvel::Sim::Module {

namespace {

using K = PinKind;

// Low-speed pins in connector order; pull-up readings in ohms, each a little off its nominal
// value as real resistors are.
constexpr std::array<SignalPin, 5> kQsfpPins{{
    {8, "ModSelL", K::HostOutput, true, 10020, kModeOutput, 0},
    {9, "ResetL", K::HostOutput, true, 9980, kModeOutput, 1},
    {10, "LPMode", K::HostOutput, true, 10060, kModeOutput, 0},
    {11, "ModPrsL", K::Grounded, true, 4690, kModeInput, 1},
    {12, "IntL", K::ModuleOutput, true, 4730, kModeInput, 1},
}};

constexpr std::array<SignalPin, 6> kSfpPins{{
    {7, "TX_Fault", K::ModuleOutput, true, 4710, kModeInput, 1},
    {8, "TX_Disable", K::HostOutput, true, 9960, kModeOutput, 0},
    {9, "MOD_ABS", K::Grounded, true, 4680, kModeInput, 1},
    {10, "RS0", K::HostOutput, false, 0, kModeOutput, 0}, // pulled down in the module
    {11, "RX_LOS", K::ModuleOutput, true, 4720, kModeInput, 1},
    {12, "RS1", K::HostOutput, false, 0, kModeOutput, 0},
}};

constexpr std::array<SignalPin, 14> kSfpDdPins{{
    {7, "TxFault0", K::ModuleOutput, true, 4710, kModeInput, 1},
    {8, "TxDisable0", K::HostOutput, true, 9970, kModeOutput, 0},
    {9, "ModPrsL", K::Grounded, true, 4690, kModeInput, 1},
    {10, "RS0", K::HostOutput, false, 0, kModeOutput, 0},
    {11, "RxLOS0", K::ModuleOutput, true, 4705, kModeInput, 1},
    {12, "RS1", K::HostOutput, false, 0, kModeOutput, 0},
    {13, "IntL", K::ModuleOutput, true, 4725, kModeInput, 1},
    {14, "TxFault1", K::ModuleOutput, true, 4698, kModeInput, 1},
    {15, "TxDisable1", K::HostOutput, true, 10010, kModeOutput, 0},
    {16, "RxLOS1", K::ModuleOutput, true, 4715, kModeInput, 1},
    {17, "LPMode", K::HostOutput, true, 10040, kModeOutput, 0},
    {18, "ResetL", K::HostOutput, true, 9990, kModeOutput, 1},
    {19, "ePPS", K::HostOutput, false, 0, kModeOutput, 0},
    {20, "Reserved", K::HostOutput, false, 0, kModeInput, 0},
}};

// OSFP multiplexes two signals on each of its two control lines (INT/RSTn and LPWn/PRSn); the
// mode of a line is set through the code of its first signal (10 and 12).
constexpr std::array<SignalPin, 4> kOsfpPins{{
    {10, "INT", K::ModuleOutput, true, 0, kModeOutput, 1},
    {11, "RSTn", K::HostOutput, true, 0, kModeOutput, 1},
    {12, "PRSn", K::Grounded, true, 0, kModeOutput, 1},
    {13, "LPWn", K::HostOutput, true, 0, kModeOutput, 1},
}};

// Mean of the supply capture on the first channel. supplyMillivolts() centres on the same 3291 mV
// through its own literal, so both have to change together for the capture and the monitor to
// agree.
constexpr double kNominalSupplyMv = 3291.0;
constexpr std::uint16_t kSclPullUpOhms = 4712;
constexpr std::uint16_t kSdaPullUpOhms = 4694;

// Traces other than the bus: 100 ksample/s, millivolts.
constexpr double kSlowSampleSeconds = 10e-6;

// A xorshift generator: the same seed gives the same sequence on every run. A state of zero would
// stay zero for good, so callers seed it with a non-zero constant plus the line's code.
std::uint32_t noiseStep(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Clamps before rounding, so a negative value becomes 0 and a large one 65535 instead of wrapping
// in the cast.
std::uint16_t toWord(double mv) {
    return static_cast<std::uint16_t>(std::lround(std::clamp(mv, 0.0, 65535.0)));
}

// The pins behind each family's connector. QSFP-DD keeps QSFP's low-speed pins.
struct FamilyPins {
    FamilyType family;
    std::span<const SignalPin> pins;
};
constexpr FamilyPins kFamilyPins[] = {
    {FamilyType::QSFP, kQsfpPins}, {FamilyType::QSFP_DD, kQsfpPins}, {FamilyType::SFP, kSfpPins},
    {FamilyType::OSFP, kOsfpPins}, {FamilyType::SFP_DD, kSfpDdPins},
};

// A family without a row gets an empty span, which callers see as a connector with no sideband
// pins. It is constexpr so that the static_assert below can use it.
constexpr std::span<const SignalPin> pinsOf(FamilyType family) {
    for (const FamilyPins& entry : kFamilyPins) {
        if (entry.family == family) {
            return entry.pins;
        }
    }
    return {};
}

// Every family has its pins, in the order of its host indices, with the code its pin map
// gives and the name korvel/families.h gives each index.
constexpr bool pinsMatchTheFamilyTable() {
    for (const FamilyProfile& p : kFamilies) {
        const auto pins = pinsOf(p.type);
        // Comparing the sizes first keeps the index below inside both lists, and catches a pin
        // missing at the end of either one.
        if (pins.size() != p.pinSignals.size()) {
            return false;
        }
        for (std::size_t i = 0; i < pins.size(); ++i) {
            if (pins[i].code != p.PinSignalMap(static_cast<std::uint8_t>(i)) ||
                pins[i].name != p.pinSignals[i].name) {
                return false;
            }
        }
    }
    return true;
}
static_assert(pinsMatchTheFamilyTable(), "a family's simulated pins differ from its table row");

} // namespace

std::span<const SignalPin> signalPins(FamilyType family) {
    return pinsOf(family);
}

// Sideband pins are searched first, then the two bus lines, which have no SignalPin entry. An
// unknown code gives an empty name.
std::string_view signalName(FamilyType family, std::uint8_t code) {
    for (const SignalPin& p : signalPins(family)) {
        if (p.code == code) {
            return p.name;
        }
    }
    const auto& lines = profileOf(family).BusLineMap;
    if (code == lines[0]) {
        return "SCL";
    }
    if (code == lines[1]) {
        return "SDA";
    }
    return {};
}

// Two's complement, limited to -128 up to just under +128 degrees. For example 41.0 gives 10496
// (0x2900), and -5 gives -1280, stored as 0xFB00.
std::uint16_t encodeTemperature(double celsius) {
    const long v = std::clamp(std::lround(celsius * 256.0), -32768L, 32767L);
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
}
// 3.3 V becomes 33000; the word saturates at 6.5535 V.
std::uint16_t encodeVolts(double volts) {
    return toWord(volts * 10000.0);
}
// 6.5 mA becomes 3250; the word saturates at 131.07 mA.
std::uint16_t encodeBias(double milliamps) {
    return toWord(milliamps * 500.0);
}
// 0.62 mW becomes 6200; the word saturates at 6.5535 mW.
std::uint16_t encodePower(double milliwatts) {
    return toWord(milliwatts * 10000.0);
}

namespace {
// Fills eight consecutive bytes, so a block at 128 ends at 135. The start must not exceed 248, or
// the narrowed offsets would wrap to the beginning of the address range.
void putLimits(Page& p, std::uint8_t at, std::uint16_t highAlarm, std::uint16_t lowAlarm,
               std::uint16_t highWarning, std::uint16_t lowWarning) {
    p.putBe16(at, highAlarm);
    p.putBe16(static_cast<std::uint8_t>(at + 2), lowAlarm);
    p.putBe16(static_cast<std::uint8_t>(at + 4), highWarning);
    p.putBe16(static_cast<std::uint8_t>(at + 6), lowWarning);
}
} // namespace

// The limits pass through the same encoders as the live monitors, so a host can compare the raw
// words directly: 75 degrees is stored as 0x4B00.
void putThresholds(Page& page, const ThresholdOffsets& at) {
    putLimits(page, at.temperature, encodeTemperature(75), encodeTemperature(-5),
              encodeTemperature(70), encodeTemperature(0));
    putLimits(page, at.voltage, encodeVolts(3.63), encodeVolts(2.97), encodeVolts(3.465),
              encodeVolts(3.135));
    putLimits(page, at.bias, encodeBias(15), encodeBias(2), encodeBias(12), encodeBias(3));
    putLimits(page, at.txPower, encodePower(2.0), encodePower(0.1), encodePower(1.6),
              encodePower(0.125));
    putLimits(page, at.rxPower, encodePower(2.0), encodePower(0.01), encodePower(1.6),
              encodePower(0.02));
}

// Sets only the pin state. build() and refresh() cannot reach a derived class from a base
// constructor, so each derived constructor has to add its devices and then call them itself, as
// Sff8636Module does.
VirtualModule::VirtualModule(FamilyType family) : family_(family) {
    for (const SignalPin& p : signalPins(family)) {
        modes_[p.code] = p.defaultMode;
        drives_[p.code] = p.defaultDrive;
    }
}

// Both 0xA0 and 0xA1 find the device at 0xA0. The pointer refers into devices_, so adding a device
// may invalidate it.
DeviceMemory* VirtualModule::device(std::uint8_t address) {
    for (DeviceMemory& d : devices_) {
        if (d.address() == (address & 0xFE)) {
            return &d;
        }
    }
    return nullptr;
}

const SignalPin* VirtualModule::pin(std::uint8_t code) const {
    for (const SignalPin& p : signalPins(family_)) {
        if (p.code == code) {
            return &p;
        }
    }
    return nullptr;
}

bool VirtualModule::lineHigh(std::uint8_t code) const {
    const SignalPin* p = pin(code);
    if (p == nullptr) {
        return false;
    }
    // In any mode but input the host's drive sets the level; otherwise the pull-up or pull-down
    // does. The module can then only pull the line low, never raise it: a Grounded pin reads 0
    // even when the host drives it high.
    bool high = modes_[code] != kModeInput ? drives_[code] != 0 : p->idleHigh;
    if (p->kind == PinKind::Grounded || (p->kind == PinKind::ModuleOutput && moduleAsserts(code))) {
        high = false;
    }
    return high;
}

// Ranges from -1 to 1. The phase counts in whole periods, not radians, so 0.25 starts at the peak.
double VirtualModule::wobble(double periodSeconds, double phase) const {
    return std::sin(2.0 * std::numbers::pi * (seconds() / periodSeconds + phase));
}

double VirtualModule::supplyMillivolts() const {
    return 3291.0 + 3.0 * wobble(7.0);
}

// Changing the mode can move a line without any new drive: a ResetL held at 0 rises to its idle
// level when switched to input. Comparing the level before and after reports that edge through
// pinChanged(), which the SFF-8636 module needs to run its reset.
void VirtualModule::setSignalMode(std::uint8_t code, std::uint8_t mode) {
    const bool before = lineHigh(code);
    modes_[code] = mode;
    if (const SignalPin* p = pin(code); p && p->kind == PinKind::HostOutput) {
        if (lineHigh(code) != before) {
            pinChanged(code, !before);
        }
    }
}

void VirtualModule::driveSignal(std::uint8_t code, std::uint8_t state) {
    const bool before = lineHigh(code);
    // The state is kept even while the pin is in input mode. It then causes no edge, and takes
    // effect once setSignalMode() turns the pin to output.
    drives_[code] = state;
    if (const SignalPin* p = pin(code); p && p->kind == PinKind::HostOutput) {
        if (lineHigh(code) != before) {
            pinChanged(code, !before);
        }
    }
}

std::uint8_t VirtualModule::readSignal(std::uint8_t code) const {
    if (pin(code) != nullptr) {
        return lineHigh(code) ? 1 : 0;
    }
    const auto& lines = profileOf(family_).BusLineMap;
    // The bus lines read high whenever the bus is idle, which it is between requests.
    return (code == lines[0] || code == lines[1]) ? 1 : 0;
}

std::uint16_t VirtualModule::pullUpReading(std::uint8_t code) const {
    const auto& lines = profileOf(family_).BusLineMap;
    if (code == lines[0]) {
        return kSclPullUpOhms;
    }
    if (code == lines[1]) {
        return kSdaPullUpOhms;
    }
    const SignalPin* p = pin(code);
    return p ? p->pullUpOhms : 0;
}

void VirtualModule::advanceTime(std::uint64_t nowMs) {
    // The time has to be stored before refresh(), because wobble() derives the live values from
    // it.
    nowMs_ = nowMs;
    refresh();
}

void VirtualModule::setBusClockHz(std::uint32_t hz) {
    // Outside what an I2C master can run at, the module keeps the standard-mode clock.
    if (hz >= 1000 && hz <= 1'000'000) {
        // 400 kHz gives 2500 ns per bit. The range check also keeps a zero clock away from this
        // division.
        bus_.setBitPeriodNs(1'000'000'000u / hz);
    }
}

std::uint32_t VirtualModule::readStretch(const DeviceMemory& d) const {
    // A pending page switch counts only when the read starts in the upper half, and takes
    // precedence over the monitor stretch, so the two are never added.
    if (d.pointer >= 128 && d.pageSwitchPending) {
        return kPageSwitchStretchNs;
    }
    return isMonitorByte(d, d.pointer) ? kMonitorStretchNs : 0;
}

// The first byte after addressing sets the pointer and the rest are data: {127, 3} sent to 0xA0
// points at 127 and writes 3 there. With stop false the bus stays held, and the next call can
// carry on with more data.
MasterResult VirtualModule::masterWrite(std::uint8_t deviceAddress, const std::uint8_t* data,
                                        std::size_t n, bool start, bool stop) {
    refresh();
    const std::uint8_t address = deviceAddress & 0xFE;
    // A write without a START continues the held write (the chained pieces of a long write);
    // on a free bus, or after a read, the master has to address the device first.
    if (start || !bus_.held() || held_ != Held::Write || heldAddress_ != address) {
        bus_.start();
        DeviceMemory* d = listening() ? device(address) : nullptr;
        bus_.byte(address, d == nullptr, false);
        if (d == nullptr) {
            // Nobody acknowledged: the master gives up with a STOP.
            bus_.stop();
            held_ = Held::None;
            return {false, 0};
        }
        held_ = Held::Write;
        heldAddress_ = address;
        // This outlives the call, so an addressing write with n = 0 leaves the offset to be taken
        // from the next chained piece.
        expectingOffset_ = true;
    }
    // Not null here: either the device was just found, or the held write to this address began by
    // finding it.
    DeviceMemory& d = *device(address);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t stretch = 0;
        if (expectingOffset_) {
            d.pointer = data[i];
            expectingOffset_ = false;
        } else {
            // The hook needs the offset that was written, and d.pointer has moved on by the time
            // it runs.
            const std::uint8_t offset = d.pointer;
            if (d.write(offset, data[i])) {
                stretch = kEepromStretchNs;
            }
            d.pointer = d.next(offset);
            afterWrite(d, offset);
        }
        bus_.byte(data[i], false, false, stretch);
    }
    if (stop) {
        bus_.stop();
        held_ = Held::None;
    }
    return {true, n};
}

// Reads start at the pointer left by the last access. A register read is therefore a write of the
// offset without STOP, then a read with START: offset 22 and two bytes return the SFF-8636
// temperature.
MasterResult VirtualModule::masterRead(std::uint8_t deviceAddress, std::uint8_t* out, std::size_t n,
                                       bool start, bool stop) {
    refresh();
    const std::uint8_t address = deviceAddress & 0xFE;
    if (start || !bus_.held() || held_ != Held::Read || heldAddress_ != address) {
        bus_.start();
        DeviceMemory* d = listening() ? device(address) : nullptr;
        if (d == nullptr) {
            bus_.byte(address | 1, true, false);
            bus_.stop();
            held_ = Held::None;
            return {false, 0};
        }
        bus_.byte(address | 1, false, false, readStretch(*d));
        // Cleared only after readStretch() has looked at it, and only by a read starting at 128 or
        // above. A read of the lower page leaves the stretch due for the first upper-page read.
        d->pageSwitchPending = d->pageSwitchPending && d->pointer < 128;
        held_ = Held::Read;
        heldAddress_ = address;
    }
    DeviceMemory& d = *device(address);
    for (std::size_t i = 0; i < n; ++i) {
        // The byte is fetched and the pointer advanced before afterRead() runs, so the hook can
        // change the memory without altering the value already returned.
        const std::uint8_t offset = d.pointer;
        out[i] = d.read(offset);
        d.pointer = d.next(offset);
        afterRead(d, offset);
        // The master acknowledges every byte but the last one before its STOP.
        bus_.byte(out[i], stop && i + 1 == n, true);
    }
    if (stop) {
        bus_.stop();
        held_ = Held::None;
    }
    return {true, n};
}

void VirtualModule::renderBusTraces(std::uint16_t* scl, std::uint16_t* sda, std::size_t count) {
    bus_.render(scl, sda, count);
}

void VirtualModule::renderVccTrace(std::uint8_t channelCode, std::uint16_t* out,
                                   std::size_t count) {
    const FamilyProfile& profile = profileOf(family_);
    // The position in the profile's channel list, not the code, sets the sag: the second channel
    // averages 3286 mV.
    int channel = -1;
    for (std::size_t i = 0; i < profile.vccChannelCount; ++i) {
        if (profile.VccChannelMap[i] == channelCode) {
            channel = static_cast<int>(i);
        }
    }
    if (channel < 0) {
        std::fill(out, out + count, std::uint16_t{0}); // no supply behind that code
        return;
    }
    // The transmit side draws the most current and sags a little more; the module's DC-DC
    // converter leaves a 5 kHz ripple of a few millivolts. The trace depends on nothing but the
    // channel, so that two benches capture the same words whatever their clocks say.
    const double mean = kNominalSupplyMv - 5.0 * channel;
    const double phase = 0.0;
    // Seeding from the channel code gives each channel its own noise, identical in every capture.
    std::uint32_t state = 0x7CCu + channelCode;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) * kSlowSampleSeconds;
        // At 10 us per sample one ripple cycle spans 20 samples, with an amplitude of 8 mV.
        const double ripple = 8.0 * std::sin(2.0 * std::numbers::pi * (t * 5000.0 + phase));
        // Gives -2 to +2 mV. The remainder is cast to int first, since subtracting from an
        // unsigned value would wrap below zero.
        const double noise = static_cast<double>(static_cast<int>(noiseStep(state) % 5u) - 2);
        out[i] = toWord(mean + ripple + noise);
    }
}

void VirtualModule::renderSignalTrace(std::uint8_t signalCode, std::uint16_t* out,
                                      std::size_t count) {
    const SignalPin* p = pin(signalCode);
    const auto& lines = profileOf(family_).BusLineMap;
    // SCL and SDA have no SignalPin, so they would otherwise be taken for unknown codes and drawn
    // as 0. They are drawn at the idle high level here; bus traffic appears only in
    // renderBusTraces().
    const bool busLine = signalCode == lines[0] || signalCode == lines[1];
    if (p == nullptr && !busLine) {
        std::fill(out, out + count, std::uint16_t{0});
        return;
    }
    double level = kBusHighMv;
    if (p != nullptr && !lineHigh(signalCode)) {
        // The low level depends on which side pulls: a line of kind HostOutput settles at the
        // master's low voltage, the other kinds at the module's.
        const bool moduleHolds = p->kind != PinKind::HostOutput;
        level = moduleHolds ? kModuleLowMv : kMasterLowMv;
    }
    std::uint32_t state = 0x516u + signalCode;
    for (std::size_t i = 0; i < count; ++i) {
        // Noise of -4 to +4 mV around the level; toWord() keeps a low line from going negative.
        out[i] = toWord(level + static_cast<int>(noiseStep(state) % 9u) - 4);
    }
}

void VirtualModule::renderAnalogueTrace(std::uint8_t, std::uint16_t* out, std::size_t count) {
    std::fill(out, out + count, std::uint16_t{0}); // only OSFP has analogue lines
}

std::unique_ptr<ModuleSlot> makeVirtualModuleFor(FamilyType family) {
    // Selects by the management standard in the family's profile, so families that share a
    // standard share a module class and differ by the family passed on. A value outside the
    // enumerators yields null.
    switch (profileOf(family).moduleStandard) {
    case ModuleStandard::Sff8472:
        return makeSff8472Module(family);
    case ModuleStandard::Sff8636:
        return makeSff8636Module(family);
    case ModuleStandard::Cmis:
        return makeCmisModule(family);
    }
    return nullptr;
}

} // namespace Korvel::Sim::Module

namespace Korvel::Sim {

std::unique_ptr<ModuleSlot> makeVirtualModule(FamilyType family) {
    return Module::makeVirtualModuleFor(family);
}

} // namespace Korvel::Sim
