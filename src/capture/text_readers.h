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
