// I2C_ClockStretching: stretchDurations exactly stopCount * ((edgeCount - 1) / 9) entries.
#include "fuzz_input.h"

// Runs I2C_ClockStretching and the oracle on the same edges, windows and period, and aborts when
// the results or the bits of the durations differ. The tested call gets Exact buffers, where
// AddressSanitizer reports an access past the end, while the oracle reads the full vectors and
// writes with one entry to spare.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t n = in.count(200);
    const std::vector<double> edges = in.times(n);
    const std::int32_t edgeCount =
        in.flag() ? static_cast<std::int32_t>(n) : in.signedCount(static_cast<std::int32_t>(n));
    // A negative edgeCount goes to both calls unchanged; only the buffer sizes treat it as 0.
    const std::size_t used = edgeCount > 0 ? static_cast<std::size_t>(edgeCount) : 0;
    auto [starts, stops, startCount, stopCount] = fuzz::windowsAround(in, edges);
    const double period = in.flag() ? 0.75 : in.value();
    const std::size_t windows = stopCount > 0 ? static_cast<std::size_t>(stopCount) : 0;
    // 19 edges and 3 windows give 3 * (18 / 9) = 6 entries. Without the test for 0, used - 1 would
    // wrap around.
    const std::size_t room = used > 0 ? windows * ((used - 1) / 9) : 0;

    fuzz::Exact<double> e1(used),
        s1(std::max<std::size_t>(startCount > 0 ? static_cast<std::size_t>(startCount) : 0, 1)),
        p1(windows), d1(room, -7.0);
    std::copy(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(used), e1.get());
    std::copy(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(s1.size), s1.get());
    std::copy(stops.begin(), stops.begin() + static_cast<std::ptrdiff_t>(windows), p1.get());
    // The same fill as d1, so an entry written by one side alone shows up as a difference.
    std::vector<double> d2(room + 1, -7.0);

    const int r1 = I2C_ClockStretching(fuzz::handle(), period, s1.get(), startCount, p1.get(),
                                       stopCount, e1.get(), edgeCount, d1.get());
    const int r2 = oracle::clockStretching(period, starts.data(), startCount, stops.data(),
                                           stopCount, edges.data(), edgeCount, d2.data());
    fuzz::expect(r1 == r2, "result");
    fuzz::expect(fuzz::sameBits(d1.get(), d2.data(), room), "stretchDurations");
    return 0;
}
