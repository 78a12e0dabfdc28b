// One Ping round trip through the export on the simulated instrument, which answers at once:
// what is measured is the library's own cost per request (with the bench's bookkeeping),
// which should stay far below what a real instrument takes to answer.
#include "korvel/korvel.h"
#include "korvel/sim.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

void BM_PingThroughExport(benchmark::State& state) {
    korvel_sim_reset();
    korvel_sim_set_virtual_clock(1);
    const int32_t family = static_cast<int32_t>(state.range(0));
    AnalyzerHandle handle = CreateAnalyzerWrapper(family);
    if (handle == nullptr || OpenUSBPort(handle) != 1) {
        state.SkipWithError("no simulated instrument");
        return;
    }
    uint8_t reply[20];
    for (auto _ : state) {
        const int32_t status = Ping(handle, reply);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(reply);
        if (status != 1) {
            state.SkipWithError("Ping failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    DestroyAnalyzerWrapper(handle);
    korvel_sim_reset();
}
BENCHMARK(BM_PingThroughExport)->Arg(KORVEL_FAMILY_QSFP)->Arg(KORVEL_FAMILY_SFP_DD);

// The same with the frame log off the hot path: the part of the cost that is the library's.
void BM_PingWithoutFrameLog(benchmark::State& state) {
    korvel_sim_reset();
    korvel_sim_set_virtual_clock(1);
    AnalyzerHandle handle = CreateAnalyzerWrapper(KORVEL_FAMILY_QSFP);
    if (handle == nullptr || OpenUSBPort(handle) != 1) {
        state.SkipWithError("no simulated instrument");
        return;
    }
    uint8_t reply[20];
    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ping(handle, reply));
        if (++n % 4096 == 0) {
            state.PauseTiming();
            korvel_sim_clear_frames(0);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    DestroyAnalyzerWrapper(handle);
    korvel_sim_reset();
}
BENCHMARK(BM_PingWithoutFrameLog);

} // namespace
