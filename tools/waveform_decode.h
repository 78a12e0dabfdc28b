// The driver library's waveform analysis on a whole capture, with what a person wants to see
// around it: packet start times, the bytes of each packet with their acknowledge bits, the
// address of each START, and where the clock was stretched.
#pragma once

#include "bus_report.h"
#include "driver_library.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvel::Cli {

struct Samples {
    std::vector<double> times; // seconds
    std::vector<double> scl;   // volts
    std::vector<double> sda;
};

// What holding a capture of `samples` samples for the exported chain takes: the samples as
// doubles, the reduced copy of a large capture, and the chain's working arrays.
std::uint64_t exportsMemoryNeed(std::uint64_t samples);

// What a capture is and how it was read, kept beyond the capture handle.
struct CaptureDescription {
    korvel_decode_capture_info info{};
    korvel_decode_source source{}; // its names point into the strings below
    std::string format, sclName, sdaName, timeName;

    CaptureDescription() = default;
    CaptureDescription(const CaptureDescription&) = delete;
    CaptureDescription& operator=(const CaptureDescription&) = delete;
    void keep(const korvel_decode_source& from);
};

// Reads a CSV, sigrok .sr or VCD capture through korvel-decode; logic levels become 0 V and
// 3.3 V. Throws CliError with the reader's one-line message, and, before anything is read
// into memory, when what the exported chain would hold exceeds `maxMemory` bytes (`why` says
// what needs the whole capture, e.g. "--exports"). `description`, when given, receives what
// the capture is and how it was read.
Samples loadCapture(const std::string& path, const CaptureChoice& choice,
                    std::uint64_t maxMemory = UINT64_MAX,
                    const std::string& why = "the exported chain",
                    CaptureDescription* description = nullptr);

struct DecodedByte {
    double time = 0;    // SCL rising edge of its first bit
    double ackTime = 0; // SCL rising edge of its acknowledge bit
    std::uint8_t value = 0;
    bool ack = false;
    bool afterStart = false; // the first byte after a START or repeated START: an address
    bool repeatedStart = false;
};

struct DecodedPacket {
    double start = 0; // the window's START
    double stop = 0;  // its STOP
    std::vector<DecodedByte> bytes;
    std::string text; // this packet's part of the library's packet text
};

struct Stretch {
    std::optional<double> time; // the acknowledge clock it follows, when it could be placed
    double duration = 0;
};

struct WaveformDecoding {
    double shift = 0; // added to every time before the library saw it, taken off again below
    std::vector<double> starts;
    std::vector<double> stops;
    std::int32_t edgeCount = 0;
    std::string packetText; // what I2C_Get_Packets wrote
    std::vector<DecodedPacket> packets;
    bool bytesPlaced = true; // false when the byte times could not be matched to the text
    std::vector<Stretch> stretches;
    std::optional<double> stretchPeriod; // when clock stretching was measured
    double resolution = 0;               // the finest sample spacing: what a time can show
};

// The offset that makes every sample time positive: the library reads times at or below zero
// as "no entry" (the START and STOP counts stop at them, a zero edge time ends the edge list
// and -1 marks a dropped edge). 0 when the first time is already positive.
double positiveTimeShift(const std::vector<double>& times);

// The samples that the analysis can tell apart from their neighbours: the first and the last,
// and both samples of every pair where either line changes between low, high and neither.
// Captures above a million samples are analysed in this form, which gives the same results.
Samples eventSamples(const Samples& samples);

// Runs I2C_Get_Edges, I2C_ConvertYdataToBinary, I2C_Get_Packets and, with a clock period
// (seconds), I2C_ClockStretching, on shifted times; every time in the result is unshifted.
WaveformDecoding decodeWaveform(const DriverApi& api, AnalyzerHandle handle, const Samples& samples,
                                std::optional<double> stretchPeriod);

// Exactly the text that I2C_GetPacket_Direct writes for these samples (times shifted as above).
std::string directPacketText(const DriverApi& api, AnalyzerHandle handle, const Samples& samples);

} // namespace Korvel::Cli
