// What the block decoder's hot loop (logic_block_scan.h) shares with the decoder around it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Korvel::Bus {

// The part of the decoder's state the hot loop reads and writes.
struct ClockRun {
    bool scl = true; // levels of the last sample scanned
    bool sda = true;
    bool inTransaction = false;
    unsigned bitCount = 0; // bits of the byte being clocked in, 0 to 8
    unsigned shift = 0;    // its data bits so far, first bit highest
    std::uint64_t byteStart = 0;
};

class BlockHooks {
public:
    ClockRun run;
    // A block with a START or STOP, or with clock pulses outside a transaction: masks of the
    // rising SCL edges, the conditions and SDA's levels, for samples from `first` on.
    virtual void generalBlock(std::uint64_t rising, std::uint64_t condition, std::uint64_t sda,
                              std::uint64_t first) = 0;
    // The acknowledge clock at `ackSample` completed a byte that began at run.byteStart.
    virtual void byteDone(std::uint8_t value, std::uint64_t ackSample, bool ack) = 0;

protected:
    ~BlockHooks() = default;
};

namespace baseline {
void scanByteBlocks(const std::uint8_t* p, std::size_t blocks, std::uint64_t first, unsigned sclBit,
                    unsigned sdaBit, BlockHooks& hooks);
std::size_t byteBlockChanges(const std::uint8_t* p, std::size_t blocks, std::uint64_t first,
                             unsigned sclBit, unsigned sdaBit, std::uint8_t& lines,
                             std::uint64_t* at, std::uint8_t* levels);
} // namespace baseline
namespace avx2 {
void scanByteBlocks(const std::uint8_t* p, std::size_t blocks, std::uint64_t first, unsigned sclBit,
                    unsigned sdaBit, BlockHooks& hooks);
std::size_t byteBlockChanges(const std::uint8_t* p, std::size_t blocks, std::uint64_t first,
                             unsigned sclBit, unsigned sdaBit, std::uint8_t& lines,
                             std::uint64_t* at, std::uint8_t* levels);
} // namespace avx2

// The line changes in `blocks` whole blocks of 64 one-byte samples from `p`, the first with
// capture index `first`, against `lines` (the lines of the sample before), which it updates:
// the capture index and the lines of each go to `at` and `levels` (room for 64 per block
// needed); returns how many.
std::size_t byteBlockChanges(const std::uint8_t* p, std::size_t blocks, std::uint64_t first,
                             unsigned sclBit, unsigned sdaBit, std::uint8_t& lines,
                             std::uint64_t* at, std::uint8_t* levels);

} // namespace Korvel::Bus
