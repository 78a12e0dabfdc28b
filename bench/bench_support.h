// What the decoding benchmarks share: dense synthetic I2C traffic, and a main() that runs the
// benchmarks (medians of five repetitions unless told otherwise) and then prints, for every
// target, the measured rate divided by the limit measured in the same run.
#pragma once

#include "support/dense_logic.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace korvel_bench {

using Korvel::Testing::denseLogic;

// Sizes from the environment: KORVEL_BENCH_HUGE=1 adds 10^9 samples.
inline bool huge() {
    const char* v = std::getenv("KORVEL_BENCH_HUGE");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

struct Target {
    std::string name;      // benchmark, e.g. "DecodeDense/100000000"
    std::string limit;     // the benchmark it is measured against; empty: `fixedLimit`
    double atLeast;        // the ratio it must reach
    std::string what;      // what the ratio means
    double fixedLimit = 0; // items per second, for a target stated as a rate
};

// Collects the medians (or the single runs) of items_per_second by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) {
                continue;
            }
            std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median") {
                    continue;
                }
                rates[name] = it->second.value;
            } else if (rates.find(name) == rates.end() || run.repetitions <= 1) {
                rates[name] = it->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
};

// Runs the registered benchmarks and prints each target's ratio; non-zero when one is missed.
inline int runWithTargets(int argc, char** argv, const std::vector<Target>& targets) {
    std::vector<char*> args(argv, argv + argc);
    // The machine is shared: repetitions of different benchmarks are interleaved, so that a
    // rate and its limit see the same load, and medians are compared.
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    }
    if (!given) {
        args.push_back(repetitions.data());
        args.push_back(aggregates.data());
        args.push_back(interleave.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int missed = 0;
    std::printf("\n%-44s %12s %12s %8s %8s\n", "target", "rate/s", "limit/s", "ratio", "needed");
    for (const Target& t : targets) {
        const auto rate = reporter.rates.find(t.name);
        const auto found = reporter.rates.find(t.limit);
        if (rate == reporter.rates.end() || (t.limit.size() > 0 && found == reporter.rates.end())) {
            continue; // filtered out, or a size not run
        }
        const double limitRate = t.limit.empty() ? t.fixedLimit : found->second;
        const double ratio = rate->second / limitRate;
        const bool met = ratio >= t.atLeast;
        missed += met ? 0 : 1;
        std::printf("%-44s %12.4g %12.4g %8.3f %8.3f  %s  (%s)\n", t.name.c_str(), rate->second,
                    limitRate, ratio, t.atLeast, met ? "met" : "MISSED", t.what.c_str());
    }
    return missed == 0 ? 0 : 1;
}

} // namespace korvel_bench
