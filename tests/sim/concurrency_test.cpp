// Many analyzers on many threads against one bench, while instruments come and go.
#include "analyzer/analyzers.h"
#include "sim/bench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Korvel::Sim {
namespace {

TEST(BenchConcurrency, SixtyFourAnalyzersOnSixteenThreads) {
    Bench bench;
    bench.clock().setVirtual(true);
    for (const auto& profile : kFamilies) {
        bench.attach(profile.type);
    }
    // Attached after the fixed instruments, so it can leave while another QSFP stays on the bench.
    const std::size_t spare = bench.attach(FamilyType::QSFP); // comes and goes

    constexpr int kThreads = 16;
    constexpr int kPerThread = 4;
    constexpr int kRounds = 200;
    std::atomic<int> completed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<AnalyzerBase>> analyzers;
            for (int k = 0; k < kPerThread; ++k) {
                // Thread t takes four consecutive table entries, wrapping at the end: with five
                // families, thread 1 gets entries 4, 0, 1 and 2. Threads therefore share
                // instruments.
                analyzers.push_back(
                    makeAnalyzer(kFamilies[(t * kPerThread + k) % kFamilyCount].type, bench));
                analyzers.back()->OpenUSBPort();
            }
            std::uint8_t reply[PING_REPLY_LENGTH];
            for (int round = 0; round < kRounds; ++round) {
                for (auto& a : analyzers) {
                    std::uint8_t direction = 0;
                    // Both requests must succeed for the round to count, so a single lost reply
                    // leaves the total below 12,800.
                    if (a->Ping(reply) == 1 && a->I2C_Bus_Direction_Status(&direction) != 0) {
                        ++completed;
                    }
                    // Pauses once per analyzer and round, whatever the requests returned, which is
                    // why the pause count below has the same product.
                    bench.sleepMs(1);
                }
            }
        });
    }
    std::thread churn([&] {
        while (!stop) {
            bench.unplug(spare);
            std::vector<InterfaceInfo> interfaces;
            bench.listInterfaces(interfaces);
            bench.replug(spare);
            // Copies the log of an instrument that the workers are writing to at the same time.
            bench.instrument(0).frames();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    // Set only after the workers are joined, so the churn overlaps all their requests; joining
    // churn before this would never return.
    stop = true;
    churn.join();
    // The five fixed instruments never left, so every request was answered.
    EXPECT_EQ(completed.load(), kThreads * kPerThread * kRounds);
    EXPECT_EQ(bench.clock().pauses().size(),
              static_cast<std::size_t>(kThreads * kPerThread * kRounds));
}

} // namespace
} // namespace Korvel::Sim
