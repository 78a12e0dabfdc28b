// Many analyzers at once: 64 analyzers of mixed families on 64 simulated instruments, driven
// from 16 threads, with some instruments unplugged and plugged back in the middle. Each
// analyzer's results must match what its own instrument saw.
#include "analyzer/analyzers.h"
#include "korvel/korvel.h"
#include "sim/bench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Korvel;

// Sets up 64 stations on 16 benches, then runs 16 driver threads over them while one more thread
// unplugs and replugs some of the instruments. Each driver takes its stations through six kinds of
// call in turn and compares what comes back with the value it has just sent or the capture it has
// just made, so an answer meant for another station shows as a mismatch. A station's failure text
// is written by its one driver and read by the main thread after the joins, which is why it needs
// no lock.
constexpr int kRacks = 16;  // benches, each shared by four threads
constexpr int kPerRack = 4; // instruments of four different families
// Each thread takes four stations, so kThreads * 4 has to equal kRacks * kPerRack (64 here);
// otherwise some stations would go undriven or the index would run past the end.
constexpr int kThreads = 16;
constexpr int kRoundsPerAnalyzer = 2000;

struct Station {
    // Not owned. The test declares its list of benches before its list of stations, so the benches
    // are destroyed last and this pointer stays valid.
    Sim::Bench* bench;
    std::size_t id;
    FamilyType family;
    std::unique_ptr<AnalyzerBase> analyzer;
    bool unplugsAllowed = false; // the chaos thread may unplug this one
    std::string failure;
};

// A short synthetic bus capture: one write of `value` to address 0x50.
void synthesize(std::uint8_t value, std::vector<double>& t, std::vector<double>& scl,
                std::vector<double>& sda) {
    const auto push = [&](double c, double d) {
        t.push_back(static_cast<double>(t.size() + 1));
        scl.push_back(c);
        sda.push_back(d);
    };
    push(3.3, 3.3);
    push(3.3, 0.0); // START
    // A bit is two samples with the same data level, clock low and then clock high. Data therefore
    // changes only in a sample where the clock is low, and no bit can look like a START or STOP.
    const auto bit = [&](int b) {
        push(0.0, b ? 3.3 : 0.0);
        push(3.3, b ? 3.3 : 0.0);
    };
    // 0xA0 is address 0x50 shifted left by one, with the write bit 0. Two bytes of nine bits at
    // two samples each make 36 samples; two for START and three for STOP bring the capture to 41.
    for (int byte : {0xA0, static_cast<int>(value)}) {
        for (int i = 7; i >= 0; --i) {
            bit((byte >> i) & 1);
        }
        bit(0); // ACK
    }
    push(0.0, 0.0);
    push(3.3, 0.0);
    push(3.3, 3.3); // STOP
}

// The text the decoder must give: each byte as two lower-case hex digits, then its ACK bit. Value
// 0x3C gives "a0 0 3c 0".
std::string hexText(std::uint8_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "a0 0 %02x 0", value);
    return text;
}

void drive(Station& s, std::mt19937& random) {
    auto& a = *s.analyzer;
    const auto fail = [&](const std::string& what) {
        if (s.failure.empty()) {
            s.failure = what;
        }
    };
    for (int round = 0; round < kRoundsPerAnalyzer && s.failure.empty(); ++round) {
        if (!a.port->isOpen()) {
            // A failed reopen uses up its round, so the loop ends after 2000 rounds however long
            // the instrument stays away.
            if (a.OpenUSBPort() != 1) {
                continue; // unplugged just now
            }
        }
        // A call to an instrument that may vanish can fail at any moment, so a bad status counts
        // only for stable stations.
        const bool stable = !s.unplugsAllowed;
        const std::uint8_t value = static_cast<std::uint8_t>(random());
        switch (round % 6) {
        case 0: {
            std::uint8_t identity[20]{};
            const auto status = a.Ping(identity);
            if (stable && status != 1) {
                fail("Ping " + std::to_string(status));
            }
            break;
        }
        case 1: {
            // The emulated EEPROM of this analyzer's own instrument.
            const std::uint8_t offset = static_cast<std::uint8_t>(round);
            std::uint8_t back = 0;
            const auto w = a.I2C_Slave_EEPROM_Write(offset, value, 0);
            const auto r = a.I2C_Slave_EEPROM_Read(offset, &back, 0);
            // Both calls must report success first: after a failed one, `back` says nothing about
            // the EEPROM.
            if (w == 1 && r == 1 && back != value) {
                fail("EEPROM read back " + std::to_string(back) + " for " + std::to_string(value));
            }
            // Looks into the instrument directly, past the library, so a write and a read that
            // both went to the same wrong instrument are still caught.
            if (w == 1 && s.bench->instrument(s.id).eepromByte(0, offset) != value && stable) {
                fail("EEPROM write did not reach its instrument");
            }
            break;
        }
        case 2: {
            const std::uint16_t frequency = static_cast<std::uint16_t>(100 + round);
            std::uint16_t f = 0, p = 0;
            std::uint8_t m = 0;
            if (a.I2C_Master_Config(frequency, value, 0x1234) == 1 &&
                a.I2C_Master_Config_status(&f, &m, &p) == 1 && (f != frequency || m != value)) {
                fail("master configuration of another instrument came back");
            }
            break;
        }
        case 3: {
            std::vector<std::uint16_t> samples(200, 0xFFFF);
            const auto status = a.VCC_Monitor(0, 200, samples.data());
            if (stable && status != 1) {
                fail("VCC_Monitor " + std::to_string(status));
            }
            break;
        }
        case 4: {
            std::uint8_t state = 0;
            a.Sig_Drive(0, value & 1);
            a.Sig_Read(0, &state);
            break;
        }
        case 5: {
            std::vector<double> t, scl, sda;
            // The decoder works on host data alone, so its result is checked even where unplugs
            // are allowed.
            synthesize(value, t, scl, sda);
            const auto n = static_cast<std::int32_t>(t.size());
            std::vector<double> edges(n), starts(n), stops(n);
            std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
            std::vector<char> text(KORVEL_PACKET_TEXT_CAPACITY(n, n));
            if (a.I2C_GetPacket_Direct(t.data(), scl.data(), sda.data(), n, edges.data(),
                                       &edgeCount, starts.data(), &startCount, stops.data(),
                                       &stopCount, text.data()) != 1 ||
                hexText(value) != text.data()) {
                fail(std::string("decode gave '") + text.data() + "'");
            }
            break;
        }
        }
    }
}

TEST(Concurrency, SixtyFourAnalyzersFromSixteenThreadsWithUnplugs) {
    std::vector<std::unique_ptr<Sim::Bench>> racks;
    std::vector<std::unique_ptr<Station>> stations;
    for (int r = 0; r < kRacks; ++r) {
        auto bench = std::make_unique<Sim::Bench>();
        bench->clock().setVirtual(true);
        for (int k = 0; k < kPerRack; ++k) {
            const auto family = static_cast<FamilyType>((r + k) % kFamilyCount);
            auto s = std::make_unique<Station>();
            s->bench = bench.get();
            s->family = family;
            s->id = bench->attach(family);
            s->analyzer = makeAnalyzer(family, *bench);
            // Picks stations 0, 16, 32 and 48. All four fall to thread 0, so every station of the
            // other threads is held to the strict checks, though threads 1 to 3 share those
            // benches.
            s->unplugsAllowed = (r % 4 == 0) && k == 0;
            stations.push_back(std::move(s));
        }
        racks.push_back(std::move(bench));
    }

    std::atomic<bool> done{false};
    std::thread chaos([&] {
        // Unplugs and plugs back the first instrument of every fourth rack while the threads run.
        std::mt19937 random(99);
        while (!done) {
            for (auto& s : stations) {
                if (s->unplugsAllowed) {
                    s->bench->unplug(s->id);
                    std::this_thread::yield();
                    s->bench->replug(s->id);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 300));
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            // Thread t drives analyzers t, t + 16, t + 32, t + 48: four different racks, so
            // each rack's bench is used by four threads at once.
            for (int j = 0; j < 4; ++j) {
                // Thread 5, for example, drives stations 5, 21, 37 and 53 one after the other: the
                // second instrument of racks 1, 5, 9 and 13.
                drive(*stations[static_cast<std::size_t>(t + kThreads * j)], random);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Set only after the drivers are joined, so the unplugging lasts for their whole run. The
    // chaos thread finishes its pass first, which leaves every instrument plugged in.
    done = true;
    chaos.join();

    for (std::size_t i = 0; i < stations.size(); ++i) {
        EXPECT_EQ(stations[i]->failure, "")
            << "analyzer " << i << " (" << kFamilies[static_cast<int>(stations[i]->family)].name
            << ")";
    }
}

} // namespace
