// The traffic that crossed a virtual module's bus, and its rendering as the two traces of the
// instrument's bus monitor.
//
// Rendering: 2 Msample/s (500 ns per sample), each sample the line voltage in millivolts as
// one 16-bit word. Lines are pulled up to 3300 mV; a released line rises through its pull-up
// (SCL 4.7 kOhm with 100 pF, SDA 4.7 kOhm with 110 pF), a driven line falls within tens of
// nanoseconds to the driver's low level (master 55 mV, module 120 mV). A few millivolts of
// deterministic noise ride on both lines.
//
// Bit timing at bit period T: SDA changes T/4 into the SCL low phase, SCL rises at T/2 and falls
// at T, so SCL rises exactly once per T. START: SDA falls, SCL follows T/2 later. Repeated
// START: SDA released, one SCL pulse (rising T/2 into the slot), SDA falls while SCL is high,
// SCL falls at 3T/2, so the first address bit rises 5T/2 after the acknowledge clock. STOP:
// SDA low, SCL rises at T/2, SDA rises at T. A clock stretch keeps SCL low for its duration
// after the acknowledge clock of a byte, so the next rising edge comes T + stretch after it.
//
// A capture holds the most recent whole transactions that fit, oldest first, after 20 us of
// idle bus; T of idle separates transactions (the milliseconds between USB requests are left out),
// and the rest of the capture is idle bus (or SCL held low while a transaction is still open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace Korvel::Sim::Module {

inline constexpr std::uint32_t kSampleIntervalNs = 500;
inline constexpr std::uint16_t kBusHighMv = 3300;
inline constexpr std::uint16_t kMasterLowMv = 55;
inline constexpr std::uint16_t kModuleLowMv = 120;
inline constexpr std::uint64_t kLeadInNs = 20000; // idle bus before the first transaction

struct BusSymbol {
    enum class Kind : std::uint8_t { Start, RepeatedStart, Byte, Stop };
    Kind kind = Kind::Byte;
    std::uint8_t value = 0;
    bool nack = false;           // the acknowledge bit is 1
    bool fromModule = false;     // the module drives the data bits (a read), the master the ACK
    std::uint32_t stretchNs = 0; // SCL held low by the module after this byte's ACK clock
};

struct BusTransaction {
    std::vector<BusSymbol> symbols;
    std::uint32_t bitNs = 10000;
    bool open = true;
    std::uint64_t durationNs() const { return duration; }
    void add(const BusSymbol& s);

private:
    std::uint64_t duration = 0;
};

class BusRecorder {
public:
    void setBitPeriodNs(std::uint32_t ns) { bitNs_ = ns; }
    std::uint32_t bitPeriodNs() const { return bitNs_; }
    bool held() const { return !log_.empty() && log_.back().open; }

    void start(); // a repeated START when the bus is held
    void byte(std::uint8_t value, bool nack, bool fromModule, std::uint32_t stretchNs = 0);
    void stop();
    // The whole log, newest last (for tests).
    const std::deque<BusTransaction>& transactions() const { return log_; }
    void clear() {
        log_.clear();
        loggedNs_ = 0;
    }

    void render(std::uint16_t* scl, std::uint16_t* sda, std::size_t count) const;

private:
    void append(const BusSymbol& s);

    std::deque<BusTransaction> log_;
    std::uint64_t loggedNs_ = 0; // of everything in log_, with the gaps between
    std::uint32_t bitNs_ = 10000;
};

} // namespace Korvel::Sim::Module
