// The waveform operations of the analyzer as pure functions on caller-owned arrays.
//
// They give exactly the results of the analyzer operations of the same names but keep their
// working data in flat arrays: real captures have strictly increasing times, which every
// function detects in one pass and then serves with binary searches; unsorted, repeated and
// NaN times take an exact general path. Storage failures leave as standard exceptions; the
// analyzer turns them into the result 0.
#pragma once

#include "waveform/function_ref.h"

#include <cstddef>
#include <cstdint>

namespace Korvel::Waveform {

inline constexpr double LOGIC_THRESHOLD = 2.4;
inline constexpr double DROPPED_EDGE_MARK = -1.0;

// Receives count bits and returns a new[] buffer of count / 4 hex digits.
using HexConverter = FunctionRef<char*(const std::int32_t* bits, std::int32_t count)>;

// SCL rising edges (with the SDA level at each), STARTs and STOPs. Writes only the events
// found, and edgeCount last.
std::int32_t getEdges(const double* sampleTimes, const double* sclSamples, const double* sdaSamples,
                      std::int32_t sampleCount, double* startTimes, double* stopTimes,
                      double* edgeTimes, double* edgeLevels, std::int32_t* edgeCount);

std::int32_t convertYdataToBinary(double* edgeTimes, const double* startTimes,
                                  const double* edgeLevels, const std::int32_t* edgeCount,
                                  std::int32_t startCount, double threshold,
                                  std::int32_t* edgeBits);

// A count that is not a multiple of four drops the trailing bits; zero or below gives a
// buffer of zero bytes.
char* convertBinaryToHex(const std::int32_t* bits, std::int32_t count);

std::int32_t getPackets(const double* startTimes, std::int32_t startCount, const double* stopTimes,
                        std::int32_t stopCount, const double* edgeTimes,
                        const std::int32_t* edgeBits, std::int32_t edgeCount, char* packetText,
                        double* packetStartTimes, HexConverter toHex);

// Exactly the length (without the terminator) of the text getPackets writes for these
// arguments, from the same kept edges and windows, without the bits or the text.
std::size_t packetTextLength(const double* startTimes, std::int32_t startCount,
                             const double* stopTimes, std::int32_t stopCount,
                             const double* edgeTimes, std::int32_t edgeCount);

std::int32_t clockStretching(double clockPeriod, const double* startTimes, std::int32_t startCount,
                             const double* stopTimes, std::int32_t stopCount,
                             const double* edgeTimes, std::int32_t edgeCount,
                             double* stretchDurations);

// Leading entries of a zero-filled START or STOP array, scanning at most edgeCount entries;
// entries from `readable` on are read as zero.
std::int32_t countLeadingTimes(const double* times, std::int32_t edgeCount);
std::int32_t countLeadingTimes(const double* times, std::int32_t edgeCount, std::size_t readable);

// The three steps of direct extraction, so that the analyzer can route them through its
// table of operations.
struct DirectSteps {
    FunctionRef<std::int32_t(const double*, const double*, const double*, std::int32_t, double*,
                             double*, double*, double*, std::int32_t*)>
        getEdges;
    FunctionRef<std::int32_t(double*, const double*, const double*, const std::int32_t*,
                             std::int32_t, double, std::int32_t*)>
        convertYdataToBinary;
    FunctionRef<std::int32_t(const double*, std::int32_t, const double*, std::int32_t,
                             const double*, const std::int32_t*, std::int32_t, char*, double*)>
        getPackets;
};

// A negative sampleCount gives 0 with nothing written. The edge levels are kept in the back
// half of the caller's STOP array (zero on entry, and zero again before packet decoding);
// the other working arrays are sized by the edges found.
std::int32_t getPacketDirect(const double* sampleTimes, const double* sclSamples,
                             const double* sdaSamples, std::int32_t sampleCount, double* edgeTimes,
                             std::int32_t* edgeCount, double* startTimes, std::int32_t* startCount,
                             double* stopTimes, std::int32_t* stopCount, char* packetText,
                             const DirectSteps& steps);

} // namespace Korvel::Waveform
