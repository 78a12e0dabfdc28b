// I2C_GetPacket_Direct: the caller's arrays of sampleCount entries, START and STOP zeroed,
// packetText of the documented size for the counts of a first edge pass.
#include "fuzz_input.h"

// Runs a separate edge pass to size packetText, then calls I2C_GetPacket_Direct and the oracle on
// the same samples. Both sides start from identical fills, so the result, the three counts and the
// full contents of every buffer can be compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t n = in.count(800);
    const std::vector<double> t = in.times(n), scl = in.line(n), sda = in.line(n);
    // One of the 21 possible draws replaces the count with -1, for which the tested call gets
    // arrays of 0 entries.
    const std::int32_t count = in.count(20) == 0 ? -1 : static_cast<std::int32_t>(n);
    const std::size_t entries = count > 0 ? n : 0;

    // The host learns the counts that size packetText from an edge pass of its own.
    std::vector<double> s0(n + 1, 0.0), p0(n + 1, 0.0), e0(n + 1), l0(n + 1);
    std::int32_t edges0 = 0;
    oracle::getEdges(t.data(), scl.data(), sda.data(), count, s0.data(), p0.data(), e0.data(),
                     l0.data(), &edges0);
    // Counts from what getEdges left in p0 and edges0, so it must follow that call.
    const std::int32_t stops0 = oracle::countLeading(p0.data(), edges0);
    const auto capacity = static_cast<std::size_t>(KORVEL_PACKET_TEXT_CAPACITY(stops0, edges0));

    fuzz::Exact<double> e1(entries, -7.0), s1(entries, 0.0), p1(entries, 0.0);
    fuzz::Exact<char> t1(capacity, '#');
    // -3 reveals a count that one side writes and the other leaves alone.
    std::int32_t ec1 = -3, sc1 = -3, pc1 = -3;
    const int r1 = I2C_GetPacket_Direct(fuzz::handle(), t.data(), scl.data(), sda.data(), count,
                                        e1.get(), &ec1, s1.get(), &sc1, p1.get(), &pc1, t1.get());

    std::vector<double> e2(entries + 1, -7.0), s2(entries + 1, 0.0), p2(entries + 1, 0.0);
    std::vector<char> t2(capacity + 1, '#');
    std::int32_t ec2 = -3, sc2 = -3, pc2 = -3;
    const int r2 = oracle::getPacketDirect(t.data(), scl.data(), sda.data(), count, e2.data(), &ec2,
                                           s2.data(), &sc2, p2.data(), &pc2, t2.data());
    fuzz::expect(r1 == r2 && ec1 == ec2 && sc1 == sc2 && pc1 == pc2, "result or counts");
    // Compares all entries, not just those up to the counts, so what lies behind the last event
    // must match as well.
    fuzz::expect(fuzz::sameBits(e1.get(), e2.data(), entries), "edgeTimes");
    fuzz::expect(fuzz::sameBits(s1.get(), s2.data(), entries), "startTimes");
    fuzz::expect(fuzz::sameBits(p1.get(), p2.data(), entries), "stopTimes");
    fuzz::expect(std::memcmp(t1.get(), t2.data(), capacity) == 0, "packetText");
    return 0;
}
