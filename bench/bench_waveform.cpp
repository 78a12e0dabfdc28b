// Direct packet extraction on synthetic captures of 10^6 and 10^7 samples, beside the memory
// limit (one plain pass over the three arrays) and the plain std::map oracle.
//
// The figures that matter, from one run:
//   Direct/10000000 items/s divided by MemoryLimit/10000000 items/s  (target >= 0.5)
//   OracleDirect/1000000 time divided by Direct/1000000 time          (target >= 30)
//   Direct/10000000 time per item divided by Direct/1000000's         (target <= 1.3)
#include "analyzer/analyzers.h"
#include "korvel/korvel.h"
#include "transport/null_device_layer.h"
#include "waveform/oracle.h"
#include "waveform/synth_capture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

struct Host {
    synth::Capture capture;
    std::vector<double> edges, starts, stops;
    std::vector<char> text;
    std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;

    explicit Host(std::size_t samples) : capture(synth::makeCapture(samples, 2024)) {
        const std::size_t n = capture.times.size();
        edges.resize(n);
        starts.assign(n, 0.0);
        stops.assign(n, 0.0);
        // Sized from the counts of a first pass, as the header documents.
        std::vector<double> levels(n);
        std::int32_t found = 0;
        oracle::getEdges(capture.times.data(), capture.scl.data(), capture.sda.data(),
                         static_cast<std::int32_t>(n), starts.data(), stops.data(), edges.data(),
                         levels.data(), &found);
        const auto stopsFound =
            static_cast<std::int32_t>(std::find(stops.begin(), stops.end(), 0.0) - stops.begin());
        text.resize(static_cast<std::size_t>(KORVEL_PACKET_TEXT_CAPACITY(stopsFound, found)));
        rezero();
    }

    std::int32_t count() const { return static_cast<std::int32_t>(capture.times.size()); }

    // The START and STOP arrays must be zero on entry; only the leading entries were written.
    void rezero() {
        std::fill(starts.begin(), starts.begin() + std::min<std::size_t>(starts.size(), 1 << 20),
                  0.0);
        std::fill(stops.begin(), stops.begin() + std::min<std::size_t>(stops.size(), 1 << 20), 0.0);
    }
    void rezeroWritten() {
        std::fill(starts.begin(), starts.begin() + startCount + 1, 0.0);
        std::fill(stops.begin(), stops.begin() + stopCount + 1, 0.0);
    }
};

Host& host(std::size_t samples) {
    static std::map<std::size_t, std::unique_ptr<Host>> hosts;
    auto& slot = hosts[samples];
    if (!slot) {
        slot = std::make_unique<Host>(samples);
    }
    return *slot;
}

Korvel::AnalyzerBase& analyzer() {
    static Korvel::NullDeviceLayer layer;
    static const std::unique_ptr<Korvel::AnalyzerBase> instance = Korvel::makeAnalyzer(0, layer);
    return *instance;
}

// One pass over the three arrays that counts SCL crossings of 2.4 V and sums the other two,
// unrolled so that the compiler keeps it at memory speed: the limit any decoder must read at.
void MemoryLimit(benchmark::State& state) {
    Host& h = host(static_cast<std::size_t>(state.range(0)));
    const double* t = h.capture.times.data();
    const double* scl = h.capture.scl.data();
    const double* sda = h.capture.sda.data();
    const std::size_t n = h.capture.times.size();
    for (auto _ : state) {
        std::int64_t crossings = 0;
        double sum[4] = {0, 0, 0, 0};
        std::size_t i = 0;
        for (; i + 4 < n; i += 4) {
            for (std::size_t j = 0; j < 4; ++j) {
                crossings += (scl[i + j] < 2.4) & (scl[i + j + 1] > 2.4);
                sum[j] += sda[i + j] + t[i + j];
            }
        }
        for (; i + 1 < n; ++i) {
            crossings += (scl[i] < 2.4) & (scl[i + 1] > 2.4);
            sum[0] += sda[i] + t[i];
        }
        benchmark::DoNotOptimize(crossings);
        benchmark::DoNotOptimize(sum[0] + sum[1] + sum[2] + sum[3]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(n));
}

void Direct(benchmark::State& state) {
    Host& h = host(static_cast<std::size_t>(state.range(0)));
    Korvel::AnalyzerBase& a = analyzer();
    for (auto _ : state) {
        const std::int32_t r = a.I2C_GetPacket_Direct(
            h.capture.times.data(), h.capture.scl.data(), h.capture.sda.data(), h.count(),
            h.edges.data(), &h.edgeCount, h.starts.data(), &h.startCount, h.stops.data(),
            &h.stopCount, h.text.data());
        benchmark::DoNotOptimize(r);
        h.rezeroWritten();
    }
    if (h.capture.expectedText != h.text.data()) {
        state.SkipWithError("packet text differs from the synthetic capture's");
    }
    state.counters["edges"] = h.edgeCount;
    state.counters["stops"] = h.stopCount;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * h.count());
}

void OracleDirect(benchmark::State& state) {
    Host& h = host(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const std::int32_t r = oracle::getPacketDirect(
            h.capture.times.data(), h.capture.scl.data(), h.capture.sda.data(), h.count(),
            h.edges.data(), &h.edgeCount, h.starts.data(), &h.startCount, h.stops.data(),
            &h.stopCount, h.text.data());
        benchmark::DoNotOptimize(r);
        h.rezeroWritten();
    }
    if (h.capture.expectedText != h.text.data()) {
        state.SkipWithError("packet text differs from the synthetic capture's");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * h.count());
}

// Times exported at a coarse resolution (2 us: about two clock pulses share a time): edge
// times repeat, so the steps take their exact general paths. No target, but no cliff either.
void DirectRepeatedTimes(benchmark::State& state) {
    static Host h(static_cast<std::size_t>(state.range(0)));
    static const bool rounded = [] {
        for (double& t : h.capture.times) {
            t = std::floor(t / 2e-6) * 2e-6;
        }
        return true;
    }();
    benchmark::DoNotOptimize(rounded);
    Korvel::AnalyzerBase& a = analyzer();
    for (auto _ : state) {
        const std::int32_t r = a.I2C_GetPacket_Direct(
            h.capture.times.data(), h.capture.scl.data(), h.capture.sda.data(), h.count(),
            h.edges.data(), &h.edgeCount, h.starts.data(), &h.startCount, h.stops.data(),
            &h.stopCount, h.text.data());
        benchmark::DoNotOptimize(r);
        std::fill(h.starts.begin(), h.starts.end(), 0.0);
        std::fill(h.stops.begin(), h.stops.end(), 0.0);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * h.count());
}

BENCHMARK(MemoryLimit)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Direct)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(OracleDirect)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(DirectRepeatedTimes)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

} // namespace
