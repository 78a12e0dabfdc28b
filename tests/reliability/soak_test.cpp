// A bounded soak: many requests on one simulated instrument, with memory and open descriptors
// read before and after. The test command runs a reduced form; KORVEL_SOAK_REQUESTS sets the
// number of requests (one million for the full run).
#include "analyzer/analyzers.h"
#include "sim/bench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

namespace {

using namespace Korvel;

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

TEST(Soak, MemoryAndDescriptorsStayFlat) {
    const char* setting = std::getenv("KORVEL_SOAK_REQUESTS");
    const long requests = setting != nullptr ? std::atol(setting) : 100000;
    Sim::Bench bench;
    bench.clock().setVirtual(true);
    const auto id = bench.attach(FamilyType::QSFP_DD);
    bench.instrument(id).setFrameLogCapacity(1024); // the log is bounded, as in the library's bench
    auto analyzer = makeAnalyzer(FamilyType::QSFP_DD, bench);
    ASSERT_EQ(analyzer->OpenUSBPort(), 1);

    const auto exercise = [&](long n) {
        std::uint8_t identity[20];
        std::uint8_t buffer[16];
        double level = 0;
        for (long i = 0; i < n; ++i) {
            switch (i % 4) {
            case 0:
                ASSERT_EQ(analyzer->Ping(identity), 1);
                break;
            case 1:
                ASSERT_EQ(analyzer->I2C_Master_Read(0xA0, buffer, 16, 1, 1), 1);
                break;
            case 2:
                ASSERT_EQ(analyzer->I2C_Monitor_Config_Status(&level), 1);
                break;
            default:
                if (i % 1000 == 3) { // now and then the port goes and comes back
                    ASSERT_TRUE(analyzer->CloseUSBPort());
                    ASSERT_EQ(analyzer->OpenUSBPort(), 1);
                }
                ASSERT_EQ(analyzer->I2C_Slave_EEPROM_Write(static_cast<std::uint8_t>(i), 1, 0), 1);
            }
        }
    };
    exercise(requests / 10); // warm up: allocator pools, the module's pages
    const long residentBefore = residentKiB();
    const int descriptorsBefore = openDescriptors();
    const auto start = std::chrono::steady_clock::now();
    exercise(requests);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long residentAfter = residentKiB();
    const int descriptorsAfter = openDescriptors();
    std::printf("soak: %ld requests in %.2f s, resident %ld KiB before, %ld KiB after, "
                "descriptors %d before, %d after\n",
                requests, seconds, residentBefore, residentAfter, descriptorsBefore,
                descriptorsAfter);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers hold freed memory back on purpose; their own leak check stands in.
    (void)residentBefore;
#else
    EXPECT_LT(residentAfter - residentBefore, 2048) << "resident size grew";
#endif
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
}

} // namespace
