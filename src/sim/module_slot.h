// The module behind one simulated instrument's connectors.
//
// The instrument is a protocol engine: it turns command frames into master transfers, capture
// requests and sideband operations and hands them to the slot. What answers (memory maps, bus
// traces, signal levels) lives behind this interface.
#pragma once

#include "protocol/family_profile.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Korvel::Sim {

struct MasterResult {
    bool addressAcked = false;
    std::size_t bytesTransferred = 0;
};

class ModuleSlot { // the module plugged into one instrument; called with the instrument's lock held
public:
    virtual ~ModuleSlot() = default;
    // deviceAddress is the 8-bit write address (0xA0); the instrument sets the read bit itself for
    // reads. start: begin with START (a repeated START when the bus is still held); stop: end with
    // STOP, else keep the bus.
    virtual MasterResult masterWrite(std::uint8_t deviceAddress, const std::uint8_t* data,
                                     std::size_t n, bool start, bool stop) = 0;
    virtual MasterResult masterRead(std::uint8_t deviceAddress, std::uint8_t* out, std::size_t n,
                                    bool start, bool stop) = 0;
    // Captures: `count` 16-bit words each, rendered from the module's state and recent bus traffic.
    virtual void renderBusTraces(std::uint16_t* scl, std::uint16_t* sda, std::size_t count) = 0;
    virtual void renderVccTrace(std::uint8_t channelCode, std::uint16_t* out,
                                std::size_t count) = 0;
    virtual void renderSignalTrace(std::uint8_t signalCode, std::uint16_t* out,
                                   std::size_t count) = 0;
    virtual void renderAnalogueTrace(std::uint8_t signalCode, std::uint16_t* out,
                                     std::size_t count) = 0;
    // Sideband signals by instrument signal code.
    virtual void setSignalMode(std::uint8_t code, std::uint8_t mode) = 0;
    virtual std::uint8_t signalMode(std::uint8_t code) const = 0;
    virtual void driveSignal(std::uint8_t code, std::uint8_t state) = 0;
    virtual std::uint8_t readSignal(std::uint8_t code) const = 0;
    virtual std::uint16_t pullUpReading(std::uint8_t code) const = 0; // sideband and bus-line codes
    virtual void advanceTime(std::uint64_t /*nowMs*/) {} // the bench's clock, for live diagnostics
    // The master's SCL frequency (I2C_Master_Config), so that captures show the bus at the speed
    // the traffic ran at; the module assumes 100 kHz until told.
    virtual void setBusClockHz(std::uint32_t /*hz*/) {}
};

// A plain 256-byte memory per bus address, deterministic traces.
std::unique_ptr<ModuleSlot> makeSimpleMemorySlot(FamilyType family);
// The full virtual transceiver module of the family.
std::unique_ptr<ModuleSlot> makeVirtualModule(FamilyType family);

} // namespace Korvel::Sim
