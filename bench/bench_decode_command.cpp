// korvel decode as a whole process on generated dense sigrok sessions of 10^8 samples (and
// 10^9 with KORVEL_BENCH_HUGE=1), text and JSON, at 1, 2 and 4 inflating threads, against the
// limit of reading the same file in this process (open, inflate with CRC-32, one scan for the
// changed samples) on one thread; its peak resident memory against the 64 MiB bound; and,
// with KORVEL_BENCH_SIGROK=1 and sigrok-cli installed, sigrok-cli's I2C decoder on the same
// 10^8-sample file.
#include "bench_support.h"
#include "capture/input.h"
#include "capture/sigrok_session.h"
#include "support/sigrok_file.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cap = Korvel::Capture;

constexpr double kBoundBytes = 64.0 * 1024 * 1024;

const fs::path& workDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("korvel-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

struct RemoveWork {
    ~RemoveWork() {
        std::error_code ignored;
        fs::remove_all(workDir(), ignored);
    }
} removeWork;

const std::string& session(std::size_t samples) {
    static std::map<std::size_t, std::string> made;
    std::string& path = made[samples];
    if (path.empty()) {
        path = (workDir() / ("dense-" + std::to_string(samples) + ".sr")).string();
        Korvel::Testing::writeSigrokLogic(path, korvel_bench::denseLogic(samples), 2e6);
    }
    return path;
}

struct Finished {
    double seconds;
    double peakBytes;
};

// Runs a program with standard output to /dev/null; its wall time and peak resident memory.
Finished runProgram(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (std::string& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {-1, 0};
    }
    return {seconds, static_cast<double>(usage.ru_maxrss) * 1024.0};
}

void report(benchmark::State& state, std::size_t samples) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(samples));
}

// The limit: the file read here on one thread, every piece inflated and CRC-checked and
// scanned once for the samples where SCL or SDA changed.
void ReadLimit(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const std::string& path = session(samples);
    for (auto _ : state) {
        const cap::ReadOptions read;
        const cap::SigrokSession s(cap::openFileSource(path), read);
        // Eight samples a word against the eight before them (the scan itself runs at several
        // times the rate of inflate, so the limit is the reading).
        constexpr std::uint64_t kLines = 0x0303030303030303ULL;
        constexpr std::uint64_t kLow = 0x0101010101010101ULL;
        std::size_t changes = 0;
        std::uint64_t before = 0x0303030303030303ULL;
        const cap::ChunkSink scan = [&](const cap::Capture&, std::span<const std::uint8_t> piece) {
            const std::size_t words = piece.size() / 8;
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t now;
                std::memcpy(&now, piece.data() + 8 * w, 8);
                const std::uint64_t moved = (now ^ ((now << 8) | (before >> 56))) & kLines;
                changes += static_cast<std::size_t>((((moved | (moved >> 1)) & kLow) * kLow) >> 56);
                before = now;
            }
        };
        s.read(read, &scan);
        benchmark::DoNotOptimize(changes);
    }
    report(state, samples);
}

void Command(benchmark::State& state, bool json) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const std::string threads = std::to_string(state.range(1));
    const std::string& path = session(samples);
    double peak = 0;
    for (auto _ : state) {
        std::vector<std::string> argv = {KORVEL_CLI_EXE};
        if (json) {
            argv.push_back("--json");
        }
        argv.insert(argv.end(), {"decode", path, "--threads", threads});
        const Finished f = runProgram(argv);
        if (f.seconds < 0) {
            state.SkipWithError("korvel decode failed");
            return;
        }
        state.SetIterationTime(f.seconds);
        peak = std::max(peak, f.peakBytes);
    }
    state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
    state.counters["of_bound"] = peak / kBoundBytes;
    report(state, samples);
}

void Text(benchmark::State& state) {
    Command(state, false);
}
void Json(benchmark::State& state) {
    Command(state, true);
}

// sigrok-cli's I2C decoder on the same file, annotations as its users ask for them.
void SigrokCli(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const std::string& path = session(samples);
    for (auto _ : state) {
        const Finished f = runProgram(
            {"sigrok-cli", "-i", path, "-P", "i2c:scl=SCL:sda=SDA", "-A",
             "i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:data-"
             "write"});
        if (f.seconds < 0) {
            state.SkipWithError("sigrok-cli failed");
            return;
        }
        state.SetIterationTime(f.seconds);
    }
    report(state, samples);
}

void sizes(benchmark::internal::Benchmark* b, bool threads) {
    std::vector<std::int64_t> n = {100'000'000};
    if (korvel_bench::huge()) {
        n.push_back(1'000'000'000);
    }
    for (const std::int64_t s : n) {
        if (threads) {
            for (const std::int64_t t : {1, 2, 4}) {
                b->Args({s, t});
            }
        } else {
            b->Args({s});
        }
    }
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(ReadLimit)->Apply([](auto* b) { sizes(b, false); });
BENCHMARK(Text)->Apply([](auto* b) { sizes(b, true); }) -> UseManualTime();
BENCHMARK(Json)->Apply([](auto* b) { sizes(b, true); }) -> UseManualTime();

} // namespace

int main(int argc, char** argv) {
    const char* sigrok = std::getenv("KORVEL_BENCH_SIGROK");
    if (sigrok != nullptr && std::string(sigrok) == "1") {
        benchmark::RegisterBenchmark("SigrokCli", SigrokCli)
            ->Args({100'000'000})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime();
    }
    std::vector<korvel_bench::Target> targets;
    for (const char* n : {"100000000", "1000000000"}) {
        const std::string size = n;
        const std::string limit = "ReadLimit/" + size + "/iterations:1";
        for (const char* t : {"1", "2", "4"}) {
            for (const char* form : {"Text", "Json"}) {
                targets.push_back(
                    {std::string(form) + "/" + size + "/" + t + "/iterations:1/manual_time", limit,
                     std::string(t) == "1" ? 0.5 : 0.75,
                     std::string("whole process, ") + t +
                         " thread(s), of reading the file on one thread"});
            }
        }
        for (const char* t : {"2", "4"}) {
            targets.push_back({"Text/" + size + "/" + t + "/iterations:1/manual_time", "", 1.0,
                               std::string("whole process, ") + t + " threads, of 1 G samples/s",
                               1e9});
        }
        targets.push_back({"Text/" + size + "/4/iterations:1/manual_time",
                           "SigrokCli/100000000/iterations:1/repeats:1/manual_time", 100.0,
                           "whole process, times sigrok-cli on the 10^8-sample file"});
    }
    return korvel_bench::runWithTargets(argc, argv, targets);
}
