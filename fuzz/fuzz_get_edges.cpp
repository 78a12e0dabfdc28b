// I2C_Get_Edges: every output array exactly as large as the events found.
#include "fuzz_input.h"

// Runs the oracle first, with spare room, to learn how many events the waveform holds, then gives
// I2C_Get_Edges arrays of exactly those sizes. Result, edge count and the bits of all four arrays
// must agree.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t n = in.count(600);
    const std::vector<double> t = in.times(n), scl = in.line(n), sda = in.line(n);
    const std::int32_t count =
        in.flag() ? static_cast<std::int32_t>(n) : in.signedCount(static_cast<std::int32_t>(n));

    // The oracle, with room to spare, says how many events there are.
    std::vector<double> s2(n + 1), p2(n + 1), e2(n + 1), l2(n + 1);
    std::int32_t c2 = -1;
    const int r2 = oracle::getEdges(t.data(), scl.data(), sda.data(), count, s2.data(), p2.data(),
                                    e2.data(), l2.data(), &c2);
    std::size_t starts = 0, stops = 0;
    // The calls report a count for edges alone, so STARTs and STOPs are counted here. SCL at 3.3
    // in two neighbouring samples while SDA goes from 3.3 to 0.0 adds one START; a sample of
    // exactly 2.4 or NaN matches neither side.
    for (std::int64_t i = 0; i + 1 < count; ++i) {
        const bool high = scl[i] > 2.4 && scl[i + 1] > 2.4;
        starts += high && sda[i] > 2.4 && sda[i + 1] < 2.4;
        stops += high && sda[i] < 2.4 && sda[i + 1] > 2.4;
    }
    // Relies on the oracle having replaced the initial -1, which would turn into a huge size.
    const auto edges = static_cast<std::size_t>(c2);

    fuzz::Exact<double> s1(starts), p1(stops), e1(edges), l1(edges);
    std::int32_t c1 = -1;
    const int r1 = I2C_Get_Edges(fuzz::handle(), t.data(), scl.data(), sda.data(), count, s1.get(),
                                 p1.get(), e1.get(), l1.get(), &c1);
    fuzz::expect(r1 == r2 && c1 == c2, "result or edgeCount");
    fuzz::expect(fuzz::sameBits(s1.get(), s2.data(), starts), "startTimes");
    fuzz::expect(fuzz::sameBits(p1.get(), p2.data(), stops), "stopTimes");
    fuzz::expect(fuzz::sameBits(e1.get(), e2.data(), edges), "edgeTimes");
    fuzz::expect(fuzz::sameBits(l1.get(), l2.data(), edges), "edgeLevels");
    return 0;
}
