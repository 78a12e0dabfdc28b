// The waveform operations of AnalyzerBase. The work is done by the pure functions of
// src/waveform; this file routes their inner steps through the table of operations, so that a
// class replacing one step changes the chain, and keeps every exception inside.
#include "analyzer/analyzer_base.h"
#include "waveform/waveform.h"

namespace Korvel {

// The samples go straight to Waveform::getEdges. The output arrays and the edge count are the
// caller's storage, handed on as bare pointers with no check of null or size here.
std::int32_t AnalyzerBase::I2C_Get_Edges(const double* sampleTimes, const double* sclSamples,
                                         const double* sdaSamples, std::int32_t sampleCount,
                                         double* startTimes, double* stopTimes, double* edgeTimes,
                                         double* edgeLevels, std::int32_t* edgeCount) {
    try {
        return Waveform::getEdges(sampleTimes, sclSamples, sdaSamples, sampleCount, startTimes,
                                  stopTimes, edgeTimes, edgeLevels, edgeCount);
    } catch (...) {
        // An exception becomes a plain 0 for the caller. Whatever was already written to the
        // output arrays is not undone.
        return 0;
    }
}

// edgeTimes is the only array besides edgeBits passed without const, so a caller must not count on
// the times staying as they were. The edge count comes by pointer here but by value in
// I2C_Get_Packets.
std::int32_t AnalyzerBase::I2C_ConvertYdataToBinary(double* edgeTimes, const double* startTimes,
                                                    const double* edgeLevels,
                                                    const std::int32_t* edgeCount,
                                                    std::int32_t startCount, double threshold,
                                                    std::int32_t* edgeBits) {
    try {
        return Waveform::convertYdataToBinary(edgeTimes, startTimes, edgeLevels, edgeCount,
                                              startCount, threshold, edgeBits);
    } catch (...) {
        return 0;
    }
}

std::int32_t AnalyzerBase::I2C_Get_Packets(const double* startTimes, std::int32_t startCount,
                                           const double* stopTimes, std::int32_t stopCount,
                                           const double* edgeTimes, const std::int32_t* edgeBits,
                                           std::int32_t edgeCount, char* packetText,
                                           double* packetStartTimes) {
    try {
        // Calls the member, not Waveform::convertBinaryToHex, so a class that replaces the hex
        // step is heard here and, through I2C_Get_Packets, in the direct chain too.
        auto toHex = [this](const std::int32_t* bits, std::int32_t count) {
            return I2C_ConvertBinaryToHex(bits, count);
        };
        return Waveform::getPackets(startTimes, startCount, stopTimes, stopCount, edgeTimes,
                                    edgeBits, edgeCount, packetText, packetStartTimes, toHex);
    } catch (...) {
        // A std::bad_alloc from the hex step that Waveform::getPackets lets through also ends here
        // as 0.
        return 0;
    }
}

// Not exported: a storage failure leaves as std::bad_alloc, for packet decoding to catch.
char* AnalyzerBase::I2C_ConvertBinaryToHex(const std::int32_t* bits, std::int32_t count) {
    // The pointer is returned just as Waveform hands it out, so a replacement must allocate its
    // text the same way.
    return Waveform::convertBinaryToHex(bits, count);
}

// Stands outside the direct chain: it works on start, stop and edge times the caller already has,
// and has no inner step to route.
std::int32_t AnalyzerBase::I2C_ClockStretching(double clockPeriod, const double* startTimes,
                                               std::int32_t startCount, const double* stopTimes,
                                               std::int32_t stopCount, const double* edgeTimes,
                                               std::int32_t edgeCount, double* stretchDurations) {
    try {
        return Waveform::clockStretching(clockPeriod, startTimes, startCount, stopTimes, stopCount,
                                         edgeTimes, edgeCount, stretchDurations);
    } catch (...) {
        return 0;
    }
}

// Goes from samples to packet text in one call. Edge levels, bits, the threshold and the packet
// start times are not parameters, so Waveform::getPacketDirect supplies them to the steps itself
// and the host does not get them back.
std::int32_t AnalyzerBase::I2C_GetPacket_Direct(const double* sampleTimes, const double* sclSamples,
                                                const double* sdaSamples, std::int32_t sampleCount,
                                                double* edgeTimes, std::int32_t* edgeCount,
                                                double* startTimes, std::int32_t* startCount,
                                                double* stopTimes, std::int32_t* stopCount,
                                                char* packetText) {
    try {
        // The base version of each step catches its own exceptions, so a failing step reaches
        // getPacketDirect as a returned 0, not as an exception.
        auto getEdges = [this](const double* t, const double* scl, const double* sda,
                               std::int32_t n, double* starts, double* stops, double* edges,
                               double* levels, std::int32_t* count) {
            return I2C_Get_Edges(t, scl, sda, n, starts, stops, edges, levels, count);
        };
        auto toBits = [this](double* edges, const double* starts, const double* levels,
                             const std::int32_t* count, std::int32_t startN, double threshold,
                             std::int32_t* bits) {
            return I2C_ConvertYdataToBinary(edges, starts, levels, count, startN, threshold, bits);
        };
        // Nests the routing: this step enters I2C_Get_Packets, which in turn routes its hex
        // conversion through the member.
        auto toPackets = [this](const double* starts, std::int32_t startN, const double* stops,
                                std::int32_t stopN, const double* edges, const std::int32_t* bits,
                                std::int32_t count, char* text, double* windowStarts) {
            return I2C_Get_Packets(starts, startN, stops, stopN, edges, bits, count, text,
                                   windowStarts);
        };
        // Braced in the order edges, bits, packets. The lambdas hold this and are locals, so the
        // steps are good only until this call returns.
        const Waveform::DirectSteps steps{getEdges, toBits, toPackets};
        return Waveform::getPacketDirect(sampleTimes, sclSamples, sdaSamples, sampleCount,
                                         edgeTimes, edgeCount, startTimes, startCount, stopTimes,
                                         stopCount, packetText, steps);
    } catch (...) {
        // Catches what getPacketDirect itself throws, or a replaced step that does not keep its
        // exceptions inside.
        return 0;
    }
}

} // namespace Korvel
