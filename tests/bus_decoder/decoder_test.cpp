// The bus state machine on synthetic traffic: one row per bus situation.
#include "bus/bus_decoder.h"
#include "bus_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Korvel::Testing::BusBuilder;
using namespace Korvel::Bus;

constexpr double kRate = 4e6;

DecodeResult decodeBuilt(const BusBuilder& b) {
    return decodeLogic(b.samples, 1, 0, 1, kRate);
}

struct ErrorCount {
    BusErrorKind kind;
    std::uint8_t bits;
};

struct Case {
    const char* name;
    std::function<void(BusBuilder&)> build;
    const char* text;
    std::size_t segments;
    std::vector<ErrorCount> errors;
};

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
             b.idle(20e-6).start().byte(0xA0, true).bit(false).bit(true).bit(false).stop();
         },
         "a0 0",
         1,
         {{BusErrorKind::StopInsideByte, 3}}},
        {"capture begins inside a transaction",
         [](BusBuilder& b) {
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

TEST(BusDecoder, Situations) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        BusBuilder b(kRate);
        c.build(b);
        const DecodeResult r = decodeBuilt(b);
        EXPECT_EQ(packetText(r), c.text);
        EXPECT_EQ(r.segments.size(), c.segments);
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
    std::string text, packet;
    bool anyPacket = false;
    for (const Segment& seg : result.segments) {
        for (const DecodedByte& b : seg.bytes) {
            if (!packet.empty()) {
                packet.push_back(' ');
            }
            packet += "0123456789abcdef"[b.value >> 4];
            packet += "0123456789abcdef"[b.value & 15];
            packet += b.ack ? " 0" : " 1";
        }
        if (seg.end != SegmentEnd::Stop || seg.bytes.empty()) {
            continue;
        }
        text += anyPacket ? "," : "";
        text += packet;
        anyPacket = true;
        packet.clear();
    }
    return text;
}

// Every mix of ends, empty segments (a STOP right after a START carries the packet on) and
// bytes left after the last STOP.
TEST(BusDecoder, PacketTextEqualsThePlainWriter) {
    std::mt19937 random(7);
    const SegmentEnd ends[] = {SegmentEnd::Stop, SegmentEnd::RepeatedStart, SegmentEnd::CaptureEnd};
    for (int round = 0; round < 2000; ++round) {
        DecodeResult r;
        const std::size_t segments = random() % 8;
        for (std::size_t i = 0; i < segments; ++i) {
            Segment seg{};
            seg.end = ends[random() % 3];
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
    EXPECT_DOUBLE_EQ(w.endTime, rd.startTime);
    EXPECT_EQ(r.startCount, 2U);
    EXPECT_EQ(r.stopCount, 1U);
    ASSERT_EQ(rd.bytes.size(), 2U);
    EXPECT_FALSE(rd.bytes[1].ack);
    EXPECT_LT(rd.bytes[0].time, rd.bytes[0].ackTime);
}

TEST(BusDecoder, TenBitAddresses) {
    // 11110 A9 A8 W, then A7..A0; the read after a repeated START names the same device.
    BusBuilder b(kRate);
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
    EXPECT_EQ(r.segments[1].address, 0x25C);
    EXPECT_EQ(r.segments[1].addressBytes, 1);
}

// The straightforward walk, sample by sample: the oracle for the skipping scan.
LineTrace naiveLines(const std::vector<std::uint8_t>& s, unsigned unit, unsigned sclBit,
                     unsigned sdaBit, double rate) {
    LineTrace t;
    t.resolution = 1.0 / rate;
    const std::size_t n = s.size() / unit;
    const auto at = [&](std::size_t i) {
        const std::uint8_t* p = s.data() + i * unit;
        return static_cast<std::uint8_t>(((p[sclBit / 8] >> (sclBit % 8)) & 1) |
                                         (((p[sdaBit / 8] >> (sdaBit % 8)) & 1) << 1));
    };
    t.initial = at(0);
    t.endTime = static_cast<double>(n - 1) / rate;
    for (std::size_t i = 1; i < n; ++i) {
        if (at(i) != at(i - 1)) {
            t.changes.push_back({static_cast<double>(i) / rate, i, at(i)});
        }
    }
    return t;
}

TEST(BusDecoder, SkippingScanMatchesTheSampleBySampleWalk) {
    struct Layout {
        unsigned unit, scl, sda;
    };
    const Layout layouts[] = {{1, 0, 1}, {1, 5, 4}, {1, 7, 0}, {2, 9, 3}, {3, 17, 16}};
    std::mt19937 random(12);
    for (const Layout& l : layouts) {
        for (const int runLength : {1, 3, 70, 700}) {
            SCOPED_TRACE("unit " + std::to_string(l.unit) + " run " + std::to_string(runLength));
            // Runs of random length; the other channels change at every sample, so the scan must
            // mask them out.
            std::vector<std::uint8_t> s;
            while (s.size() < 40'000 * l.unit) {
                const bool scl = random() & 1;
                const bool sda = random() & 1;
                const int run = 1 + static_cast<int>(random() % static_cast<unsigned>(runLength));
                for (int k = 0; k < run; ++k) {
                    std::vector<std::uint8_t> sample(l.unit);
                    for (auto& byte : sample) {
                        byte = static_cast<std::uint8_t>(random());
                    }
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
            ASSERT_EQ(fast.initial, slow.initial);
            ASSERT_EQ(fast.changes.size(), slow.changes.size());
            for (std::size_t i = 0; i < fast.changes.size(); ++i) {
                ASSERT_EQ(fast.changes[i].sample, slow.changes[i].sample) << i;
                ASSERT_EQ(fast.changes[i].lines, slow.changes[i].lines) << i;
            }
            // The fused path decodes exactly what the change list decodes.
            const DecodeResult a = decodeLogic(s, l.unit, l.scl, l.sda, kRate);
            const DecodeResult b = decode(slow);
            EXPECT_EQ(packetText(a), packetText(b));
            EXPECT_EQ(a.segments.size(), b.segments.size());
            EXPECT_EQ(a.errors.size(), b.errors.size());
            EXPECT_EQ(a.timing.violations.size(), b.timing.violations.size());
            // Fed in pieces of any length, samples split between pieces included.
            LogicDecoder pieces(l.unit, l.scl, l.sda, kRate);
            for (std::size_t at = 0; at < s.size();) {
                const std::size_t n = std::min<std::size_t>(s.size() - at, random() % 300);
                pieces.feed(std::span(s).subspan(at, n));
                at += n;
            }
            const DecodeResult c = pieces.finish();
            EXPECT_EQ(packetText(c), packetText(b));
            EXPECT_EQ(c.segments.size(), b.segments.size());
            EXPECT_EQ(c.errors.size(), b.errors.size());
            EXPECT_EQ(c.timing.violations.size(), b.timing.violations.size());
            EXPECT_EQ(c.startCount, b.startCount);
            EXPECT_EQ(c.stopCount, b.stopCount);
        }
    }
}

TEST(BusDecoder, GlitchFilterRemovesShortPulsesOnly) {
    // A 0.5 us dip of SDA while SCL is high would be a START and a STOP.
    BusBuilder b(kRate);
    b.idle(20e-6);
    const std::size_t dip = b.samples.size();
    b.idle(20e-6).start().byte(0xA0, true).stop();
    for (std::size_t i = dip; i < dip + 2; ++i) {
        b.samples[i] = 1;
    }
    LineTrace raw = linesFromLogic(b.samples, 1, 0, 1, kRate);
    EXPECT_EQ(decode(raw).startCount, 2U);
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
    const double step = 1 / (10 * kRate);
    double levelScl = 5, levelSda = 5;
    for (std::size_t i = 0; i < b.samples.size(); ++i) {
        const double targetScl = (b.samples[i] & 1) ? 5.0 : 0.0;
        const double targetSda = (b.samples[i] & 2) ? 5.0 : 0.0;
        for (int k = 0; k < 10; ++k) {
            const double time = static_cast<double>(t.size()) * step;
            const auto approach = [](double level, double target) {
                return level + std::clamp(target - level, -0.2, 0.2);
            };
            levelScl = approach(levelScl, targetScl);
            levelSda = approach(levelSda, targetSda);
            const double ring = std::sin(time * 2e7);
            t.push_back(time);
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
    narrow.busVoltage = 5;
    narrow.lowFraction = 0.5;
    narrow.highFraction = 0.5;
    EXPECT_NE(packetText(decode(linesFromAnalog(t, scl, sda, narrow))), "5a 1");
}

} // namespace
