// The bus state machine on synthetic traffic: one row per bus situation.
#include "bus/bus_decoder.h"
#include "bus_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Korvel::Testing::BusBuilder;
using namespace Korvel::Bus;

// Exercises the bus decoder from three sides: hand-built transactions with known results, random
// input checked against slower reference code, and distorted signals that need filtering or
// hysteresis. Built traffic goes from a BusBuilder through decodeLogic to a DecodeResult, whose
// packet text, segments and errors are compared. For random logic, naiveLines lists the line
// changes and decode turns them into the expected result, which firstDifference holds against the
// one-call and the piecewise decode. The tests share a sample rate of 4 MHz, 0.25 us per sample,
// and builder and decoder must both be given it or the times no longer fit.
constexpr double kRate = 4e6;

// One byte per sample, with SCL in bit 0 and SDA in bit 1, so an idle bus reads 3. The builder
// must have been made with kRate too, since only the samples are passed on, not their rate.
DecodeResult decodeBuilt(const BusBuilder& b) {
    return decodeLogic(b.samples, 1, 0, 1, kRate);
}

// One expected error without its time: the kind, and the number of clocked bits the decoder should
// report with it.
struct ErrorCount {
    BusErrorKind kind;
    std::uint8_t bits;
};

// The text holds two hex digits per byte, then 0 for ACK or 1 for NACK, with a comma between
// packets. Segments are counted apart because the text does not show them: a repeated START opens
// a new segment inside the same packet.
struct Case {
    const char* name;
    std::function<void(BusBuilder&)> build;
    const char* text;
    std::size_t segments;
    std::vector<ErrorCount> errors;
};

// Built once, on the first call, and handed out by reference, so the table outlives any loop over
// it.
const std::vector<Case>& cases() {
    static const std::vector<Case> kCases = {
        {"write with ACKs",
         [](BusBuilder& b) { b.idle(20e-6).start().byte(0xA0, true).byte(0x12, true).stop(); },
         "a0 0 12 0",
         1,
         {}},
        {"read whose last byte is NACKed",
         [](BusBuilder& b) { b.idle(20e-6).start().byte(0xA1, true).byte(0xFF, false).stop(); },
         "a1 0 ff 1",
         1,
         {}},
        {"two packets",
         [](BusBuilder& b) {
             b.idle(20e-6).start().byte(0x4B, true).stop().start().byte(0x4A, false).stop();
         },
         "4b 0,4a 1",
         2,
         {}},
        {"repeated START after a data byte",
         [](BusBuilder& b) {
             // No STOP falls between the two halves, so the four bytes stay one packet while the
             // repeated START splits them into two segments.
             b.idle(20e-6)
                 .start()
                 .byte(0xA0, true)
                 .byte(0x00, true)
                 .repeatedStart()
                 .byte(0xA1, true)
                 .byte(0x5A, false)
                 .stop();
         },
         "a0 0 00 0 a1 0 5a 1",
         2,
         {}},
        {"repeated START inside the acknowledge clock",
         [](BusBuilder& b) {
             // A START is SDA falling while SCL is high, so SDA must still be high when the ninth
             // clock rises. The first a0 therefore reads as NACK, and as its byte is complete no
             // error is expected.
             b.idle(20e-6)
                 .start()
                 .byteThenStartInAck(0xA0)
                 .sclLow()
                 .byte(0xA0, true)
                 .byte(0x04, true)
                 .stop();
         },
         "a0 1 a0 0 04 0",
         2,
         {}},
        {"extra clock pulses before a repeated START",
         [](BusBuilder& b) {
             // The two extra pulses look like the beginning of a byte that the START then cuts
             // off. They are reported as 2 bits of an unfinished byte and add nothing to the text.
             b.idle(20e-6)
                 .start()
                 .byte(0xA0, false)
                 .bit(true)
                 .bit(true)
                 .repeatedStart()
                 .byte(0xA0, true)
                 .byte(0x04, true)
                 .stop();
         },
         "a0 1 a0 0 04 0",
         2,
         {{BusErrorKind::StartInsideByte, 2}}},
        {"STOP inside a byte",
         [](BusBuilder& b) {
             // Three bits are clocked after the acknowledged byte and then the STOP comes. The
             // fragment shows up only as an error with 3 bits; the packet itself still closes as
             // "a0 0".
             b.idle(20e-6).start().byte(0xA0, true).bit(false).bit(true).bit(false).stop();
         },
         "a0 0",
         1,
         {{BusErrorKind::StopInsideByte, 3}}},
        {"capture begins inside a transaction",
         [](BusBuilder& b) {
             // SCL falls first while SDA stays high, so there is no START before the traffic. The
             // 12 seen here therefore belongs to no segment and is missing from the text. The
             // error counts 12 bits, one more than the 2 + 9 = 11 clocked by the bit and byte
             // calls before the STOP.
             b.idle(2e-6)
                 .sclLow()
                 .bit(true)
                 .bit(false)
                 .byte(0x12, true)
                 .stop()
                 .start()
                 .byte(0x50, true)
                 .stop();
         },
         "50 0",
         1,
         {{BusErrorKind::CaptureBeganInsideTransaction, 12}}},
        {"capture ends inside a transaction",
         [](BusBuilder& b) {
             // The second transaction has no STOP, so its complete byte is left out of the text
             // although its segment is counted. The single bit after that byte is what the error
             // reports.
             b.idle(20e-6)
                 .start()
                 .byte(0xA0, true)
                 .stop()
                 .start()
                 .byte(0xA0, true)
                 .bit(true)
                 .finish();
         },
         "a0 0",
         2,
         {{BusErrorKind::CaptureEndedInsideTransaction, 1}}},
        {"STOP right after a START carries the packet on",
         [](BusBuilder& b) {
             // Three segments come out: a0 ended by the START in its acknowledge clock, an empty
             // one closed at once by SDA rising, and the last a0. The empty segment's STOP does
             // not close the packet, so both bytes share one packet without a comma.
             b.idle(20e-6)
                 .start()
                 .byteThenStartInAck(0xA0)
                 .sdaRise()
                 .start()
                 .byte(0xA0, true)
                 .stop();
         },
         "a0 1 a0 0",
         3,
         {}},
    };
    return kCases;
}

// The trace names the table row in any failure, since the rows share the same checks.
TEST(BusDecoder, Situations) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        BusBuilder b(kRate);
        c.build(b);
        const DecodeResult r = decodeBuilt(b);
        EXPECT_EQ(packetText(r), c.text);
        EXPECT_EQ(r.segments.size(), c.segments);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the
        // expected count.
        ASSERT_EQ(r.errors.size(), c.errors.size());
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            EXPECT_EQ(r.errors[i].kind, c.errors[i].kind) << "error " << i;
            EXPECT_EQ(r.errors[i].bits, c.errors[i].bits) << "error " << i;
        }
    }
}

// The text as it was first written, byte by byte into a packet that is kept on each closing
// STOP: the reference of the exact-size writer.
std::string plainPacketText(const DecodeResult& result) {
    // The packet buffer lives across segments. That is how bytes before a repeated START or an
    // empty segment end up in the packet that a later STOP closes.
    std::string text, packet;
    bool anyPacket = false;
    for (const Segment& seg : result.segments) {
        for (const DecodedByte& b : seg.bytes) {
            if (!packet.empty()) {
                packet.push_back(' ');
            }
            // High half of the byte first: 0xA0 gives index 10 and then 0, so "a0".
            packet += "0123456789abcdef"[b.value >> 4];
            packet += "0123456789abcdef"[b.value & 15];
            packet += b.ack ? " 0" : " 1";
        }
        // Only a STOP after at least one byte in its own segment closes a packet. Otherwise the
        // bytes gathered so far are kept for the next segment.
        if (seg.end != SegmentEnd::Stop || seg.bytes.empty()) {
            continue;
        }
        text += anyPacket ? "," : "";
        text += packet;
        anyPacket = true;
        packet.clear();
    }
    // Whatever is still in the packet buffer is dropped here, because no STOP closed it.
    return text;
}

// Every mix of ends, empty segments (a STOP right after a START carries the packet on) and
// bytes left after the last STOP.
TEST(BusDecoder, PacketTextEqualsThePlainWriter) {
    // A fixed seed makes a failing round come back on every run.
    std::mt19937 random(7);
    const SegmentEnd ends[] = {SegmentEnd::Stop, SegmentEnd::RepeatedStart, SegmentEnd::CaptureEnd};
    for (int round = 0; round < 2000; ++round) {
        DecodeResult r;
        // From 0 to 7 segments, so a result without any segment is covered too.
        const std::size_t segments = random() % 8;
        for (std::size_t i = 0; i < segments; ++i) {
            Segment seg{};
            seg.end = ends[random() % 3];
            // Empty segments are made common on purpose: one draw in three forces zero bytes and
            // the second draw can give zero as well, so nearly half of the segments are empty.
            const std::size_t bytes = random() % 3 == 0 ? 0 : random() % 5;
            for (std::size_t k = 0; k < bytes; ++k) {
                seg.bytes.push_back(
                    DecodedByte{0.0, 0.0, static_cast<std::uint8_t>(random()), random() % 2 == 0});
            }
            r.segments.push_back(seg);
        }
        ASSERT_EQ(packetText(r), plainPacketText(r)) << "round " << round;
    }
}

// The address is the first byte without its lowest bit, and that bit is the direction: 0xA0 is a
// write to 0x50 and 0xA1 a read from 0x50.
TEST(BusDecoder, SegmentsCarryAddressDirectionAndEnd) {
    BusBuilder b(kRate);
    b.idle(20e-6)
        .start()
        .byte(0xA0, true)
        .byte(0x10, true)
        .repeatedStart()
        .byte(0xA1, true)
        .byte(0x33, false)
        .stop();
    const DecodeResult r = decodeBuilt(b);
    ASSERT_EQ(r.segments.size(), 2U);
    const Segment& w = r.segments[0];
    const Segment& rd = r.segments[1];
    EXPECT_FALSE(w.repeatedStart);
    EXPECT_EQ(w.end, SegmentEnd::RepeatedStart);
    EXPECT_EQ(w.address, 0x50);
    EXPECT_FALSE(w.read);
    EXPECT_TRUE(rd.repeatedStart);
    EXPECT_EQ(rd.end, SegmentEnd::Stop);
    EXPECT_TRUE(rd.read);
    EXPECT_EQ(rd.address, 0x50);
    // The repeated START is a single moment that ends one segment and begins the next, so no gap
    // may appear between them.
    EXPECT_DOUBLE_EQ(w.endTime, rd.startTime);
    // A repeated START counts as a START, while only the one STOP at the end counts as a STOP.
    EXPECT_EQ(r.startCount, 2U);
    EXPECT_EQ(r.stopCount, 1U);
    // The address byte is kept among the bytes, so A1 and 33 make two, and index 1 is the NACKed
    // data byte.
    ASSERT_EQ(rd.bytes.size(), 2U);
    EXPECT_FALSE(rd.bytes[1].ack);
    EXPECT_LT(rd.bytes[0].time, rd.bytes[0].ackTime);
}

TEST(BusDecoder, TenBitAddresses) {
    // 11110 A9 A8 W, then A7..A0; the read after a repeated START names the same device.
    BusBuilder b(kRate);
    // 0xF4 is 11110 10 0: the two middle bits give 0x200 and the lowest means write. The next byte
    // adds 0x5C, which makes 0x25C.
    b.idle(20e-6)
        .start()
        .byte(0xF4, true)
        .byte(0x5C, true)
        .byte(0x01, true)
        .repeatedStart()
        .byte(0xF5, true)
        .byte(0x77, false)
        .stop();
    const DecodeResult r = decodeBuilt(b);
    ASSERT_EQ(r.segments.size(), 2U);
    EXPECT_TRUE(r.segments[0].tenBit);
    EXPECT_EQ(r.segments[0].address, 0x25C);
    EXPECT_EQ(r.segments[0].addressBytes, 2);
    EXPECT_FALSE(r.segments[0].read);
    EXPECT_TRUE(r.segments[1].tenBit);
    EXPECT_TRUE(r.segments[1].read);
    // The read segment sends only 0xF5, which holds the upper two bits. The lower eight can come
    // only from the write before it, so the decoder has to remember them across the repeated
    // START.
    EXPECT_EQ(r.segments[1].address, 0x25C);
    EXPECT_EQ(r.segments[1].addressBytes, 1);
}

// The straightforward walk, sample by sample: the oracle for the skipping scan.
LineTrace naiveLines(const std::vector<std::uint8_t>& s, unsigned unit, unsigned sclBit,
                     unsigned sdaBit, double rate) {
    LineTrace t;
    t.resolution = 1.0 / rate;
    // Integer division leaves out an incomplete sample at the end.
    const std::size_t n = s.size() / unit;
    // Whatever channels the lines sit on, the result has SCL in bit 0 and SDA in bit 1. For
    // channel 9 that means byte 1 of the sample, bit 1.
    const auto at = [&](std::size_t i) {
        const std::uint8_t* p = s.data() + i * unit;
        return static_cast<std::uint8_t>(((p[sclBit / 8] >> (sclBit % 8)) & 1) |
                                         (((p[sdaBit / 8] >> (sdaBit % 8)) & 1) << 1));
    };
    // Needs at least one whole sample: the initial state is read from sample 0, and the end time
    // is that of the last sample, n - 1, not n.
    t.initial = at(0);
    t.endTime = static_cast<double>(n - 1) / rate;
    for (std::size_t i = 1; i < n; ++i) {
        if (at(i) != at(i - 1)) {
            // The time is computed from the sample number rather than summed up, so no rounding
            // error builds up. This matters because the results are later compared bit for bit.
            t.changes.push_back({static_cast<double>(i) / rate, i, at(i)});
        }
    }
    return t;
}

// The first difference between two results, bit for bit (every time, count and figure, in
// order), or "" when they are the same.
std::string firstDifference(const DecodeResult& a, const DecodeResult& b) {
    std::string diff;
    // Keeps only the first mismatch; later calls leave the message alone. The order of the calls
    // below therefore decides which difference is reported.
    const auto same = [&diff](const std::string& what, auto x, auto y) {
        if constexpr (std::is_floating_point_v<decltype(x)>) {
            // Comparing the bits is stricter than ==: 0.0 and -0.0 count as different, while two
            // NaNs with the same bits count as equal.
            if (std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y)) {
                return true;
            }
        } else if (x == y) {
            return true;
        }
        if (diff.empty()) {
            const auto text = [](auto v) {
                char out[32];
                // 17 significant digits are enough to tell any two different doubles apart in the
                // message.
                std::snprintf(out, sizeof out, "%.17g", static_cast<double>(v));
                return std::string(out);
            };
            diff = what + ": " + text(x) + " vs " + text(y);
        }
        return false;
    };
    const auto at = [](const char* what, std::size_t i) {
        return std::string(what) + "[" + std::to_string(i) + "]";
    };
    // The sizes are compared before the elements, so a missing or extra element is reported even
    // though the loops run only to the shorter length.
    same("segments", a.segments.size(), b.segments.size());
    for (std::size_t i = 0; diff.empty() && i < std::min(a.segments.size(), b.segments.size());
         ++i) {
        const Segment& x = a.segments[i];
        const Segment& y = b.segments[i];
        const std::string s = at("segment", i);
        same(s + " start", x.startTime, y.startTime);
        same(s + " end time", x.endTime, y.endTime);
        same(s + " end", static_cast<int>(x.end), static_cast<int>(y.end));
        same(s + " repeated", x.repeatedStart, y.repeatedStart);
        same(s + " address", x.address, y.address);
        same(s + " address bytes", x.addressBytes, y.addressBytes);
        // Three flags in one number: 4 for a ten-bit address, 2 for a read, 1 for an address
        // present. A message of 5 vs 7 means that only the read flag differs.
        same(s + " flags", x.tenBit * 4 + x.read * 2 + x.hasAddress,
             y.tenBit * 4 + y.read * 2 + y.hasAddress);
        same(s + " trailing bits", x.trailingBits, y.trailingBits);
        same(s + " bytes", x.bytes.size(), y.bytes.size());
        for (std::size_t k = 0; k < std::min(x.bytes.size(), y.bytes.size()); ++k) {
            const std::string byte = s + " " + at("byte", k);
            same(byte + " time", x.bytes[k].time, y.bytes[k].time);
            same(byte + " ack time", x.bytes[k].ackTime, y.bytes[k].ackTime);
            same(byte + " value", x.bytes[k].value, y.bytes[k].value);
            same(byte + " ack", x.bytes[k].ack, y.bytes[k].ack);
            same(byte + " stretch", x.bytes[k].stretch, y.bytes[k].stretch);
        }
    }
    same("errors", a.errors.size(), b.errors.size());
    for (std::size_t i = 0; i < std::min(a.errors.size(), b.errors.size()); ++i) {
        same(at("error", i) + " time", a.errors[i].time, b.errors[i].time);
        same(at("error", i) + " kind", static_cast<int>(a.errors[i].kind),
             static_cast<int>(b.errors[i].kind));
        same(at("error", i) + " bits", a.errors[i].bits, b.errors[i].bits);
    }
    same("starts", a.startCount, b.startCount);
    same("stops", a.stopCount, b.stopCount);
    const TimingReport& x = a.timing;
    const TimingReport& y = b.timing;
    // Walks the whole enumeration by index, so a parameter added within the count is compared
    // without a change here.
    for (std::size_t p = 0; p < kTimingParameterCount; ++p) {
        const std::string m = timingParameterName(static_cast<TimingParameter>(p));
        same(m + " count", x.measurements[p].count, y.measurements[p].count);
        same(m + " min", x.measurements[p].min, y.measurements[p].min);
        same(m + " max", x.measurements[p].max, y.measurements[p].max);
        same(m + " mean", x.measurements[p].mean, y.measurements[p].mean);
        same(m + " worst time", x.measurements[p].worstTime, y.measurements[p].worstTime);
    }
    same("clock", x.sclFrequency, y.sclFrequency);
    same("nominal low", x.nominalLow, y.nominalLow);
    same("resolution", x.resolution, y.resolution);
    same("violations", x.violations.size(), y.violations.size());
    for (std::size_t i = 0; i < std::min(x.violations.size(), y.violations.size()); ++i) {
        const Violation& v = x.violations[i];
        const Violation& w = y.violations[i];
        same(at("violation", i) + " time", v.time, w.time);
        same(at("violation", i) + " value", v.measured, w.measured);
        same(at("violation", i) + " parameter", static_cast<int>(v.parameter),
             static_cast<int>(w.parameter));
        same(at("violation", i) + " modes", v.modes, w.modes);
    }
    for (std::size_t m = 0; m < kBusModeCount; ++m) {
        same(at("violations per mode", m), x.violationsPerMode[m], y.violationsPerMode[m]);
        same(at("compliant", m), x.compliant[m], y.compliant[m]);
    }
    same("stretches", x.stretches.size(), y.stretches.size());
    for (std::size_t i = 0; i < std::min(x.stretches.size(), y.stretches.size()); ++i) {
        same(at("stretch", i) + " time", x.stretches[i].time, y.stretches[i].time);
        same(at("stretch", i) + " duration", x.stretches[i].duration, y.stretches[i].duration);
        same(at("stretch", i) + " segment", x.stretches[i].segment, y.stretches[i].segment);
        same(at("stretch", i) + " byte", x.stretches[i].byte, y.stretches[i].byte);
    }
    return diff;
}

TEST(BusDecoder, SkippingScanMatchesTheSampleBySampleWalk) {
    struct Layout {
        unsigned unit, scl, sda;
    };
    // Covers both lines in one byte in either order, lines in different bytes (9 and 3), and both
    // in the last byte of three (17 and 16).
    const Layout layouts[] = {{1, 0, 1}, {1, 5, 4}, {1, 7, 0}, {2, 9, 3}, {3, 17, 16}};
    std::mt19937 random(12);
    for (const Layout& l : layouts) {
        // The longest run a round may draw. 1 lets the lines change at every sample, while 700
        // leaves long flat stretches for the scan to skip.
        for (const int runLength : {1, 3, 12, 70, 700}) {
            SCOPED_TRACE("unit " + std::to_string(l.unit) + " run " + std::to_string(runLength));
            // Runs of random length; the other channels change at every sample, so the scan must
            // mask them out.
            std::vector<std::uint8_t> s;
            while (s.size() < 40'000 * l.unit) {
                // Both levels are drawn independently, so the two lines may change in the same
                // sample, and a new run may also repeat the levels before it and give no change at
                // all.
                const bool scl = random() & 1;
                const bool sda = random() & 1;
                const int run = 1 + static_cast<int>(random() % static_cast<unsigned>(runLength));
                for (int k = 0; k < run; ++k) {
                    std::vector<std::uint8_t> sample(l.unit);
                    for (auto& byte : sample) {
                        byte = static_cast<std::uint8_t>(random());
                    }
                    // Sets or clears one channel and leaves the random bits around it. It must run
                    // after the noise is filled in, or the noise would overwrite the line levels.
                    const auto put = [&](unsigned bit, bool v) {
                        auto& byte = sample[bit / 8];
                        byte = static_cast<std::uint8_t>(v ? byte | (1U << (bit % 8))
                                                           : byte & ~(1U << (bit % 8)));
                    };
                    put(l.scl, scl);
                    put(l.sda, sda);
                    s.insert(s.end(), sample.begin(), sample.end());
                }
            }
            const LineTrace fast = linesFromLogic(s, l.unit, l.scl, l.sda, kRate);
            const LineTrace slow = naiveLines(s, l.unit, l.scl, l.sda, kRate);
            // The lists are checked before the decodes, so a fault in the scan is seen as such,
            // with its index, and not as a puzzling difference in the decoded result.
            ASSERT_EQ(fast.initial, slow.initial);
            ASSERT_EQ(fast.changes.size(), slow.changes.size());
            for (std::size_t i = 0; i < fast.changes.size(); ++i) {
                ASSERT_EQ(fast.changes[i].sample, slow.changes[i].sample) << i;
                ASSERT_EQ(fast.changes[i].lines, slow.changes[i].lines) << i;
            }
            // The fused path decodes exactly what the change list decodes, timing report and
            // stretches included: whole, and fed in pieces of any length (samples split
            // between pieces included).
            const DecodeResult a = decodeLogic(s, l.unit, l.scl, l.sda, kRate);
            // The expected result comes from the plain walk's trace, not from the fast one, so it
            // does not depend on the scan under test.
            const DecodeResult b = decode(slow);
            EXPECT_EQ(packetText(a), packetText(b));
            EXPECT_EQ(firstDifference(a, b), "");
            LogicDecoder pieces(l.unit, l.scl, l.sda, kRate);
            for (std::size_t at = 0; at < s.size();) {
                // Pieces are 0 to 2999 bytes long, cut without regard to the sample size. An empty
                // piece is allowed; the loop then simply draws again.
                const std::size_t n = std::min<std::size_t>(s.size() - at, random() % 3000);
                pieces.feed(std::span(s).subspan(at, n));
                at += n;
            }
            EXPECT_EQ(firstDifference(pieces.finish(), b), "");
        }
    }
}

TEST(BusDecoder, GlitchFilterRemovesShortPulsesOnly) {
    // A 0.5 us dip of SDA while SCL is high would be a START and a STOP.
    BusBuilder b(kRate);
    b.idle(20e-6);
    // Remembers where the second idle stretch begins, so that the dip has an idle bus on both
    // sides.
    const std::size_t dip = b.samples.size();
    b.idle(20e-6).start().byte(0xA0, true).stop();
    for (std::size_t i = dip; i < dip + 2; ++i) {
        // SCL high and SDA low for two samples, 0.5 us at 4 MHz. SDA falls and rises again under a
        // high clock, which is a START followed by a STOP.
        b.samples[i] = 1;
    }
    LineTrace raw = linesFromLogic(b.samples, 1, 0, 1, kRate);
    EXPECT_EQ(decode(raw).startCount, 2U);
    // The filter changes the trace in place, so each filter length works on its own copy of the
    // raw one.
    LineTrace filtered = raw;
    removeGlitches(filtered, 1e-6);
    const DecodeResult r = decode(filtered);
    EXPECT_EQ(r.startCount, 1U);
    EXPECT_EQ(r.stopCount, 1U);
    EXPECT_EQ(packetText(r), "a0 0");
    // A filter shorter than the dip keeps it.
    LineTrace loose = raw;
    removeGlitches(loose, 0.4e-6);
    EXPECT_EQ(decode(loose).startCount, 2U);
}

TEST(BusDecoder, HysteresisIgnoresRingingAndSlowEdges) {
    // Analog version of one byte on a 5 V bus: slow 1 us ramps and ringing of +-1 V around the
    // high level and +-0.8 V around the low one, so that the middle threshold is crossed many
    // times while each line crosses 30 % and 70 % once per edge.
    BusBuilder b(kRate);
    b.idle(20e-6).start().byte(0x5A, false).stop();
    std::vector<double> t, scl, sda;
    // Ten analog points per logic sample, 25 ns apart.
    const double step = 1 / (10 * kRate);
    // Both lines begin at the high level to match the idle bus; a start at 0 V would add a rising
    // edge that the traffic does not have.
    double levelScl = 5, levelSda = 5;
    for (std::size_t i = 0; i < b.samples.size(); ++i) {
        const double targetScl = (b.samples[i] & 1) ? 5.0 : 0.0;
        const double targetSda = (b.samples[i] & 2) ? 5.0 : 0.0;
        for (int k = 0; k < 10; ++k) {
            const double time = static_cast<double>(t.size()) * step;
            const auto approach = [](double level, double target) {
                // Moves at most 0.2 V per point, so a full swing of 5 V takes 25 points.
                return level + std::clamp(target - level, -0.2, 0.2);
            };
            levelScl = approach(levelScl, targetScl);
            levelSda = approach(levelSda, targetSda);
            const double ring = std::sin(time * 2e7);
            t.push_back(time);
            // The ringing stays clear of the default thresholds once a level has settled: 5 - 1 =
            // 4 V is above 70 % (3.5 V), and 0.8 V is below 30 % (1.5 V).
            scl.push_back(levelScl + (levelScl > 2.5 ? 1.0 : 0.8) * ring);
            sda.push_back(levelSda + (levelSda > 2.5 ? 1.0 : 0.8) * ring);
        }
    }
    EXPECT_NEAR(estimateBusVoltage(scl, sda), 5.0, 0.2);
    const DecodeResult r = decode(linesFromAnalog(t, scl, sda));
    EXPECT_EQ(packetText(r), "5a 1");
    EXPECT_EQ(r.startCount, 1U);
    EXPECT_EQ(r.stopCount, 1U);
    EXPECT_TRUE(r.errors.empty());
    // A fixed middle threshold (no hysteresis) is fooled by the same ringing.
    AnalogOptions narrow;
    // With both fractions at one half, the two thresholds meet at 2.5 V and no band is left to
    // absorb the ringing. The check asks only for a wrong text, not for a particular one.
    narrow.busVoltage = 5;
    narrow.lowFraction = 0.5;
    narrow.highFraction = 0.5;
    EXPECT_NE(packetText(decode(linesFromAnalog(t, scl, sda, narrow))), "5a 1");
}

} // namespace
