// GetDeviceCount plus OpenUSBPort through the libusb layer, as the driver library runs them.
//
// The run first times libusb_init + libusb_exit while no other context exists (what starting
// libusb costs a process that has none) and reports each benchmark's cost as a multiple of that
// ("x_init"): a discovery that starts libusb afresh for every index it probes costs hundreds of
// them, one that keeps a single context a few at most.
// Without instruments it runs anywhere libusb can start; with instruments it needs
// umockdev-wrapper (the emulated devices of tests/libusb).
#include "analyzer/analyzers.h"
#include "platform/libusb/libusb_layer.h"
#if defined(KORVEL_BENCH_HAVE_UMOCKDEV)
#include "libusb/usb_testbed.h"
#endif

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <chrono>
#include <memory>

namespace {

using Korvel::FamilyType;

// The mean cost of starting and stopping libusb once, in seconds.
double initExitSeconds() {
    constexpr int kRounds = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) == 0) {
            libusb_exit(context);
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kRounds;
}

double gInitExitSeconds = 0;

void reportAgainstInit(benchmark::State& state, double seconds) {
    state.counters["x_init"] = seconds / static_cast<double>(state.iterations()) / gInitExitSeconds;
    state.counters["init_us"] = gInitExitSeconds * 1e6;
}

// The library's situation: one layer for the process, one analyzer, nothing attached.
void BM_CountAndOpenWithoutInstrument(benchmark::State& state) {
    static auto* layer = new Korvel::Libusb::LibusbDeviceLayer();
    auto analyzer = Korvel::makeAnalyzer(FamilyType::SFP, *layer);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(analyzer->GetDeviceCount());
        benchmark::DoNotOptimize(analyzer->OpenUSBPort());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportAgainstInit(state, seconds);
}
BENCHMARK(BM_CountAndOpenWithoutInstrument)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(KORVEL_BENCH_HAVE_UMOCKDEV)
// N emulated instruments of other families and one SFP at the end of the bus: discovery probes
// every index before it, then the port opens and closes.
void BM_CountOpenCloseAmongInstruments(benchmark::State& state) {
    if (!Korvel::UsbTest::UsbTestbed::available()) {
        state.SkipWithError("run under umockdev-wrapper for the emulated instruments");
        return;
    }
    Korvel::UsbTest::UsbTestbed testbed;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        testbed.plug(FamilyType::QSFP);
    }
    testbed.plug(FamilyType::SFP);
    static auto* layer = new Korvel::Libusb::LibusbDeviceLayer();
    auto analyzer = Korvel::makeAnalyzer(FamilyType::SFP, *layer);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (analyzer->GetDeviceCount() != 1 || analyzer->OpenUSBPort() != 1) {
            state.SkipWithError("the emulated SFP instrument was not found");
            return;
        }
        analyzer->CloseUSBPort();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportAgainstInit(state, seconds);
}
BENCHMARK(BM_CountOpenCloseAmongInstruments)
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

} // namespace

int main(int argc, char** argv) {
    gInitExitSeconds = initExitSeconds(); // before any benchmark starts a context
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
