// The CSV and VCD readers on any text input, shared by the file and memory entry points, the
// size measurement and the fuzz harnesses.
#pragma once

#include "capture/capture.h"
#include "capture/input.h"

#include <cstdint>
#include <string>

namespace Korvel::Capture {

// The capture with its channels chosen; its samples kept when `keep` (and refused with
// CaptureTooLarge beyond options.maxMemory), else only counted into `count`. Messages name
// the line, not the file.
Capture readCsvText(TextInput& input, const ReadOptions& options, bool keep, std::uint64_t& count);
Capture readVcdText(TextInput& input, const ReadOptions& options, bool keep, std::uint64_t& count);

// Where a reader that keeps nothing hands each sample as it is read, after `layout` (the
// capture without samples, its channels chosen). A CSV gives rows; a VCD its first levels
// (once, before any change: at the first time, or at the end when it has none), then each
// change. The VCD's end tick is in the returned capture.
class SampleSink {
public:
    virtual void layout(const Capture& layout) = 0;
    virtual void row(double time, double scl, double sda) = 0;
    virtual void initialLines(std::uint8_t lines) = 0;
    virtual void change(std::uint64_t tick, std::uint8_t lines) = 0;

protected:
    ~SampleSink() = default;
};
Capture readCsvText(TextInput& input, const ReadOptions& options, SampleSink& sink,
                    std::uint64_t& count);
Capture readVcdText(TextInput& input, const ReadOptions& options, SampleSink& sink,
                    std::uint64_t& count);

// The capacity to grow an array of samples of `bytesPerSample` bytes to, by doubling, that
// never takes it past `limit` bytes: CaptureTooLarge once `size` samples fill the limit.
std::size_t grownCapacity(std::size_t size, std::size_t bytesPerSample, std::uint64_t limit);

// Runs `read`, putting "PATH: " before the message of any CaptureError it throws.
template <class Read> auto withPath(const std::string& path, Read&& read) {
    try {
        return read();
    } catch (const CaptureTooLarge& e) {
        throw CaptureTooLarge(path + ": " + e.what());
    } catch (const CaptureError& e) {
        throw CaptureError(path + ": " + e.what());
    }
}

} // namespace Korvel::Capture
