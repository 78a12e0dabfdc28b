// The two implementations under test behind one shape: the analyzer's operations (the fast
// code, reached through the table of operations) and the plain oracle.
#pragma once

#include "analyzer/analyzers.h"
#include "transport/null_device_layer.h"
#include "waveform/oracle.h"

#include <bit>
#include <cstdint>
#include <memory>

namespace waveform_test {

// Both objects are function-local statics, so they are built on the first call and shared by the
// calls after it. Statics are destroyed in reverse order of construction, so declaring the layer
// first makes it outlive the analyzer that was made with it; keep the two lines in this order.
inline Korvel::AnalyzerBase& analyzer() {
    static Korvel::NullDeviceLayer layer;
    static const std::unique_ptr<Korvel::AnalyzerBase> instance = Korvel::makeAnalyzer(0, layer);
    return *instance;
}

// Forwards to the shared analyzer under the same member names as Oracle, so a typed test can take
// either struct as its template argument. A changed parameter list here has to be matched by the
// oracle function, or the shared test bodies stop compiling.
struct Fast {
    static constexpr const char* name = "fast";
    static std::int32_t getEdges(const double* t, const double* scl, const double* sda,
                                 std::int32_t n, double* starts, double* stops, double* edges,
                                 double* levels, std::int32_t* count) {
        return analyzer().I2C_Get_Edges(t, scl, sda, n, starts, stops, edges, levels, count);
    }
    static std::int32_t toBits(double* edges, const double* starts, const double* levels,
                               const std::int32_t* count, std::int32_t startCount, double threshold,
                               std::int32_t* bits) {
        return analyzer().I2C_ConvertYdataToBinary(edges, starts, levels, count, startCount,
                                                   threshold, bits);
    }
    // The caller owns the returned array; the tests hold it in a unique_ptr<char[]>, so it is
    // released with delete[].
    static char* toHex(const std::int32_t* bits, std::int32_t count) {
        return analyzer().I2C_ConvertBinaryToHex(bits, count);
    }
    static std::int32_t packets(const double* starts, std::int32_t startCount, const double* stops,
                                std::int32_t stopCount, const double* edges,
                                const std::int32_t* bits, std::int32_t count, char* text,
                                double* windowStarts) {
        return analyzer().I2C_Get_Packets(starts, startCount, stops, stopCount, edges, bits, count,
                                          text, windowStarts);
    }
    static std::int32_t stretching(double period, const double* starts, std::int32_t startCount,
                                   const double* stops, std::int32_t stopCount, const double* edges,
                                   std::int32_t count, double* out) {
        return analyzer().I2C_ClockStretching(period, starts, startCount, stops, stopCount, edges,
                                              count, out);
    }
    static std::int32_t direct(const double* t, const double* scl, const double* sda,
                               std::int32_t n, double* edges, std::int32_t* edgeCount,
                               double* starts, std::int32_t* startCount, double* stops,
                               std::int32_t* stopCount, char* text) {
        return analyzer().I2C_GetPacket_Direct(t, scl, sda, n, edges, edgeCount, starts, startCount,
                                               stops, stopCount, text);
    }
};

// These members are constant function pointers rather than functions, but a call such as
// Impl::toBits(...) is written the same way for both structs.
struct Oracle {
    static constexpr const char* name = "oracle";
    static constexpr auto getEdges = oracle::getEdges;
    static constexpr auto toBits = oracle::convertYdataToBinary;
    static constexpr auto toHex = oracle::convertBinaryToHex;
    static constexpr auto packets = oracle::getPackets;
    static constexpr auto stretching = oracle::clockStretching;
    // Callers fill starts and stops with 0.0, not with the sentinel, because the counts are found
    // by looking for where the positive times end.
    static constexpr auto direct = oracle::getPacketDirect;
};

// Outputs are copies or differences of inputs, so the two must agree to the bit (NaN
// payloads and the sign of zero included).
inline bool sameBits(double a, double b) {
    // Plain == would not do: it makes a NaN differ from itself and makes -0.0 equal to 0.0.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline constexpr double kSentinel = 12345.678; // pre-filled into every output entry
// Neither 0 nor 1, so an entry that was not written cannot pass for a bit.
inline constexpr std::int32_t kBitSentinel = 77;
inline constexpr char kTextSentinel = '#';

} // namespace waveform_test
