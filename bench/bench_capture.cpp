// Capture cost: 10,000-sample VCC_Monitor and I2C_Monitor calls on the simulated instrument
// with the virtual clock, so that no pause waits. The figure that matters is CPU time per
// block: it must stay far below the protocol's own 1 ms pause per fetch.
//
// "Sim" runs against the bench (the simulated instrument's own work included); "Library" runs
// against a device layer that answers at once, leaving only the library's own work.
#include "analyzer/analyzers.h"
#include "sim/bench.h"
#include "sim/module_slot.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace Korvel;

constexpr std::uint16_t kVccSamples = 10000;
constexpr std::uint32_t kBusSamples = 10000;
constexpr std::int64_t kVccBlocks = kVccSamples * 2 / CAPTURE_BLOCK_BYTES;
constexpr std::int64_t kBusBlocks = kBusSamples * 2 / CAPTURE_BLOCK_BYTES;

// Answers every read in full (a capture start with the byte 1) and never waits.
class InstantLayer final : public DeviceLayer {
public:
    bool listInterfaces(std::vector<InterfaceInfo>& interfaces) override {
        interfaces = {{"\\\\?\\usb#instant", "USB\\VID_04D8&PID_00B2\\0001"}};
        return true;
    }
    PipeHandle openPipe(const std::string&, PipeAccess access) override {
        return access == PipeAccess::Write ? 1 : 2;
    }
    TransferOutcome write(PipeHandle, const std::uint8_t*, std::uint32_t size,
                          std::uint32_t) override {
        return {size, TransferErrorKind::None, 0, false};
    }
    TransferOutcome read(PipeHandle, std::uint8_t* buffer, std::uint32_t capacity,
                         std::uint32_t) override {
        std::fill_n(buffer, capacity, std::uint8_t{1});
        return {capacity, TransferErrorKind::None, 0, false};
    }
    void cancel(PipeHandle) override {}
    bool close(PipeHandle) override { return true; }
    void sleepMs(std::uint32_t) override {}
};

struct SimSetup {
    SimSetup() {
        bench.clock().setVirtual(true);
        bench.setSlotFactory([](FamilyType f) { return Sim::makeSimpleMemorySlot(f); });
        bench.attach(FamilyType::QSFP);
        analyzer = makeAnalyzer(FamilyType::QSFP, bench);
        analyzer->OpenUSBPort();
    }
    Sim::Bench bench;
    std::unique_ptr<AnalyzerBase> analyzer;
};

void perBlock(benchmark::State& state, std::int64_t blocks) {
    state.counters["per_block"] = benchmark::Counter(static_cast<double>(blocks),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_VccMonitor_Sim(benchmark::State& state) {
    SimSetup setup;
    std::vector<std::uint16_t> samples(kVccSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.analyzer->VCC_Monitor(0, kVccSamples, samples.data()));
        setup.bench.clock().clearPauses();
        setup.bench.instrument(0).clearFrames();
    }
    perBlock(state, kVccBlocks);
}
BENCHMARK(BM_VccMonitor_Sim);

void BM_I2cMonitor_Sim(benchmark::State& state) {
    SimSetup setup;
    std::vector<std::uint16_t> first(kBusSamples), second(kBusSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            setup.analyzer->I2C_Monitor(0, kBusSamples, first.data(), second.data()));
        setup.bench.clock().clearPauses();
        setup.bench.instrument(0).clearFrames();
    }
    perBlock(state, kBusBlocks);
}
BENCHMARK(BM_I2cMonitor_Sim);

void BM_VccMonitor_Library(benchmark::State& state) {
    InstantLayer layer;
    auto analyzer = makeAnalyzer(FamilyType::QSFP, layer);
    analyzer->OpenUSBPort();
    std::vector<std::uint16_t> samples(kVccSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer->VCC_Monitor(0, kVccSamples, samples.data()));
    }
    perBlock(state, kVccBlocks);
}
BENCHMARK(BM_VccMonitor_Library);

void BM_I2cMonitor_Library(benchmark::State& state) {
    InstantLayer layer;
    auto analyzer = makeAnalyzer(FamilyType::QSFP, layer);
    analyzer->OpenUSBPort();
    std::vector<std::uint16_t> first(kBusSamples), second(kBusSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            analyzer->I2C_Monitor(0, kBusSamples, first.data(), second.data()));
    }
    perBlock(state, kBusBlocks);
}
BENCHMARK(BM_I2cMonitor_Library);

} // namespace
