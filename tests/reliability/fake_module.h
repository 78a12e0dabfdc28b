// A module whose traces and memory are known exactly, so that a test can say which samples
// and bytes the instrument sent and which reached it.
#pragma once

#include "sim/module_slot.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace Korvel::Testing {

// Sample i of the trace with code c: distinct per trace and never zero, so that a zeroed
// sample stands out.
inline std::uint16_t rampSample(std::uint8_t code, std::size_t i) {
    return static_cast<std::uint16_t>(0x1000u + code * 0x100u + (i % 251u) + 1u);
}

inline std::uint8_t memoryByte(std::size_t i) {
    return static_cast<std::uint8_t>(0x40u + i % 97u);
}

class RecordingModule final : public Sim::ModuleSlot {
public:
    // Every payload byte the instrument passed on, in order.
    std::vector<std::uint8_t> written;

    Sim::MasterResult masterWrite(std::uint8_t, const std::uint8_t* data, std::size_t n, bool,
                                  bool) override {
        written.insert(written.end(), data, data + n);
        return {true, n};
    }
    Sim::MasterResult masterRead(std::uint8_t, std::uint8_t* out, std::size_t n, bool,
                                 bool) override {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = memoryByte(i);
        }
        return {true, n};
    }
    void renderBusTraces(std::uint16_t* scl, std::uint16_t* sda, std::size_t count) override {
        render(3, scl, count);
        render(4, sda, count);
    }
    void renderVccTrace(std::uint8_t code, std::uint16_t* out, std::size_t count) override {
        render(code, out, count);
    }
    void renderSignalTrace(std::uint8_t code, std::uint16_t* out, std::size_t count) override {
        render(code, out, count);
    }
    void renderAnalogueTrace(std::uint8_t code, std::uint16_t* out, std::size_t count) override {
        render(code, out, count);
    }
    void setSignalMode(std::uint8_t, std::uint8_t) override {}
    std::uint8_t signalMode(std::uint8_t code) const override { return code; }
    void driveSignal(std::uint8_t, std::uint8_t) override {}
    std::uint8_t readSignal(std::uint8_t code) const override { return code ^ 0x5A; }
    std::uint16_t pullUpReading(std::uint8_t code) const override {
        return static_cast<std::uint16_t>(0x3300 + code);
    }

private:
    static void render(std::uint8_t code, std::uint16_t* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = rampSample(code, i);
        }
    }
};

} // namespace Korvel::Testing
