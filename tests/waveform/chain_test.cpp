// The waveform operations reach their inner steps through the table of operations, and no
// exception leaves them.
#include "analyzer/analyzer_base.h"
#include "transport/null_device_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

using Korvel::AnalyzerBase;

// Replaces the waveform steps to record the calls; the device operations do nothing.
class RecordingAnalyzer final : public AnalyzerBase {
public:
    explicit RecordingAnalyzer(Korvel::DeviceLayer& layer)
        : AnalyzerBase(layer, "vid_04d8&pid_00b2") {}

    // Steps in the order they were entered. The waveform overrides push their name before calling
    // the base, so a step that throws is still recorded.
    std::vector<std::string> calls;
    // While empty, the base conversion runs; once set, it takes the place of the hex step and its
    // exceptions pass straight into the packet step that called it.
    std::function<char*(const std::int32_t*, std::int32_t)> hex;
    // Raises only the reported edge count. The arrays still hold what the base step wrote, so the
    // count claims edges that were never stored.
    std::int32_t extraEdges = 0;
    // Negative keeps the real result. Zero cannot serve as the "off" value, because forcing a 0 is
    // just what one test needs.
    std::int32_t packetsResult = -1;
    double seenThreshold = 0.0;
    std::int32_t seenStartCount = -1;

    std::int32_t I2C_Get_Edges(const double* t, const double* scl, const double* sda,
                               std::int32_t n, double* starts, double* stops, double* edges,
                               double* levels, std::int32_t* count) override {
        calls.push_back("edges");
        // The base runs first so that its arrays and count are real; the extra edges are added
        // afterwards, since the base call would otherwise work on a count already changed.
        const std::int32_t r =
            AnalyzerBase::I2C_Get_Edges(t, scl, sda, n, starts, stops, edges, levels, count);
        *count += extraEdges;
        return r;
    }
    std::int32_t I2C_ConvertYdataToBinary(double* edges, const double* starts, const double* levels,
                                          const std::int32_t* count, std::int32_t startCount,
                                          double threshold, std::int32_t* bits) override {
        calls.push_back("bits");
        seenThreshold = threshold;
        seenStartCount = startCount;
        return AnalyzerBase::I2C_ConvertYdataToBinary(edges, starts, levels, count, startCount,
                                                      threshold, bits);
    }
    std::int32_t I2C_Get_Packets(const double* starts, std::int32_t startCount, const double* stops,
                                 std::int32_t stopCount, const double* edges,
                                 const std::int32_t* bits, std::int32_t count, char* text,
                                 double* windowStarts) override {
        calls.push_back("packets");
        const std::int32_t r = AnalyzerBase::I2C_Get_Packets(
            starts, startCount, stops, stopCount, edges, bits, count, text, windowStarts);
        // Only the return value is replaced. The text and window starts stay as the base wrote
        // them, which separates the reported result from the decoded data.
        return packetsResult >= 0 ? packetsResult : r;
    }
    char* I2C_ConvertBinaryToHex(const std::int32_t* bits, std::int32_t count) override {
        // The bit count becomes part of the name, so "hex8" also proves that eight data bits were
        // passed, without the ninth, the acknowledge bit.
        calls.push_back("hex" + std::to_string(count));
        return hex ? hex(bits, count) : AnalyzerBase::I2C_ConvertBinaryToHex(bits, count);
    }

    // From here on the overrides return 0 and leave their output pointers untouched, so a test
    // must not read a value back through them.
    std::int32_t VCC_Monitor(std::uint8_t, std::uint16_t, std::uint16_t*) override { return 0; }
    std::int32_t VCC_Monitor_Config(std::uint8_t, double*) override { return 0; }
    std::int32_t VCC_Monitor_Config_Status(double*) override { return 0; }
    std::int32_t I2C_Monitor(std::uint8_t, std::uint32_t, std::uint16_t*, std::uint16_t*) override {
        return 0;
    }
    std::int32_t I2C_Monitor_Config(std::uint8_t, double*) override { return 0; }
    std::int32_t I2C_Monitor_Config_Status(double*) override { return 0; }
    std::int32_t I2C_Bus_Direction(std::uint8_t) override { return 0; }
    std::int32_t I2C_Bus_Direction_Status(std::uint8_t*) override { return 0; }
    std::int32_t I2C_Master_Config(std::uint16_t, std::uint8_t, std::uint16_t) override {
        return 0;
    }
    std::int32_t I2C_Master_Config_status(std::uint16_t*, std::uint8_t*, std::uint16_t*) override {
        return 0;
    }
    std::int32_t I2C_Slave_EEPROM_Write(std::uint8_t, std::uint8_t, std::uint8_t) override {
        return 0;
    }
    std::int32_t I2C_Slave_EEPROM_Read(std::uint8_t, std::uint8_t*, std::uint8_t) override {
        return 0;
    }
    std::int32_t Sig_Mode(std::uint8_t, std::uint8_t) override { return 0; }
    std::int32_t Sig_Mode_Status(std::uint8_t, std::uint8_t*) override { return 0; }
    std::int32_t Sig_Drive(std::uint8_t, std::uint8_t) override { return 0; }
    std::int32_t Sig_Read(std::uint8_t, std::uint8_t*) override { return 0; }
    std::int32_t I2C_Bus_Meas_PullUP(std::uint8_t, std::uint16_t*) override { return 0; }
};

// The layer is declared before the analyzer because the analyzer is built from a reference to it;
// members are also destroyed in reverse order. Each test gets a fresh fixture, so the call list
// starts empty.
class WaveformChain : public ::testing::Test {
protected:
    Korvel::NullDeviceLayer layer;
    RecordingAnalyzer analyzer{layer};
};

// Two bytes, a5 acknowledged and 3c not, between a START at 0.5 and a STOP at 100.
struct TwoBytes {
    std::vector<double> edges;
    std::vector<std::int32_t> bits;
    TwoBytes() {
        const unsigned bytes[] = {0xa5, 0x3c};
        for (int n = 0; n < 2; ++n) {
            // Most significant bit first, as on the bus: 0xa5 gives 1 0 1 0 0 1 0 1.
            for (int b = 7; b >= 0; --b) {
                bits.push_back(static_cast<std::int32_t>((bytes[n] >> b) & 1u));
            }
            // The ninth bit is the byte index: 0 (acknowledged) after the first byte, 1 (not
            // acknowledged) after the second.
            bits.push_back(n);
        }
        for (std::size_t k = 0; k < bits.size(); ++k) {
            // The 18 bits get the times 1.0 to 18.0, one edge per bit, strictly inside the window
            // from 0.5 to 100.
            edges.push_back(1.0 + static_cast<double>(k));
        }
    }
};

TEST_F(WaveformChain, PacketDecodingConvertsEveryByteThroughTheTable) {
    const TwoBytes in;
    analyzer.hex = [](const std::int32_t*, std::int32_t) {
        // Two characters without a terminator, so the packet step may take exactly two digits.
        // Neither 'z' nor 'y' is a hex digit, so finding them in the text proves that the
        // replacement was used. The test does not free the buffer.
        char* text = new char[2];
        text[0] = 'z';
        text[1] = 'y';
        return text;
    };
    const double starts[] = {0.5}, stops[] = {100};
    char text[32];
    double windowStarts[1];
    EXPECT_EQ(analyzer.I2C_Get_Packets(starts, 1, stops, 1, in.edges.data(), in.bits.data(),
                                       static_cast<std::int32_t>(in.edges.size()), text,
                                       windowStarts),
              1);
    EXPECT_STREQ(text, "zy 0 zy 1");
    // 18 edges make two groups of nine, hence two conversions of eight bits each, after the packet
    // step itself.
    EXPECT_EQ(analyzer.calls, (std::vector<std::string>{"packets", "hex8", "hex8"}));
}

TEST_F(WaveformChain, ExceptionsInsidePacketDecodingGiveZeroAndWriteNothing) {
    const TwoBytes in;
    const double starts[] = {0.5}, stops[] = {100};
    // One thrower uses a standard exception and the other a plain int, so a handler for
    // std::exception alone would let the second escape.
    const std::vector<std::function<char*(const std::int32_t*, std::int32_t)>> throwers = {
        [](const std::int32_t*, std::int32_t) -> char* { throw std::bad_alloc(); },
        [](const std::int32_t*, std::int32_t) -> char* { throw 42; },
    };
    for (const auto& thrower : throwers) {
        analyzer.hex = thrower;
        char text[32];
        // Both outputs are filled with recognisable values first. The very first byte throws, so a
        // window start stored before its text was converted would show up below.
        std::memset(text, '#', sizeof text);
        double windowStarts[1] = {-7.0};
        EXPECT_EQ(analyzer.I2C_Get_Packets(starts, 1, stops, 1, in.edges.data(), in.bits.data(),
                                           static_cast<std::int32_t>(in.edges.size()), text,
                                           windowStarts),
                  0);
        EXPECT_EQ(text[0], '#');
        EXPECT_EQ(windowStarts[0], -7.0);
    }
}

// One START, one byte 0x81 acknowledged, one STOP, 20 samples per bit.
struct Waveform {
    std::vector<double> t, scl, sda;
    void add(double c, double d) {
        // The size is read before the push, so times run 1, 2, 3 and so on, and none is zero.
        t.push_back(static_cast<double>(t.size() + 1));
        scl.push_back(c);
        sda.push_back(d);
    }
    Waveform() {
        add(3.3, 3.3);
        add(3.3, 0.0); // START
        // Bits of 0x81, then a 0 as acknowledge. Each takes two samples, and SDA changes only
        // while SCL is low, because a change during high would count as a START or STOP.
        for (const int bit : {1, 0, 0, 0, 0, 0, 0, 1, 0}) {
            const double level = bit != 0 ? 3.3 : 0.0;
            add(0.0, level);
            add(3.3, level); // rising edge
        }
        // SCL must go low and high once more so that SDA can rise during high. That adds a tenth
        // rising edge, which belongs to no byte.
        add(0.0, 0.0);
        add(3.3, 0.0);
        add(3.3, 3.3); // STOP
    }
};

TEST_F(WaveformChain, DirectExtractionRunsTheThreeStepsThroughTheTable) {
    const Waveform w;
    const std::size_t n = w.t.size();
    std::vector<double> edges(n), starts(n, 0.0), stops(n, 0.0);
    std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
    char text[64];
    EXPECT_EQ(analyzer.I2C_GetPacket_Direct(w.t.data(), w.scl.data(), w.sda.data(),
                                            static_cast<std::int32_t>(n), edges.data(), &edgeCount,
                                            starts.data(), &startCount, stops.data(), &stopCount,
                                            text),
              1);
    // The order matters as much as the names: edges feed the bits, and both feed the packets. The
    // single hex call comes from inside the packet step.
    EXPECT_EQ(analyzer.calls, (std::vector<std::string>{"edges", "bits", "packets", "hex8"}));
    EXPECT_EQ(analyzer.seenThreshold, 2.4);
    EXPECT_EQ(analyzer.seenStartCount, 1);
    // Nine bit edges plus the one before the STOP. Only one whole group of nine exists, so the
    // tenth adds nothing to the text.
    EXPECT_EQ(edgeCount, 10);
    EXPECT_EQ(startCount, 1);
    EXPECT_EQ(stopCount, 1);
    EXPECT_STREQ(text, "81 0");
}

TEST_F(WaveformChain, DirectExtractionReportsThePacketStepResult) {
    const Waveform w;
    const std::size_t n = w.t.size();
    std::vector<double> edges(n), starts(n, 0.0), stops(n, 0.0);
    std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;
    char text[64];
    // The capture decodes normally, so a 0 from the direct call can only come from the packet
    // step's return value.
    analyzer.packetsResult = 0;
    EXPECT_EQ(analyzer.I2C_GetPacket_Direct(w.t.data(), w.scl.data(), w.sda.data(),
                                            static_cast<std::int32_t>(n), edges.data(), &edgeCount,
                                            starts.data(), &startCount, stops.data(), &stopCount,
                                            text),
              0);
}

TEST_F(WaveformChain, DirectExtractionRefusesMoreEdgesThanTheSamplesHold) {
    // The edge levels have room for sampleCount / 2 edges, as many as any capture can hold; a
    // replaced edge step that reports more must not make the later steps run past it, and the
    // caller's STOP array must come back zero behind the STOPs.
    const Waveform w;
    const std::size_t n = w.t.size();
    std::vector<double> edges(n), starts(n, 0.0), stops(n, 0.0);
    std::int32_t edgeCount = 0, startCount = -1, stopCount = -1;
    char text[64];
    // The waveform has 23 samples, so 11 is added to the 10 real edges. The reported 21 exceeds
    // the limit of 23 / 2 = 11.
    analyzer.extraEdges = static_cast<std::int32_t>(n / 2);
    EXPECT_EQ(analyzer.I2C_GetPacket_Direct(w.t.data(), w.scl.data(), w.sda.data(),
                                            static_cast<std::int32_t>(n), edges.data(), &edgeCount,
                                            starts.data(), &startCount, stops.data(), &stopCount,
                                            text),
              0);
    // The refusal has to come straight after the edge step, before the bit step could read levels
    // that do not exist.
    EXPECT_EQ(analyzer.calls, (std::vector<std::string>{"edges"}));
    // Still the value set before the call: a refused capture leaves the caller's START count
    // unwritten.
    EXPECT_EQ(startCount, -1);
    EXPECT_EQ(std::count(stops.begin() + 1, stops.end(), 0.0),
              static_cast<std::ptrdiff_t>(n - 1)); // one STOP in this waveform
}

} // namespace
