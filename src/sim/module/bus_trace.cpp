#include "sim/module/bus_trace.h"

#include <algorithm>
#include <cmath>

namespace Korvel::Sim::Module {

namespace {

// Enough history for the longest capture (65,536 blocks of 50 samples) and then some.
constexpr std::uint64_t kHistoryNs = 4'000'000ull * kSampleIntervalNs;

constexpr double kSclRiseTauNs = 470.0; // 4.7 kOhm x 100 pF
constexpr double kSdaRiseTauNs = 517.0; // 4.7 kOhm x 110 pF
constexpr double kFallTauNs = 30.0;

// Past this many time constants a line has settled to its target.
constexpr double kSettledTaus = 12.0;

struct Transition {
    std::uint64_t atNs;
    double targetMv;
    double tauNs;
};

// One line's timeline: the times it is released or pulled low, in order.
class LineTimeline {
public:
    explicit LineTimeline(double riseTauNs) : riseTau_(riseTauNs) {}
    void release(std::uint64_t at) { set(at, kBusHighMv, riseTau_); }
    void pull(std::uint64_t at, bool byModule) {
        set(at, byModule ? kModuleLowMv : kMasterLowMv, kFallTauNs);
    }
    void level(std::uint64_t at, bool high, bool byModule) {
        high ? release(at) : pull(at, byModule);
    }
    const std::vector<Transition>& transitions() const { return transitions_; }

private:
    void set(std::uint64_t at, double target, double tau) {
        if (!transitions_.empty() && transitions_.back().targetMv == target) {
            return;
        }
        transitions_.push_back({at, target, tau});
    }
    double riseTau_;
    std::vector<Transition> transitions_;
};

std::uint64_t symbolNs(const BusSymbol& s, std::uint64_t t) {
    switch (s.kind) {
    case BusSymbol::Kind::Start:
        return t / 2;
    case BusSymbol::Kind::RepeatedStart:
        return 3 * t / 2;
    case BusSymbol::Kind::Byte:
        return 9 * t + s.stretchNs;
    case BusSymbol::Kind::Stop:
        return t;
    }
    return 0;
}

// Lays one transaction on the two timelines from time `at` (bus idle, both lines high).
void layOut(const BusTransaction& tr, std::uint64_t at, LineTimeline& scl, LineTimeline& sda) {
    const std::uint64_t T = tr.bitNs;
    std::uint64_t t = at;
    for (const BusSymbol& s : tr.symbols) {
        switch (s.kind) {
        case BusSymbol::Kind::Start:
            sda.pull(t, false);
            scl.pull(t + T / 2, false);
            break;
        case BusSymbol::Kind::RepeatedStart:
            sda.release(t + T / 4);
            scl.release(t + T / 2);
            sda.pull(t + T, false);
            scl.pull(t + 3 * T / 2, false);
            break;
        case BusSymbol::Kind::Byte:
            for (unsigned bit = 0; bit < 9; ++bit) {
                const std::uint64_t slot = t + bit * T;
                const bool high = bit < 8 ? ((s.value >> (7 - bit)) & 1) != 0 : s.nack;
                // Data bits come from the sender, the acknowledge from the receiver.
                const bool byModule = bit < 8 ? s.fromModule : !s.fromModule;
                sda.level(slot + T / 4, high, byModule);
                scl.release(slot + T / 2);
                scl.pull(slot + T, false);
            }
            if (s.stretchNs > 0) {
                // The master lets go of SCL on time; the module keeps it low (at its own low
                // level) until it is ready.
                scl.pull(t + 9 * T + T / 2, true);
            }
            break;
        case BusSymbol::Kind::Stop:
            sda.pull(t + T / 4, false);
            scl.release(t + T / 2);
            sda.release(t + T);
            break;
        }
        t += symbolNs(s, T);
    }
}

// Samples one timeline into words, with the noise of `seed`.
void sample(const LineTimeline& line, std::uint16_t* out, std::size_t count, std::uint32_t seed) {
    const auto& tr = line.transitions();
    std::size_t next = 0;
    double fromMv = kBusHighMv; // voltage at the start of the present segment
    double targetMv = kBusHighMv;
    double tauNs = kSclRiseTauNs;
    std::uint64_t segmentAt = 0;
    auto voltageAt = [&](std::uint64_t t) {
        const double dt = static_cast<double>(t - segmentAt);
        if (dt >= kSettledTaus * tauNs) {
            return targetMv;
        }
        return targetMv + (fromMv - targetMv) * std::exp(-dt / tauNs);
    };
    std::uint32_t state = seed | 1u;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t t = static_cast<std::uint64_t>(i) * kSampleIntervalNs;
        while (next < tr.size() && tr[next].atNs <= t) {
            fromMv = voltageAt(tr[next].atNs);
            targetMv = tr[next].targetMv;
            tauNs = tr[next].tauNs;
            segmentAt = tr[next].atNs;
            ++next;
        }
        // xorshift32: cheap, and the same traffic always renders the same words.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const double noise = static_cast<double>(static_cast<int>(state % 13u) - 6);
        const double v = std::clamp(voltageAt(t) + noise, 0.0, 65535.0);
        out[i] = static_cast<std::uint16_t>(std::lround(v));
    }
}

} // namespace

void BusTransaction::add(const BusSymbol& s) {
    symbols.push_back(s);
    duration += symbolNs(s, bitNs);
}

void BusRecorder::append(const BusSymbol& s) {
    BusTransaction& tr = log_.back();
    const std::uint64_t before = tr.durationNs();
    tr.add(s);
    loggedNs_ += tr.durationNs() - before;
}

void BusRecorder::start() {
    if (held()) {
        append({BusSymbol::Kind::RepeatedStart});
        return;
    }
    // Forget what no capture can reach any more.
    while (!log_.empty() && loggedNs_ > kHistoryNs) {
        loggedNs_ -= log_.front().durationNs() + log_.front().bitNs;
        log_.pop_front();
    }
    BusTransaction tr;
    tr.bitNs = bitNs_;
    log_.push_back(std::move(tr));
    loggedNs_ += bitNs_; // the gap after it
    append({BusSymbol::Kind::Start});
}

void BusRecorder::byte(std::uint8_t value, bool nack, bool fromModule, std::uint32_t stretchNs) {
    if (!held()) {
        start();
    }
    BusSymbol s;
    s.kind = BusSymbol::Kind::Byte;
    s.value = value;
    s.nack = nack;
    s.fromModule = fromModule;
    s.stretchNs = stretchNs;
    append(s);
}

void BusRecorder::stop() {
    if (!held()) {
        return;
    }
    append({BusSymbol::Kind::Stop});
    log_.back().open = false;
}

void BusRecorder::render(std::uint16_t* scl, std::uint16_t* sda, std::size_t count) const {
    const std::uint64_t window = static_cast<std::uint64_t>(count) * kSampleIntervalNs;
    // The newest whole transactions that fit after the idle lead-in.
    std::size_t first = log_.size();
    std::uint64_t used = kLeadInNs;
    for (std::size_t i = log_.size(); i-- > 0;) {
        const BusTransaction& tr = log_[i];
        const std::uint64_t need = tr.durationNs() + (i + 1 < log_.size() ? tr.bitNs : 0);
        if (used + need > window) {
            break;
        }
        used += need;
        first = i;
    }
    LineTimeline sclLine(kSclRiseTauNs);
    LineTimeline sdaLine(kSdaRiseTauNs);
    std::uint64_t t = kLeadInNs;
    for (std::size_t i = first; i < log_.size(); ++i) {
        layOut(log_[i], t, sclLine, sdaLine);
        t += log_[i].durationNs() + log_[i].bitNs;
    }
    sample(sclLine, scl, count, 0x5C1u);
    sample(sdaLine, sda, count, 0x5DAu);
}

} // namespace Korvel::Sim::Module
