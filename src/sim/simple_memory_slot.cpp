// The simplest module: a 256-byte memory behind each EEPROM-style bus address and
// deterministic traces. It stands in wherever the full virtual module is not wanted.
#include "sim/module_slot.h"

#include <array>
#include <map>

namespace Korvel::Sim {

namespace {

constexpr std::uint16_t kHigh = 3300; // sample words in millivolts
constexpr std::uint16_t kLow = 40;

class SimpleMemorySlot final : public ModuleSlot {
public:
    explicit SimpleMemorySlot(FamilyType family) : family_(family) {
        modes_.fill(0);
        states_.fill(0);
    }

    MasterResult masterWrite(std::uint8_t deviceAddress, const std::uint8_t* data, std::size_t n,
                             bool start, bool) override {
        if (!answers(deviceAddress)) {
            return {false, 0};
        }
        Memory& memory = memories_[deviceAddress & 0xFE];
        std::size_t i = 0;
        // After a START the first byte sets the memory's pointer; a continued write (no
        // START) goes on storing where the last one stopped.
        if (start && n > 0) {
            memory.pointer = data[0];
            i = 1;
        }
        for (; i < n; ++i) {
            memory.bytes[memory.pointer++] = data[i];
        }
        lastAddress_ = deviceAddress;
        return {true, n};
    }

    MasterResult masterRead(std::uint8_t deviceAddress, std::uint8_t* out, std::size_t n, bool,
                            bool) override {
        if (!answers(deviceAddress)) {
            return {false, 0};
        }
        Memory& memory = memories_[deviceAddress & 0xFE];
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = memory.bytes[memory.pointer++];
        }
        lastAddress_ = deviceAddress;
        return {true, n};
    }

    void renderBusTraces(std::uint16_t* scl, std::uint16_t* sda, std::size_t count) override {
        // A clock of 8 samples per bit; SDA shifts the last address's bits, changing only
        // while SCL is low.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t bit = (i / 8) % 9;
            const bool sclHigh = (i % 8) >= 4;
            const bool sdaHigh = bit == 8 ? false : ((lastAddress_ >> (7 - bit)) & 1) != 0;
            scl[i] = sclHigh ? kHigh : kLow;
            sda[i] = sdaHigh ? kHigh : kLow;
        }
    }

    void renderVccTrace(std::uint8_t channelCode, std::uint16_t* out, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<std::uint16_t>(kHigh + channelCode + (i % 16));
        }
    }

    void renderSignalTrace(std::uint8_t signalCode, std::uint16_t* out,
                           std::size_t count) override {
        const std::uint16_t level = states_[signalCode] != 0 ? kHigh : kLow;
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = level;
        }
    }

    void renderAnalogueTrace(std::uint8_t signalCode, std::uint16_t* out,
                             std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<std::uint16_t>(1000u + 100u * signalCode + (i % 32));
        }
    }

    void setSignalMode(std::uint8_t code, std::uint8_t mode) override { modes_[code] = mode; }
    std::uint8_t signalMode(std::uint8_t code) const override { return modes_[code]; }
    void driveSignal(std::uint8_t code, std::uint8_t state) override { states_[code] = state; }
    std::uint8_t readSignal(std::uint8_t code) const override { return states_[code]; }

    std::uint16_t pullUpReading(std::uint8_t code) const override {
        if (code == NO_SIGNAL_CODE || code < 7) {
            return 0; // nothing connected
        }
        const auto& lines = profileOf(family_).BusLineMap;
        // Ohms: the bus lines carry the usual 4.7 k, sideband pins 10 k.
        return (code == lines[0] || code == lines[1]) ? 4700 : 10000;
    }

private:
    struct Memory {
        std::array<std::uint8_t, 256> bytes{};
        std::uint8_t pointer = 0;
    };
    // The 1010xxx block of addresses, where module memories live.
    static bool answers(std::uint8_t deviceAddress) { return (deviceAddress & 0xF0) == 0xA0; }

    FamilyType family_;
    std::map<std::uint8_t, Memory> memories_; // by 8-bit write address (read bit cleared)
    std::array<std::uint8_t, 256> modes_{};
    std::array<std::uint8_t, 256> states_{};
    std::uint8_t lastAddress_ = 0xA0;
};

} // namespace

std::unique_ptr<ModuleSlot> makeSimpleMemorySlot(FamilyType family) {
    return std::make_unique<SimpleMemorySlot>(family);
}

} // namespace Korvel::Sim
