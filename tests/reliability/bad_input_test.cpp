// Bad input at the C boundary: numbers out of range, sample counts at the edges, lengths 0 and
// 255, and waveform inputs with counts of 0, 1 or below and values that are not numbers. Every
// buffer is exactly as large as the library may use, on the heap, so that AddressSanitizer
// reports any access past it.
#include "korvel/korvel.h"
#include "korvel/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Calls the C interface on simulated instruments with edge values and checks the status, the
// outputs and, for null buffers, the number of requests sent. The fixture resets the simulator and
// turns on the virtual clock before each test, and turns it off afterwards. The device tests
// create a handle for each family, open its port, make the calls and destroy it; the waveform test
// works on arrays alone and opens no port. exact() sizes the buffers and captureWords() works out
// how much a capture may write.
class BadInput : public testing::Test {
protected:
    void SetUp() override {
        korvel_sim_reset();
        korvel_sim_set_virtual_clock(1);
    }
    // GoogleTest also runs this after a failed ASSERT, so the virtual clock does not stay on for
    // later tests.
    void TearDown() override { korvel_sim_set_virtual_clock(0); }
};

// Exactly `n` elements (a zero-length array for n = 0).
template <typename T> std::unique_ptr<T[]> exact(std::size_t n, T fill = T{}) {
    // For n = 0 this is still a non-null pointer, so a length of 0 is tested apart from a null
    // buffer.
    auto p = std::make_unique<T[]>(n);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = fill;
    }
    return p;
}

// The elements a one-trace capture may write: 50 per block of the 16-bit byte count.
std::size_t captureWords(std::uint16_t sampleCount) {
    // The byte count wraps at 16 bits before it is divided. 49 samples are 98 bytes and no full
    // block, 50 give one block of 50 words, and 32767 give 655 blocks or 32750 words. 32768 wraps
    // to 0 bytes, and 65535 wraps to 65534, again 32750 words.
    return static_cast<std::size_t>(static_cast<std::uint16_t>(2u * sampleCount) / 100u) * 50u;
}

// Where a status or value is expected, it is the same for all five families. Calls whose result is
// ignored are there for their memory accesses, with AddressSanitizer as the judge.
TEST_F(BadInput, DeviceOperationsWithNumbersOutOfRange) {
    for (std::int32_t family = 0; family < 5; ++family) {
        AnalyzerHandle a = CreateAnalyzerWrapper(family);
        ASSERT_EQ(OpenUSBPort(a), 1);
        for (std::uint16_t samples : {0, 1, 49, 50, 32767, 32768, 65535}) {
            for (std::uint8_t channel : {0, 1, 2, 3, 200, 255}) {
                auto words = exact<std::uint16_t>(captureWords(samples));
                const auto status = VCC_Monitor(a, channel, samples, words.get());
                // From 32768 samples on, the doubled count no longer fits 16 bits and the call
                // must fail. The channel has no say in the status: 200 and 255 are expected to
                // behave like 0.
                EXPECT_EQ(status, samples >= 32768 ? 0 : 1) << family << " " << samples;
            }
            for (std::uint8_t code : {0, 9, 255}) {
                auto words = exact<std::uint16_t>(captureWords(samples));
                Sig_Monitor(a, code, samples, words.get());
            }
            for (std::uint8_t signal : {0, 3, 4, 255}) {
                auto words = exact<std::uint16_t>(captureWords(samples));
                Sig_Analogue_Monitor(a, signal, samples, words.get());
            }
        }
        for (std::uint32_t samples : {0u, 1u, 65535u, 3276800u, 3276850u, 0xFFFFFFFFu}) {
            // Computed in 64 bits, since doubling 0xFFFFFFFF in 32 bits would wrap and make the
            // request look acceptable.
            const std::uint64_t blocks = 2ull * samples / 100u;
            // 65536 blocks are the most that is accepted: 3276800 samples give exactly that, and
            // 50 more give 65537. A refused call gets buffers of zero words, so a single word
            // written is reported.
            const std::size_t words = blocks > 65536 ? 0 : static_cast<std::size_t>(blocks * 50);
            auto first = exact<std::uint16_t>(words);
            auto second = exact<std::uint16_t>(words);
            const auto status = I2C_Monitor(a, 0, samples, first.get(), second.get());
            EXPECT_EQ(status, blocks > 65536 || 2ull * samples > 0xFFFFFFFFull ? 0 : 1)
                << family << " " << samples;
        }
        for (std::uint8_t level : {0, 1, 20, 21, 255}) {
            // Starts at -7.0 so that the 0.0 expected from VCC_Monitor_Config for a level outside
            // 1 to 20 must have been written by the call.
            auto value = exact<double>(1, -7.0);
            VCC_Monitor_Config(a, level, value.get());
            EXPECT_EQ(value[0], level >= 1 && level <= 20 ? value[0] : 0.0);
            I2C_Monitor_Config(a, level, value.get());
            EXPECT_EQ(value[0], level >= 1 && level <= 20 ? value[0] : 0.0);
        }
        // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
        // not end.
        for (int index = 0; index < 256; ++index) {
            const auto i = static_cast<std::uint8_t>(index);
            auto byte = exact<std::uint8_t>(1);
            auto word = exact<std::uint16_t>(1);
            Sig_Mode(a, i, 1);
            Sig_Mode_Status(a, i, byte.get());
            Sig_Drive(a, i, 1);
            Sig_Read(a, i, byte.get());
            Sig_Meas_PullUP(a, i, word.get());
            I2C_Bus_Meas_PullUP(a, i, word.get());
            I2C_Slave_EEPROM_Write(a, i, i, i);
            I2C_Slave_EEPROM_Read(a, i, byte.get(), i);
            I2C_Bus_Direction(a, i);
        }
        for (std::uint8_t length : {0, 1, 57, 58, 64, 255}) {
            auto data = exact<std::uint8_t>(length, 0x5A);
            EXPECT_EQ(I2C_WritePacket(a, 0xA0, data.get(), length, 1, 1), 1) << int(length);
            EXPECT_EQ(I2C_Master_Write(a, 0xA0, data.get(), length, 1, 1), 1) << int(length);
            auto buffer = exact<std::uint8_t>(length);
            // A read only has to return something other than 0, whereas the two writes above must
            // return exactly 1.
            EXPECT_NE(I2C_Master_Read(a, 0xA0, buffer.get(), length, 1, 1), 0) << int(length);
        }
        DestroyAnalyzerWrapper(a);
    }
}

// A null buffer is treated as every null out-parameter: the request goes out and nothing is
// written through it. A write with no data and a non-zero length is refused unsent, since the
// only bytes it could send are ones the host never gave.
TEST_F(BadInput, NullBuffersAreSkippedOrRefusedForEveryFamily) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture; the handle comes
        // in as the argument.
        std::int32_t (*call)(AnalyzerHandle);
        std::int32_t status;
        std::int32_t frames; // requests that reached the instrument
    };
    // The two writes differ at length 0: WritePacket still sends one request, while Master_Write
    // succeeds without sending any. A read into null sends its request in both rows.
    const Case cases[] = {
        {"Ping", [](AnalyzerHandle a) { return Ping(a, nullptr); }, 1, 1},
        {"Master_Read 8",
         [](AnalyzerHandle a) { return I2C_Master_Read(a, 0xA0, nullptr, 8, 1, 1); }, 1, 1},
        {"Master_Read 0",
         [](AnalyzerHandle a) { return I2C_Master_Read(a, 0xA0, nullptr, 0, 1, 1); }, 1, 1},
        {"WritePacket 5",
         [](AnalyzerHandle a) { return I2C_WritePacket(a, 0xA0, nullptr, 5, 1, 1); }, 0, 0},
        {"WritePacket 0",
         [](AnalyzerHandle a) { return I2C_WritePacket(a, 0xA0, nullptr, 0, 1, 1); }, 1, 1},
        {"Master_Write 100",
         [](AnalyzerHandle a) { return I2C_Master_Write(a, 0xA0, nullptr, 100, 1, 1); }, 0, 0},
        {"Master_Write 0",
         [](AnalyzerHandle a) { return I2C_Master_Write(a, 0xA0, nullptr, 0, 1, 1); }, 1, 0},
    };
    for (std::int32_t family = 0; family < 5; ++family) {
        AnalyzerHandle a = CreateAnalyzerWrapper(family);
        ASSERT_EQ(OpenUSBPort(a), 1);
        for (const Case& c : cases) {
            // Needed before each call: the count would otherwise include requests from opening the
            // port and from earlier cases.
            korvel_sim_clear_frames(family); // the default bench: family n is instrument n
            const auto before = korvel_sim_now_ms();
            EXPECT_EQ(c.call(a), c.status) << c.name << ", family " << family;
            EXPECT_EQ(korvel_sim_frame_count(family), c.frames) << c.name << ", family " << family;
            if (c.status == 0) {
                // The simulator's clock must stand still across a refused call, which shows that
                // it was turned down before any waiting.
                EXPECT_EQ(korvel_sim_now_ms(), before) << c.name << ": refused without a pause";
            }
        }
        // The port is still good: a refused write is not a failed transfer.
        std::uint8_t reply[20];
        EXPECT_EQ(Ping(a, reply), 1) << family;
        DestroyAnalyzerWrapper(a);
    }
}

std::vector<double> values(std::size_t n, double v) {
    return std::vector<double>(n, v);
}

// First come counts at and below the smallest useful one, with inputs that are all NaN or
// infinite; then a full-size waveform in which good and bad samples alternate.
TEST_F(BadInput, WaveformOperationsWithCountsAtTheEdgesAndValuesThatAreNotNumbers) {
    AnalyzerHandle a = CreateAnalyzerWrapper(0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The smallest std::int32_t is included because it has no positive counterpart: negating it
    // overflows, and converting it to an unsigned size gives a huge number.
    for (std::int32_t count : {0, 1, -1, -100, std::numeric_limits<std::int32_t>::min()}) {
        // Inputs and outputs of exactly the entries the count lets the library use.
        const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
        auto t = exact<double>(n, nan), c = exact<double>(n, inf), d = exact<double>(n, nan);
        // starts has one element even when n is 0, so the library may use one entry there; the
        // other arrays then have none.
        auto starts = exact<double>(std::max<std::size_t>(n, 1)), stops = exact<double>(n);
        auto edges = exact<double>(n), levels = exact<double>(n);
        // 77 is a marker. The edge count must be overwritten with 0 even when there is nothing to
        // look at.
        std::int32_t edgeCount = 77, startCount = 77, stopCount = 77;
        EXPECT_EQ(I2C_Get_Edges(a, t.get(), c.get(), d.get(), count, starts.get(), stops.get(),
                                edges.get(), levels.get(), &edgeCount),
                  1);
        EXPECT_EQ(edgeCount, 0);
        // Room for the terminator and nothing else, so a packet text of even one character would
        // overrun it. The 'x' shows whether the call wrote at all.
        auto text = exact<char>(1, 'x');
        const auto direct =
            I2C_GetPacket_Direct(a, t.get(), c.get(), d.get(), count, edges.get(), &edgeCount,
                                 starts.get(), &startCount, stops.get(), &stopCount, text.get());
        // I2C_GetPacket_Direct turns a negative count down and leaves the text alone, unlike
        // I2C_Get_Edges above, which returns 1 and reports no edges. Counts of 0 and 1 are
        // accepted and give an empty string.
        if (count < 0) {
            EXPECT_EQ(direct, 0) << count;
            EXPECT_EQ(text[0], 'x') << "nothing written";
        } else {
            EXPECT_EQ(direct, 1) << count;
            EXPECT_EQ(text[0], '\0');
        }
        auto bits = exact<std::int32_t>(n);
        EXPECT_EQ(I2C_ConvertYdataToBinary(a, edges.get(), starts.get(), levels.get(), &count,
                                           count, 2.4, bits.get()),
                  1);
        auto windowStarts = exact<double>(n);
        // The macro is evaluated for negative counts too, so it has to give a sensible size there;
        // a negative result would turn into a huge allocation.
        auto packetText = exact<char>(KORVEL_PACKET_TEXT_CAPACITY(count, count));
        EXPECT_EQ(I2C_Get_Packets(a, starts.get(), count, stops.get(), count, edges.get(),
                                  bits.get(), count, packetText.get(), windowStarts.get()),
                  1);
        auto stretches = exact<double>(n);
        EXPECT_EQ(I2C_ClockStretching(a, 1.0, starts.get(), count, stops.get(), count, edges.get(),
                                      count, stretches.get()),
                  1);
    }
    for (double poison : {nan, inf, -inf, -1.0, 2.4, -0.0}) {
        const std::size_t n = 64;
        auto t = values(n, poison), c = values(n, poison), d = values(n, poison);
        // Every third sample gets a proper time and an alternating level: 0.0 at index 0, 3.3 at
        // 3, 0.0 at 6. The samples between them keep the poison, and d is poison throughout.
        for (std::size_t i = 0; i < n; i += 3) {
            t[i] = static_cast<double>(i);
            c[i] = (i / 3) % 2 ? 3.3 : 0.0;
        }
        auto edges = exact<double>(n), starts = exact<double>(n), stops = exact<double>(n);
        std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
        std::vector<char> text(KORVEL_PACKET_TEXT_CAPACITY(n, n));
        EXPECT_EQ(I2C_GetPacket_Direct(
                      a, t.data(), c.data(), d.data(), static_cast<std::int32_t>(n), edges.get(),
                      &edgeCount, starts.get(), &startCount, stops.get(), &stopCount, text.data()),
                  1);
        // At most one edge for every two samples, here 32 for 64, however the poisoned values
        // compare.
        EXPECT_LE(edgeCount, static_cast<std::int32_t>(n / 2));
    }
    DestroyAnalyzerWrapper(a);
}

} // namespace
