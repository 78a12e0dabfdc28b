// I2C_Get_Packets: packetText of the documented always-enough size, everything else exact.
#include "fuzz_input.h"

#include <string>

// Builds edges, bits and packet windows, then compares I2C_Get_Packets with the oracle in result,
// text and packet start times. The bits depend on the edges, so the kept count has to be known
// before they are drawn.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t n = in.count(200);
    const std::vector<double> edges = in.times(n);
    const std::int32_t edgeCount =
        in.flag() ? static_cast<std::int32_t>(n) : in.signedCount(static_cast<std::int32_t>(n));
    const std::size_t used = edgeCount > 0 ? static_cast<std::size_t>(edgeCount) : 0;
    // For edges 1.0, -2.0, 3.0, 0.0, 5.0 this gives 2: a negative entry is skipped in favour of
    // the one after it, and a zero after the first entry ends the list.
    const std::size_t kept = fuzz::keptByPackets(edges.data(), edgeCount);
    const std::vector<std::int32_t> bits = in.bits(kept);
    auto [starts, stops, startCount, stopCount] = fuzz::windowsAround(in, edges);
    const std::size_t windows = stopCount > 0 ? static_cast<std::size_t>(stopCount) : 0;
    const auto capacity =
        static_cast<std::size_t>(KORVEL_PACKET_TEXT_CAPACITY(stopCount, edgeCount));

    // s1 keeps at least one entry even when startCount is 0 or negative; windowsAround draws at
    // least one start, so the copy stays in range.
    fuzz::Exact<double> e1(used),
        s1(std::max<std::size_t>(startCount > 0 ? static_cast<std::size_t>(startCount) : 0, 1)),
        p1(windows), w1(windows, -7.0);
    std::copy(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(used), e1.get());
    std::copy(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(s1.size), s1.get());
    std::copy(stops.begin(), stops.begin() + static_cast<std::ptrdiff_t>(windows), p1.get());
    fuzz::Exact<std::int32_t> b1(kept);
    std::copy(bits.begin(), bits.end(), b1.get());
    fuzz::Exact<char> t1(capacity, '#');
    std::vector<char> t2(capacity + 1, '#');
    std::vector<double> w2(windows + 1, -7.0);

    const int r1 = I2C_Get_Packets(fuzz::handle(), s1.get(), startCount, p1.get(), stopCount,
                                   e1.get(), b1.get(), edgeCount, t1.get(), w1.get());
    const int r2 = oracle::getPackets(starts.data(), startCount, stops.data(), stopCount,
                                      edges.data(), bits.data(), edgeCount, t2.data(), w2.data());
    fuzz::expect(r1 == r2, "result");
    // The whole capacity is compared, so the '#' fill behind the text must also survive equally on
    // both sides.
    fuzz::expect(std::memcmp(t1.get(), t2.data(), capacity) == 0, "packetText");
    fuzz::expect(fuzz::sameBits(w1.get(), w2.data(), windows), "packetStartTimes");
    return 0;
}
