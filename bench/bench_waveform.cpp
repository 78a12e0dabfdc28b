// Direct packet extraction on synthetic captures of 10^6, 10^7 and 10^8 samples, beside the
// memory limit (one plain pass over the three arrays) and the plain std::map oracle. The text
// buffer is sized by korvel_decode_exported_text_length, as a host sizes it.
//
// The ratios printed at the end, from the same run:
//   Direct / MemoryLimit at each size            (target >= 0.75)
//   Direct/1000000 / OracleDirect/1000000         (target >= 30)
#include "analyzer/analyzers.h"
#include "bench_support.h"
#include "korvel/decode.h"
#include "korvel/korvel.h"
#include "transport/null_device_layer.h"
#include "waveform/oracle.h"
#include "waveform/synth_capture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <vector>

namespace {

// Zero-filled host arrays from calloc: the pages nobody writes are never touched, as with a
// host that allocates them so, and a 10^8-sample capture stays within the machine's memory.
struct ZeroedDoubles {
    explicit ZeroedDoubles(std::size_t n)
        : data(static_cast<double*>(std::calloc(std::max<std::size_t>(n, 1), sizeof(double)))) {
        if (data == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~ZeroedDoubles() { std::free(data); }
    ZeroedDoubles(const ZeroedDoubles&) = delete;
    ZeroedDoubles& operator=(const ZeroedDoubles&) = delete;
    double* data;
};

struct Host {
    synth::Capture capture;
    ZeroedDoubles edges, starts, stops;
    std::vector<char> text;
    std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;

    explicit Host(std::size_t samples)
        : capture(synth::makeCapture(samples, 2024)), edges(capture.times.size()),
          starts(capture.times.size()), stops(capture.times.size()) {
        // The exact length from the decode library; the header's capacity formula would ask
        // for stops x edges here (1.5 GB at 10^7 samples for a text of 2 MB).
        const int64_t length = korvel_decode_exported_text_length(
            capture.times.data(), capture.scl.data(), capture.sda.data(), count());
        text.resize(static_cast<std::size_t>(std::max<int64_t>(length, 0)) + 1);
    }

    std::int32_t count() const { return static_cast<std::int32_t>(capture.times.size()); }

    // The START and STOP arrays must be zero on entry; only the leading entries were written.
    void rezeroWritten() {
        std::fill(starts.data, starts.data + startCount + 1, 0.0);
        std::fill(stops.data, stops.data + stopCount + 1, 0.0);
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
        const std::int32_t r = a.I2C_GetPacket_Direct(h.capture.times.data(), h.capture.scl.data(),
                                                      h.capture.sda.data(), h.count(), h.edges.data,
                                                      &h.edgeCount, h.starts.data, &h.startCount,
                                                      h.stops.data, &h.stopCount, h.text.data());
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

// The first step alone (edge extraction), to show where the time of Direct goes.
void Edges(benchmark::State& state) {
    Host& h = host(static_cast<std::size_t>(state.range(0)));
    Korvel::AnalyzerBase& a = analyzer();
    std::vector<double> levels(h.capture.times.size() / 2 + 1);
    for (auto _ : state) {
        const std::int32_t r = a.I2C_Get_Edges(
            h.capture.times.data(), h.capture.scl.data(), h.capture.sda.data(), h.count(),
            h.starts.data, h.stops.data, h.edges.data, levels.data(), &h.edgeCount);
        benchmark::DoNotOptimize(r);
    }
    std::fill(h.starts.data, h.starts.data + h.capture.times.size(), 0.0);
    std::fill(h.stops.data, h.stops.data + h.capture.times.size(), 0.0);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * h.count());
}

void OracleDirect(benchmark::State& state) {
    Host& h = host(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const std::int32_t r = oracle::getPacketDirect(
            h.capture.times.data(), h.capture.scl.data(), h.capture.sda.data(), h.count(),
            h.edges.data, &h.edgeCount, h.starts.data, &h.startCount, h.stops.data, &h.stopCount,
            h.text.data());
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
    const std::size_t n = h.capture.times.size();
    for (auto _ : state) {
        const std::int32_t r = a.I2C_GetPacket_Direct(h.capture.times.data(), h.capture.scl.data(),
                                                      h.capture.sda.data(), h.count(), h.edges.data,
                                                      &h.edgeCount, h.starts.data, &h.startCount,
                                                      h.stops.data, &h.stopCount, h.text.data());
        benchmark::DoNotOptimize(r);
        std::fill(h.starts.data, h.starts.data + n, 0.0);
        std::fill(h.stops.data, h.stops.data + n, 0.0);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * h.count());
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1'000'000)->Arg(10'000'000)->Arg(100'000'000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(MemoryLimit)->Apply(sizes);
BENCHMARK(Direct)->Apply(sizes);
BENCHMARK(Edges)->Apply(sizes);
BENCHMARK(OracleDirect)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(DirectRepeatedTimes)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    std::vector<korvel_bench::Target> targets;
    for (const char* n : {"1000000", "10000000", "100000000"}) {
        targets.push_back({std::string("Direct/") + n, std::string("MemoryLimit/") + n, 0.75,
                           "I2C_GetPacket_Direct, of one plain read of its three arrays"});
    }
    targets.push_back({"Direct/1000000", "OracleDirect/1000000", 30.0,
                       "I2C_GetPacket_Direct, times the std::map oracle"});
    return korvel_bench::runWithTargets(argc, argv, targets);
}
