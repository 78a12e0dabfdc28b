// Reading sigrok sessions, on a session of 10^9 samples of dense I2C traffic generated here in
// a temporary folder: the reader's speed against zlib's inflate with CRC-32 on the same chunks
// (the limit of any reader of the format), and the peak memory of korvel_decode_file against
// the bound that decode.h states. Both limits are measured in the same run; the counters
// "of_limit" and "of_bound" are the ratios.
#include "capture/capture.h"
#include "korvel/decode.h"
#include "support/zip_writer.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace cap = Korvel::Capture;

constexpr std::uint64_t kSamples = 1'000'000'000;
constexpr std::size_t kChunk = 4 << 20; // as sigrok writes them
constexpr int kDistinctChunks = 4;
constexpr std::size_t kPiece = 256 * 1024;

// Transactions back to back at 100 kHz on a 1 MHz capture, SCL on bit 0 and SDA on bit 1: a
// START, an address and 16 data bytes acknowledged, a STOP, one bit of idle bus; only idle bus
// after the last transaction that fits, so that every chunk starts idle.
std::string denseTraffic(unsigned seed, std::size_t size) {
    std::mt19937 random(seed);
    std::string s;
    s.reserve(size);
    const auto put = [&](int scl, int sda, int samples) {
        s.append(static_cast<std::size_t>(samples), static_cast<char>(scl | (sda << 1)));
    };
    const auto bit = [&](int b) {
        put(0, s.empty() ? 1 : (s.back() >> 1) & 1, 2); // the data change 2 us into SCL low
        put(0, b, 3);
        put(1, b, 5);
    };
    constexpr std::size_t kTransaction = 17 * 9 * 10 + 40;
    while (s.size() + kTransaction <= size) {
        put(1, 1, 10); // idle
        put(1, 0, 5);  // START
        for (int byte = 0; byte < 17; ++byte) {
            const unsigned value = byte == 0 ? (random() & 0xFE) : random() & 0xFF;
            for (int k = 7; k >= 0; --k) {
                bit((value >> k) & 1);
            }
            bit(0); // ACK
        }
        put(0, 0, 5);
        put(1, 0, 5);
        put(1, 1, 5); // STOP
    }
    put(1, 1, static_cast<int>(size - s.size()));
    return s;
}

struct Chunk {
    std::string packed;
    std::uint32_t crc;
    std::size_t size;
};

struct Session {
    std::filesystem::path dir;
    std::filesystem::path file;
    std::vector<Chunk> chunks; // distinct ones, then the short last one
    std::vector<std::size_t> order;
    ~Session() { std::filesystem::remove_all(dir); }
};

const Session& session() {
    static Session s = [] {
        Session out;
        out.dir =
            std::filesystem::temp_directory_path() / ("korvel-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(out.dir);
        out.file = out.dir / "dense.sr";
        for (int i = 0; i < kDistinctChunks; ++i) {
            const std::string data = denseTraffic(static_cast<unsigned>(i + 1), kChunk);
            out.chunks.push_back(
                {Korvel::Testing::rawDeflate(data), Korvel::Testing::crcOf(data), data.size()});
        }
        const std::size_t whole = kSamples / kChunk;
        const std::string last = denseTraffic(99, kSamples - whole * kChunk);
        out.chunks.push_back(
            {Korvel::Testing::rawDeflate(last), Korvel::Testing::crcOf(last), last.size()});
        for (std::size_t i = 0; i < whole; ++i) {
            out.order.push_back(i % kDistinctChunks);
        }
        out.order.push_back(kDistinctChunks);
        std::FILE* f = std::fopen(out.file.string().c_str(), "wb");
        Korvel::Testing::ZipWriter zip(
            [&](const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), f); });
        zip.add({.name = "version", .data = "2", .deflate = false});
        zip.add({.name = "metadata",
                 .data = "[device 1]\ncapturefile=logic-1\ntotal probes=2\nsamplerate=1 MHz\n"
                         "total analog=0\nprobe1=SCL\nprobe2=SDA\nunitsize=1\n"});
        for (std::size_t i = 0; i < out.order.size(); ++i) {
            const Chunk& c = out.chunks[out.order[i]];
            zip.add({.name = "logic-1-" + std::to_string(i + 1),
                     .compressed = c.packed,
                     .size = c.size,
                     .crc = c.crc,
                     .zip64 = true});
        }
        zip.finish(true);
        std::fclose(f);
        return out;
    }();
    return s;
}

double limitBytesPerSecond = 0; // measured by InflateCrcLimit, which runs first

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// zlib's streaming inflate and CRC-32 of every chunk from memory into one reused piece: what
// reading the session costs before any file, container or decoder work.
void InflateCrcLimit(benchmark::State& state) {
    const Session& s = session();
    std::vector<std::uint8_t> piece(kPiece);
    std::uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::size_t index : s.order) {
            const Chunk& c = s.chunks[index];
            z_stream z{};
            inflateInit2(&z, -MAX_WBITS);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.packed.data()));
            z.avail_in = static_cast<uInt>(c.packed.size());
            uLong crc = 0;
            int status = Z_OK;
            while (status == Z_OK) {
                z.next_out = piece.data();
                z.avail_out = static_cast<uInt>(piece.size());
                status = inflate(&z, Z_NO_FLUSH);
                crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size() - z.avail_out));
            }
            inflateEnd(&z);
            if (status != Z_STREAM_END || crc != c.crc) {
                state.SkipWithError("the generated chunk does not inflate");
            }
            bytes += c.size;
        }
        seconds += secondsSince(start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    limitBytesPerSecond = static_cast<double>(bytes) / seconds;
}

std::uint64_t statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stoull(line.substr(std::strlen(key)));
        }
    }
    return 0;
}

// Peak resident memory above the current size, from now on.
std::uint64_t resetPeakKiB() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak back to the current size
    return statusKiB("VmRSS:");
}

// The sigrok reader streaming the file in pieces: container checks, file reads, inflate, CRC;
// its peak memory against what decode.h states for reading.
void ReadSession(benchmark::State& state) {
    const Session& s = session();
    std::uint64_t bytes = 0;
    std::uint64_t peak = 0;
    double seconds = 0;
    for (auto _ : state) {
        const std::uint64_t before = resetPeakKiB();
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t seen = 0;
        cap::streamSigrok(s.file.string(), {},
                          [&](const cap::Capture&, std::span<const std::uint8_t> piece) {
                              seen += piece.size();
                          });
        if (seen != kSamples) {
            state.SkipWithError("the reader did not deliver every sample");
        }
        bytes += seen;
        seconds += secondsSince(start);
        peak = std::max(peak, statusKiB("VmHWM:") - before);
    }
    const double bound = static_cast<double>(KORVEL_DECODE_FILE_READ_MEMORY) / 1024.0;
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["of_bound"] = static_cast<double>(peak) / bound;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (limitBytesPerSecond > 0) {
        state.counters["of_limit"] = static_cast<double>(bytes) / seconds / limitBytesPerSecond;
    }
}

// korvel_decode_file on the whole session: peak resident memory above what the process held
// before, against KORVEL_DECODE_FILE_READ_MEMORY plus twice the result's memory (the result
// is what stays resident once the call has returned).
void DecodeFilePeakMemory(benchmark::State& state) {
    const Session& s = session();
    for (auto _ : state) {
        const std::uint64_t before = resetPeakKiB();
        korvel_decode_result* result = nullptr;
        char error[256];
        if (korvel_decode_file(s.file.string().c_str(), nullptr, nullptr, &result, error,
                               sizeof error) != KORVEL_DECODE_OK) {
            state.SkipWithError(error);
            return;
        }
        const std::uint64_t peak = statusKiB("VmHWM:") - before;
        malloc_trim(0);
        const std::uint64_t held = statusKiB("VmRSS:") - before;
        const double mib = 1024.0;
        const double bound = static_cast<double>(KORVEL_DECODE_FILE_READ_MEMORY) / (1 << 20) +
                             2.0 * static_cast<double>(held) / mib;
        state.counters["segments"] = static_cast<double>(korvel_decode_segment_count(result));
        state.counters["peak_MiB"] = static_cast<double>(peak) / mib;
        state.counters["result_MiB"] = static_cast<double>(held) / mib;
        state.counters["beside_result_MiB"] = static_cast<double>(peak - held) / mib;
        state.counters["bound_MiB"] = bound;
        state.counters["of_bound"] = static_cast<double>(peak) / mib / bound;
        korvel_decode_result_free(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(kSamples) * state.iterations());
}

// In this order: the reader's ratio to the limit is worked out from the limit's run.
BENCHMARK(InflateCrcLimit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ReadSession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DecodeFilePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
