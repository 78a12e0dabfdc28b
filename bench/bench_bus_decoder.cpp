// Bus decoder speed on real traffic (the shared captures' packed logic, remapped to SCL on
// bit 0 and SDA on bit 1 and concatenated until several million samples) and on dense
// synthetic traffic, against one plain pass that finds every changed sample of the same logic.
#include "bench_support.h"
#include "capture/capture.h"
#include "capture/capture_lines.h"

#include <korvel/decode.h>

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace bus = Korvel::Bus;
namespace cap = Korvel::Capture;

std::filesystem::path capturesDir() {
    if (const char* dir = std::getenv("KORVEL_CAPTURES_DIR")) {
        return dir;
    }
    return std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "captures";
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

// Dense synthetic traffic of 10^7 and 10^8 samples (10^9 with KORVEL_BENCH_HUGE=1), sampled
// at 2 MHz: a 100 kHz bus within the standard-mode limits.
constexpr double kDenseRate = 2e6;

const std::vector<std::uint8_t>& dense(std::size_t n) {
    static std::map<std::size_t, std::vector<std::uint8_t>> made;
    auto& s = made[n];
    if (s.empty()) {
        s = korvel_bench::denseLogic(n);
    }
    return s;
}

// The limit: one pass over the samples that counts those where SCL or SDA changed, which any
// decoder of this logic has to find: 32 samples at a time against the 32 before them, counted
// in byte lanes that are summed before they can overflow (AVX2 where the processor has it, as
// the decoder uses it).
template <class Lanes> std::size_t countChanges(const std::uint8_t* p, std::size_t n, Lanes lanes) {
    std::size_t unchanged = 0;
    std::size_t i = 1;
    while (i + Lanes::kWidth <= n) {
        typename Lanes::Vector counts = lanes.zero();
        for (int k = 0; k < 255 && i + Lanes::kWidth <= n; ++k, i += Lanes::kWidth) {
            counts = lanes.countUnchanged(counts, p + i);
        }
        unchanged += lanes.sum(counts);
    }
    for (; i < n; ++i) {
        unchanged += ((p[i] ^ p[i - 1]) & 3U) == 0 ? 1U : 0U;
    }
    return n - 1 - unchanged;
}

struct SseLanes {
    using Vector = __m128i;
    static constexpr std::size_t kWidth = 16;
    Vector zero() const { return _mm_setzero_si128(); }
    Vector countUnchanged(Vector counts, const std::uint8_t* at) const {
        const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
        const __m128i moved = _mm_and_si128(_mm_xor_si128(now, before), _mm_set1_epi8(3));
        return _mm_sub_epi8(counts, _mm_cmpeq_epi8(moved, _mm_setzero_si128()));
    }
    std::size_t sum(Vector counts) const {
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
               static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
};

__attribute__((target("avx2"))) std::size_t countChangesAvx2(const std::uint8_t* p, std::size_t n) {
    std::size_t unchanged = 0;
    std::size_t i = 1;
    const __m256i lines = _mm256_set1_epi8(3);
    const __m256i zero = _mm256_setzero_si256();
    while (i + 32 <= n) {
        __m256i counts = zero;
        for (int k = 0; k < 255 && i + 32 <= n; ++k, i += 32) {
            const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1));
            const __m256i moved = _mm256_and_si256(_mm256_xor_si256(now, before), lines);
            counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(moved, zero));
        }
        const __m256i sums = _mm256_sad_epu8(counts, zero);
        for (int lane = 0; lane < 4; ++lane) {
            unchanged += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) * (lane == 0) +
                         static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) * (lane == 1) +
                         static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) * (lane == 2) +
                         static_cast<std::size_t>(_mm256_extract_epi64(sums, 3)) * (lane == 3);
        }
    }
    for (; i < n; ++i) {
        unchanged += ((p[i] ^ p[i - 1]) & 3U) == 0 ? 1U : 0U;
    }
    return n - 1 - unchanged;
}

void EventScan(benchmark::State& state) {
    const auto& s = dense(static_cast<std::size_t>(state.range(0)));
    const bool avx2 = __builtin_cpu_supports("avx2");
    for (auto _ : state) {
        const std::size_t changes = avx2 ? countChangesAvx2(s.data(), s.size())
                                         : countChanges(s.data(), s.size(), SseLanes{});
        benchmark::DoNotOptimize(changes);
    }
    reportSamples(state, s.size());
}

// Segments, bytes and bus errors handed to a sink as found, without timing (the block decoder).
class CountingSink final : public bus::DecodeSink {
public:
    std::size_t bytes = 0;
    void segmentStarted(const bus::Segment&, std::size_t) override {}
    void byteDecoded(const bus::Segment&, std::size_t, std::size_t,
                     const bus::DecodedByte& b) override {
        bytes += b.value;
    }
    void segmentEnded(const bus::Segment&, std::size_t, std::size_t) override {}
    void busError(const bus::BusError&, std::ptrdiff_t) override {}
    void violation(const bus::Violation&, std::ptrdiff_t) override {}
};

void DecodeDenseStreamed(benchmark::State& state) {
    const auto& s = dense(static_cast<std::size_t>(state.range(0)));
    bus::DecodeOptions options;
    options.timing = false;
    for (auto _ : state) {
        CountingSink sink;
        bus::LogicDecoder decoder(1, 0, 1, kDenseRate, sink, options);
        decoder.feed(s);
        decoder.finish();
        benchmark::DoNotOptimize(sink.bytes);
        state.counters["bytes"] = static_cast<double>(decoder.summary().byteCount);
    }
    reportSamples(state, s.size());
}

// Mostly idle traffic (the real captures above), streamed without timing.
void DecodeMixedStreamed(benchmark::State& state) {
    const auto& s = mixedSamples();
    bus::DecodeOptions options;
    options.timing = false;
    for (auto _ : state) {
        CountingSink sink;
        bus::LogicDecoder decoder(1, 0, 1, 4e6, sink, options);
        decoder.feed(s);
        decoder.finish();
        benchmark::DoNotOptimize(sink.bytes);
    }
    reportSamples(state, s.size());
}

// The held result through the library's C entry points: korvel_decode_logic, whose result
// carries the timing report and the per-byte stretch figures, and korvel_decode_logic_events
// without a callback and with the timing off, the held result without them.
void heldResult(benchmark::State& state, bool timing) {
    const auto& s = dense(static_cast<std::size_t>(state.range(0)));
    korvel_decode_settings settings;
    korvel_decode_settings_init(&settings);
    settings.timing = timing ? 1 : 0;
    for (auto _ : state) {
        korvel_decode_result* result = nullptr;
        char error[256] = {};
        const int status =
            timing ? korvel_decode_logic(s.data(), s.size(), 1, 0, 1, kDenseRate, nullptr, &result,
                                         error, sizeof error)
                   : korvel_decode_logic_events(s.data(), s.size(), 1, 0, 1, kDenseRate, &settings,
                                                nullptr, nullptr, &result, error, sizeof error);
        if (status != KORVEL_DECODE_OK) {
            state.SkipWithError(error);
            return;
        }
        state.counters["segments"] = static_cast<double>(korvel_decode_segment_count(result));
        korvel_decode_result_free(result);
    }
    reportSamples(state, s.size());
}

void DecodeDenseHeld(benchmark::State& state) {
    heldResult(state, true);
}

void DecodeDenseHeldUntimed(benchmark::State& state) {
    heldResult(state, false);
}

void denseSizes(benchmark::internal::Benchmark* b) {
    b->Arg(10'000'000)->Arg(100'000'000);
    if (korvel_bench::huge()) {
        b->Arg(1'000'000'000);
    }
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_ScanPackedLogic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanPackedLogicBusy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePackedLogic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePackedLogicBusy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAnalog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEndSigrokFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEndSigrokFileStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeMixedStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(EventScan)->Apply(denseSizes);
BENCHMARK(DecodeDenseStreamed)->Apply(denseSizes);
BENCHMARK(DecodeDenseHeld)->Apply(denseSizes);
BENCHMARK(DecodeDenseHeldUntimed)->Apply(denseSizes);

} // namespace

int main(int argc, char** argv) {
    std::vector<korvel_bench::Target> targets;
    for (const char* n : {"10000000", "100000000", "1000000000"}) {
        const std::string size = n;
        targets.push_back({"DecodeDenseStreamed/" + size + "/iterations:3",
                           "EventScan/" + size + "/iterations:3", 0.25,
                           "streamed decode without timing, of the one-pass event scan"});
        targets.push_back({"DecodeDenseHeldUntimed/" + size + "/iterations:3",
                           "EventScan/" + size + "/iterations:3", 0.25,
                           "held result without timing, of the one-pass event scan"});
        targets.push_back({"DecodeDenseHeldUntimed/" + size + "/iterations:3", "", 1.0,
                           "held result without timing, of 2 G samples/s", 2e9});
        targets.push_back({"DecodeDenseHeld/" + size + "/iterations:3", "", 1.0,
                           "held result with timing and stretches, of 1 G samples/s", 1e9});
    }
    return korvel_bench::runWithTargets(argc, argv, targets);
}
