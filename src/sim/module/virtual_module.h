// The virtual transceiver module: what sits behind every simulated instrument's connectors.
//
// The base class speaks the bus (addressing, acknowledges, the pointer, clock stretching), keeps
// the sideband lines and renders the captures; each form factor fills in its memory map, its
// live values and its reactions to the sideband signals.
#pragma once

#include "protocol/family_profile.h"
#include "sim/module/bus_trace.h"
#include "sim/module/memory.h"
#include "sim/module_slot.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Korvel::Sim::Module {

// Stretches the module inserts after an acknowledge (see the README, "Bus captures").
inline constexpr std::uint32_t kMonitorStretchNs = 20000;    // sampling its monitors
inline constexpr std::uint32_t kPageSwitchStretchNs = 40000; // first read of a new page
inline constexpr std::uint32_t kEepromStretchNs = 30000;     // each byte written to EEPROM

// Signal modes as the simulated instrument takes them: 0 leaves the line to the module and the
// pull-ups, any other value drives it with the state of Sig_Drive.
inline constexpr std::uint8_t kModeInput = 0;
inline constexpr std::uint8_t kModeOutput = 1;

enum class PinKind : std::uint8_t {
    HostOutput,   // the host drives it, the module reacts (ResetL, LPMode, TX_Disable ...)
    ModuleOutput, // open drain from the module, pulled up on the host side (IntL, TX_Fault ...)
    Grounded,     // tied low inside the module (ModPrsL, MOD_ABS): the module is present
};

struct SignalPin {
    std::uint8_t code;
    std::string_view name;
    PinKind kind;
    bool idleHigh;            // the level when nobody drives it (pulled up, or down)
    std::uint16_t pullUpOhms; // what Sig_Meas_PullUP reads; 0: no pull-up on this pin
    std::uint8_t defaultMode; // at power-up
    std::uint8_t defaultDrive;
};

// The sideband pins of each form factor, in the order of the host's signal indices.
std::span<const SignalPin> signalPins(FamilyType family);
std::string_view signalName(FamilyType family, std::uint8_t code);

class VirtualModule : public ModuleSlot {
public:
    explicit VirtualModule(FamilyType family);

    MasterResult masterWrite(std::uint8_t deviceAddress, const std::uint8_t* data, std::size_t n,
                             bool start, bool stop) override;
    MasterResult masterRead(std::uint8_t deviceAddress, std::uint8_t* out, std::size_t n,
                            bool start, bool stop) override;
    void renderBusTraces(std::uint16_t* scl, std::uint16_t* sda, std::size_t count) override;
    void renderVccTrace(std::uint8_t channelCode, std::uint16_t* out, std::size_t count) override;
    void renderSignalTrace(std::uint8_t signalCode, std::uint16_t* out, std::size_t count) override;
    void renderAnalogueTrace(std::uint8_t signalCode, std::uint16_t* out,
                             std::size_t count) override;
    void setSignalMode(std::uint8_t code, std::uint8_t mode) override;
    std::uint8_t signalMode(std::uint8_t code) const override { return modes_[code]; }
    void driveSignal(std::uint8_t code, std::uint8_t state) override;
    std::uint8_t readSignal(std::uint8_t code) const override;
    std::uint16_t pullUpReading(std::uint8_t code) const override;
    void advanceTime(std::uint64_t nowMs) override;
    void setBusClockHz(std::uint32_t hz) override;

    FamilyType family() const { return family_; }
    const BusRecorder& bus() const { return bus_; }
    // The memory behind an 8-bit address (read bit ignored), or null.
    DeviceMemory* device(std::uint8_t address);
    // The supply voltage the module sees, in millivolts.
    virtual double supplyMillivolts() const;

protected:
    // Builds the memory of a module fresh from power-up (or after a reset); user EEPROM
    // contents survive, since build() runs only once and reset() restores volatile state.
    virtual void build() = 0;
    virtual void reset() = 0;
    // Brings monitors, status and flags up to date with the time and the pins.
    virtual void refresh() = 0;
    virtual void afterWrite(DeviceMemory&, std::uint8_t /*offset*/) {}
    virtual void afterRead(DeviceMemory&, std::uint8_t /*offset*/) {}
    virtual bool isMonitorByte(const DeviceMemory&, std::uint8_t offset) const = 0;
    // Whether the module takes part in bus traffic now (powered, out of reset, selected).
    virtual bool listening() const { return true; }
    // Whether the module pulls one of its open-drain outputs low (IntL asserted, TX_Fault clear).
    virtual bool moduleAsserts(std::uint8_t /*code*/) const { return false; }
    // A host-driven pin changed level.
    virtual void pinChanged(std::uint8_t /*code*/, bool /*high*/) {}

    // The level of a pin as it is on the wire: wired-AND of the host's drive (or the idle level)
    // and the module's open drain.
    bool lineHigh(std::uint8_t code) const;
    const SignalPin* pin(std::uint8_t code) const;
    std::uint8_t driveState(std::uint8_t code) const { return drives_[code]; }
    double seconds() const { return static_cast<double>(nowMs_) / 1000.0; }

    // For the live values: a slow, smooth wobble of the given period.
    double wobble(double periodSeconds, double phase = 0) const;

    std::vector<DeviceMemory> devices_;

private:
    std::uint32_t readStretch(const DeviceMemory& device) const;

    FamilyType family_;
    BusRecorder bus_;
    enum class Held : std::uint8_t { None, Write, Read };
    Held held_ = Held::None;
    std::uint8_t heldAddress_ = 0;
    bool expectingOffset_ = false;
    std::array<std::uint8_t, 256> modes_{};
    std::array<std::uint8_t, 256> drives_{};
    std::uint64_t nowMs_ = 0;
};

std::unique_ptr<VirtualModule> makeSff8472Module(FamilyType family);
std::unique_ptr<VirtualModule> makeSff8636Module(FamilyType family);
std::unique_ptr<VirtualModule> makeCmisModule(FamilyType family);

// The identity every virtual module carries, of a fictitious vendor.
inline constexpr std::string_view kVendorName = "KORVEL-SIM";
inline constexpr std::array<std::uint8_t, 3> kVendorOui{0x00, 0x00, 0x00}; // unspecified
inline constexpr std::string_view kDateCode = "261222  ";                  // YYMMDD and lot

// Monitor encodings shared by SFF-8472, SFF-8636 and CMIS.
std::uint16_t encodeTemperature(double celsius); // signed 1/256 degree C
std::uint16_t encodeVolts(double volts);         // 100 uV
std::uint16_t encodeBias(double milliamps);      // 2 uA
std::uint16_t encodePower(double milliwatts);    // 0.1 uW

// Where a memory map keeps its alarm and warning thresholds, each as high alarm, low alarm,
// high warning and low warning (16-bit, big-endian). Every virtual module reports the same
// limits; the management standards differ only in the offsets.
struct ThresholdOffsets {
    std::uint8_t temperature;
    std::uint8_t voltage;
    std::uint8_t bias;
    std::uint8_t txPower;
    std::uint8_t rxPower;
};
void putThresholds(Page& page, const ThresholdOffsets& at);

} // namespace Korvel::Sim::Module
