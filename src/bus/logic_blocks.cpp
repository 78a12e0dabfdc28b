// Packed logic decoded 64 samples at a time. Without timing the bus decoder only needs the
// samples where SCL rises (each clocks one bit, SDA's level there) and those where SDA moves
// under a high SCL (START, STOP): both come out of bit masks of the two lines and of the same
// masks shifted by one sample, so a block without either costs a handful of word operations
// and only those samples are visited. BusDecoder, fed every line change, is the reference it
// must agree with. The loop over one-byte samples is in logic_block_scan.h.
#include "bus/bus_decoder.h"
#include "bus/logic_block_hooks.h"

#include <algorithm>
#include <bit>
#include <limits>

#define KORVEL_BLOCK_NAMESPACE baseline
#include "bus/logic_block_scan.h"

namespace Korvel::Bus {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

// Asked per decoder: the library keeps no global state.
bool haveAvx2() {
#if defined(KORVEL_BUS_AVX2)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Samples of a partial block, or of wider samples: one bit per sample, plainly.
struct LineMasks {
    std::uint64_t scl = 0; // bit j: SCL high at sample j of the block
    std::uint64_t sda = 0;
};

LineMasks plainMasks(const std::uint8_t* p, std::size_t count, unsigned unitSize, unsigned sclBit,
                     unsigned sdaBit) {
    LineMasks m;
    const unsigned sclByte = sclBit / 8, sclShift = sclBit % 8;
    const unsigned sdaByte = sdaBit / 8, sdaShift = sdaBit % 8;
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint8_t* s = p + j * unitSize;
        m.scl |= static_cast<std::uint64_t>((s[sclByte] >> sclShift) & 1U) << j;
        m.sda |= static_cast<std::uint64_t>((s[sdaByte] >> sdaShift) & 1U) << j;
    }
    return m;
}

} // namespace

class LogicBlockDecoder::State final : public BlockHooks {
public:
    State(std::uint8_t initialLines, double sampleRate, DecodeSink& sink)
        : sink_(sink), rate_(sampleRate), avx2_(haveAvx2()) {
        run.scl = (initialLines & kSclBit) != 0;
        run.sda = (initialLines & kSdaBit) != 0;
    }

    void feed(const std::uint8_t* samples, std::size_t count, std::uint64_t first,
              unsigned unitSize, unsigned sclBit, unsigned sdaBit) {
        std::size_t base = 0;
        if (unitSize == 1) {
            const std::size_t blocks = count / kBlock;
            if (avx2_) {
                avx2::scanByteBlocks(samples, blocks, first, sclBit, sdaBit, *this);
            } else {
                baseline::scanByteBlocks(samples, blocks, first, sclBit, sdaBit, *this);
            }
            base = blocks * kBlock;
        }
        for (; base < count; base += kBlock) {
            const std::size_t n = std::min(kBlock, count - base);
            block(plainMasks(samples + base * unitSize, n, unitSize, sclBit, sdaBit), n,
                  first + base);
        }
    }

    DecodeSummary finish(double endTime) {
        if (!seenStart_ && pulsesBeforeStart_ > 0) {
            strayBeforeStart();
        }
        if (run.inTransaction) {
            current_.endTime = endTime;
            current_.trailingBits = static_cast<std::uint8_t>(run.bitCount);
            ++summary_.errorCount;
            sink_.busError(BusError{endTime, BusErrorKind::CaptureEndedInsideTransaction,
                                    static_cast<std::uint8_t>(run.bitCount)},
                           openSegment());
            endSegment();
        }
        // No timing here: nothing was measured, so nothing missed a limit.
        summary_.timing.resolution = 1.0 / rate_;
        summary_.timing.compliant.fill(true);
        return summary_;
    }

private:
    // The levels before each sample are the masks moved up by one, with the last level of the
    // previous block shifted in at the bottom.
    void block(const LineMasks& m, std::size_t n, std::uint64_t first) {
        const std::uint64_t valid = n == kBlock ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        const std::uint64_t sclBefore = (m.scl << 1) | (run.scl ? 1U : 0U);
        const std::uint64_t sdaBefore = (m.sda << 1) | (run.sda ? 1U : 0U);
        const std::uint64_t rising = ~sclBefore & m.scl & valid;
        const std::uint64_t condition = sclBefore & m.scl & (sdaBefore ^ m.sda) & valid;
        run.scl = ((m.scl >> (n - 1)) & 1U) != 0;
        run.sda = ((m.sda >> (n - 1)) & 1U) != 0;
        if ((rising | condition) != 0) {
            generalBlock(rising, condition, m.sda, first);
        }
    }

    // Every rising edge and condition of a block, in sample order.
    void generalBlock(std::uint64_t rising, std::uint64_t condition, std::uint64_t sda,
                      std::uint64_t first) override {
        if (condition == 0 && !run.inTransaction) {
            // Clock pulses outside a transaction count only before the first START.
            if (!seenStart_) {
                pulsesBeforeStart_ += static_cast<std::size_t>(std::popcount(rising));
                if (firstStray_ == kNoIndex) {
                    firstStray_ = first + static_cast<unsigned>(std::countr_zero(rising));
                }
            }
            return;
        }
        for (std::uint64_t e = rising | condition; e != 0; e &= e - 1) {
            const auto j = static_cast<unsigned>(std::countr_zero(e));
            const std::uint64_t bit = std::uint64_t{1} << j;
            const bool sdaHigh = (sda & bit) != 0;
            if ((rising & bit) != 0) {
                if (run.inTransaction) {
                    clock(first + j, sdaHigh);
                } else if (!seenStart_) {
                    ++pulsesBeforeStart_;
                    if (firstStray_ == kNoIndex) {
                        firstStray_ = first + j;
                    }
                }
            } else if (sdaHigh) {
                stop(first + j);
            } else {
                start(first + j);
            }
        }
    }

    void byteDone(std::uint8_t value, std::uint64_t ackSample, bool ack) override {
        const DecodedByte byte{timeOf(run.byteStart), timeOf(ackSample), value, ack, 0.0};
        noteAddress(byte.value);
        ++summary_.byteCount;
        sink_.byteDecoded(current_, segmentCount_ - 1, byteCount_++, byte);
    }

    double timeOf(std::uint64_t sample) const { return static_cast<double>(sample) / rate_; }

    // One rising SCL edge inside a transaction: a data bit, or the acknowledge bit that
    // completes a byte.
    void clock(std::uint64_t sample, bool sdaHigh) {
        if (run.bitCount == 0) {
            run.byteStart = sample;
        }
        if (run.bitCount < 8) {
            run.shift = (run.shift << 1) | (sdaHigh ? 1U : 0U);
            ++run.bitCount;
            return;
        }
        const auto value = static_cast<std::uint8_t>(run.shift);
        run.bitCount = 0;
        run.shift = 0;
        byteDone(value, sample, !sdaHigh);
    }

    void start(std::uint64_t sample) {
        const double t = timeOf(sample);
        ++summary_.startCount;
        if (run.inTransaction) {
            dropPartialByte(t, BusErrorKind::StartInsideByte);
            current_.endTime = t;
            current_.end = SegmentEnd::RepeatedStart;
            endSegment();
        } else if (!seenStart_ && pulsesBeforeStart_ > 0) {
            strayBeforeStart();
        }
        const bool repeated = run.inTransaction;
        seenStart_ = true;
        run.inTransaction = true;
        previous_ = current_;
        current_ = Segment{};
        current_.startTime = t;
        current_.endTime = t;
        current_.repeatedStart = repeated;
        current_.end = SegmentEnd::CaptureEnd;
        byteCount_ = 0;
        ++segmentCount_;
        run.bitCount = 0;
        run.shift = 0;
        ++summary_.segmentCount;
        sink_.segmentStarted(current_, segmentCount_ - 1);
    }

    void stop(std::uint64_t sample) {
        const double t = timeOf(sample);
        ++summary_.stopCount;
        if (!run.inTransaction) {
            if (!seenStart_) {
                if (firstStray_ == kNoIndex) {
                    firstStray_ = sample;
                }
                strayBeforeStart();
            }
            return;
        }
        dropPartialByte(t, BusErrorKind::StopInsideByte);
        current_.endTime = t;
        current_.end = SegmentEnd::Stop;
        endSegment();
        run.inTransaction = false;
    }

    void strayBeforeStart() {
        if (reportedStray_) {
            return;
        }
        reportedStray_ = true;
        ++summary_.errorCount;
        sink_.busError(
            BusError{timeOf(firstStray_), BusErrorKind::CaptureBeganInsideTransaction,
                     static_cast<std::uint8_t>(std::min<std::size_t>(pulsesBeforeStart_, 255))},
            -1);
    }

    void dropPartialByte(double t, BusErrorKind kind) {
        if (run.bitCount <= 1) {
            return;
        }
        const auto lost = static_cast<std::uint8_t>(run.bitCount - 1);
        current_.trailingBits = lost;
        ++summary_.errorCount;
        sink_.busError(BusError{t, kind, lost}, openSegment());
    }

    void endSegment() { sink_.segmentEnded(current_, segmentCount_ - 1, byteCount_); }

    std::ptrdiff_t openSegment() const { return static_cast<std::ptrdiff_t>(segmentCount_) - 1; }

    // As BusDecoder reads the address byte (and the second byte of a 10-bit write).
    void noteAddress(std::uint8_t value) {
        Segment& seg = current_;
        if (byteCount_ == 0) {
            seg.hasAddress = true;
            seg.addressBytes = 1;
            seg.read = value & 1U;
            if ((value & 0xF8U) == 0xF0U) {
                seg.tenBit = true;
                const auto high = static_cast<std::uint16_t>(((value >> 1) & 3U) << 8);
                seg.address = high;
                if (seg.read && seg.repeatedStart && segmentCount_ >= 2 && previous_.tenBit &&
                    !previous_.read && previous_.addressBytes == 2 &&
                    (previous_.address & 0x300U) == high) {
                    seg.address = previous_.address;
                }
            } else {
                seg.address = value >> 1;
            }
        } else if (byteCount_ == 1 && seg.tenBit && !seg.read) {
            seg.address = static_cast<std::uint16_t>(seg.address | value);
            seg.addressBytes = 2;
        }
    }

    DecodeSink& sink_;
    double rate_;
    bool avx2_;
    DecodeSummary summary_;
    Segment current_{};
    Segment previous_{};
    std::size_t segmentCount_ = 0;
    std::size_t byteCount_ = 0;
    bool seenStart_ = false;
    bool reportedStray_ = false;
    std::size_t pulsesBeforeStart_ = 0;
    std::uint64_t firstStray_ = kNoIndex;
};

std::size_t byteBlockChanges(const std::uint8_t* p, std::size_t blocks, std::uint64_t first,
                             unsigned sclBit, unsigned sdaBit, std::uint8_t& lines,
                             std::uint64_t* at, std::uint8_t* levels) {
    return haveAvx2()
               ? avx2::byteBlockChanges(p, blocks, first, sclBit, sdaBit, lines, at, levels)
               : baseline::byteBlockChanges(p, blocks, first, sclBit, sdaBit, lines, at, levels);
}

LogicBlockDecoder::LogicBlockDecoder(std::uint8_t initialLines, double sampleRate, DecodeSink& sink)
    : state_(std::make_unique<State>(initialLines, sampleRate, sink)) {}

LogicBlockDecoder::~LogicBlockDecoder() = default;

void LogicBlockDecoder::feed(const std::uint8_t* samples, std::size_t count, std::uint64_t first,
                             unsigned unitSize, unsigned sclBit, unsigned sdaBit) {
    state_->feed(samples, count, first, unitSize, sclBit, sdaBit);
}

DecodeSummary LogicBlockDecoder::finish(double endTime) {
    return state_->finish(endTime);
}

} // namespace Korvel::Bus
