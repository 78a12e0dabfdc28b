// Bus decoder speed on real traffic: the shared captures' packed logic, remapped to SCL on
// bit 0 and SDA on bit 1 and concatenated until several million samples.
#include "capture/capture.h"
#include "capture/capture_lines.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

namespace bus = Korvel::Bus;
namespace cap = Korvel::Capture;

std::filesystem::path capturesDir() {
    if (const char* dir = std::getenv("KORVEL_CAPTURES_DIR")) {
        return dir;
    }
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "captures";
}

const char* const kSparse[] = {"bus-quirks/st_m24c02_powerup_and_reset.sr",
                               "bus-quirks/24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_"
                               "delay.sr"};
const char* const kDense[] = {"pca9571_warning.sr", "ds3231_ex1.sr",
                              "ad5258_read_eeprom_32_write_eeprom_63_readback_nack_then_ack.sr",
                              "samsung_syncmaster203b.sr", "glasgow-firmware-flash_snippet.sr"};

void appendRemapped(const cap::Capture& c, std::vector<std::uint8_t>& out) {
    const std::size_t n = c.sampleCount();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* s = c.samples.data() + i * c.unitSize;
        const unsigned scl = (s[c.sclBit / 8] >> (c.sclBit % 8)) & 1U;
        const unsigned sda = (s[c.sdaBit / 8] >> (c.sdaBit % 8)) & 1U;
        out.push_back(static_cast<std::uint8_t>(scl | (sda << 1)));
    }
}

// Every capture of the list once, then the whole repeated up to `minSamples`.
std::vector<std::uint8_t> buildSamples(std::initializer_list<const char*> lists,
                                       std::size_t minSamples) {
    // An idle gap after each capture, as scripts/compare-sigrok.sh builds its files, so that
    // no capture's unfinished transaction runs into the next one.
    std::vector<std::uint8_t> once;
    for (const char* name : lists) {
        appendRemapped(cap::readSigrok((capturesDir() / name).string()), once);
        once.insert(once.end(), 4000, 3);
    }
    std::vector<std::uint8_t> all;
    all.reserve(minSamples + once.size());
    while (all.size() < minSamples) {
        all.insert(all.end(), once.begin(), once.end());
    }
    return all;
}

const std::vector<std::uint8_t>& mixedSamples() {
    // All seven captures, mostly the long quiet stretches of the two large ones, as in real
    // monitoring where the bus idles between transactions.
    static const std::vector<std::uint8_t> samples = [] {
        std::vector<std::uint8_t> once;
        for (const char* name : kSparse) {
            appendRemapped(cap::readSigrok((capturesDir() / name).string()), once);
        }
        for (const char* name : kDense) {
            appendRemapped(cap::readSigrok((capturesDir() / name).string()), once);
        }
        std::vector<std::uint8_t> all;
        while (all.size() < 60'000'000) {
            all.insert(all.end(), once.begin(), once.end());
        }
        return all;
    }();
    return samples;
}

const std::vector<std::uint8_t>& denseSamples() {
    // Only the five small captures: busy bus, a line change every few samples.
    static const std::vector<std::uint8_t> samples =
        buildSamples({kDense[0], kDense[1], kDense[2], kDense[3], kDense[4]}, 8'000'000);
    return samples;
}

void reportSamples(benchmark::State& state, std::size_t samples) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}

void BM_ScanPackedLogic(benchmark::State& state) {
    const auto& s = mixedSamples();
    for (auto _ : state) {
        bus::LineTrace trace = bus::linesFromLogic(s, 1, 0, 1, 4e6);
        benchmark::DoNotOptimize(trace.changes.data());
    }
    reportSamples(state, s.size());
}

// The scan alone on a busy bus, into a list of changes.
void BM_ScanPackedLogicBusy(benchmark::State& state) {
    const auto& s = denseSamples();
    std::size_t changes = 0;
    for (auto _ : state) {
        bus::LineTrace trace = bus::linesFromLogic(s, 1, 0, 1, 4e6);
        changes = trace.changes.size();
        benchmark::DoNotOptimize(trace.changes.data());
    }
    reportSamples(state, s.size());
    state.counters["changes"] = static_cast<double>(changes);
}

void BM_DecodePackedLogic(benchmark::State& state) {
    const auto& s = mixedSamples();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const bus::DecodeResult r = bus::decodeLogic(s, 1, 0, 1, 4e6);
        bytes = r.segments.size();
        benchmark::DoNotOptimize(bytes);
    }
    reportSamples(state, s.size());
    state.counters["segments"] = static_cast<double>(bytes);
}

void BM_DecodePackedLogicBusy(benchmark::State& state) {
    const auto& s = denseSamples();
    std::size_t violations = 0;
    for (auto _ : state) {
        const bus::DecodeResult r = bus::decodeLogic(s, 1, 0, 1, 4e6);
        violations = r.timing.violations.size();
        benchmark::DoNotOptimize(r.segments.data());
    }
    reportSamples(state, s.size());
    state.counters["violations"] = static_cast<double>(violations);
}

void BM_DecodeAnalog(benchmark::State& state) {
    const auto& logic = denseSamples();
    const std::size_t n = 2'000'000;
    std::vector<double> t(n), scl(n), sda(n);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = static_cast<double>(i) * 2.5e-7;
        scl[i] = (logic[i] & 1) ? 3.3 : 0.0;
        sda[i] = (logic[i] & 2) ? 3.3 : 0.0;
    }
    for (auto _ : state) {
        const bus::DecodeResult r = bus::decode(bus::linesFromAnalog(t, scl, sda, {3.3}));
        benchmark::DoNotOptimize(r.segments.data());
    }
    reportSamples(state, n);
}

// The whole of `korvel decode FILE` minus printing: unzip, scan, decode, text.
void BM_EndToEndSigrokFile(benchmark::State& state) {
    const std::string path = (capturesDir() / kSparse[0]).string();
    std::size_t samples = 0;
    for (auto _ : state) {
        const cap::Capture c = cap::readCapture(path);
        samples = c.sampleCount();
        const std::string text = bus::packetText(bus::decode(cap::linesFromCapture(c)));
        benchmark::DoNotOptimize(text.data());
    }
    reportSamples(state, samples);
}

// The same file decoded chunk by chunk while it is read (korvel_decode_file's path).
void BM_EndToEndSigrokFileStreamed(benchmark::State& state) {
    const std::string path = (capturesDir() / kSparse[0]).string();
    for (auto _ : state) {
        const std::string text = bus::packetText(cap::decodeFile(path));
        benchmark::DoNotOptimize(text.data());
    }
    reportSamples(state, 15'046'656); // the samples of st_m24c02_powerup_and_reset
}

BENCHMARK(BM_ScanPackedLogic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanPackedLogicBusy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePackedLogic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePackedLogicBusy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAnalog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEndSigrokFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEndSigrokFileStreamed)->Unit(benchmark::kMillisecond);

} // namespace
