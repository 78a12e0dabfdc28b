// I2C_ConvertYdataToBinary: edgeBits exactly as many entries as edgeCount gives.
#include "fuzz_input.h"

// Gives I2C_ConvertYdataToBinary and the oracle the same edges, levels, starts and threshold, then
// compares the result, the bits and the edge times as the calls left them. Counts may be 0 or
// negative; the buffers are then sized 0 while the calls still see the raw count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t n = in.count(300);
    const std::vector<double> edges = in.times(n);
    std::vector<double> levels(n);
    for (auto& x : levels) {
        x = in.value();
    }
    const std::size_t startSize = in.count(40);
    std::vector<double> starts = in.times(startSize);
    for (auto& s : starts) {
        if (n > 0 && in.flag()) {
            // Rising times move in steps of 0.5, so an offset of 0.25 puts a start between two
            // steps: an edge at 3.0 gives 3.25 or 2.75. Drawing from n - 1 needs the test for n >
            // 0.
            s = edges[in.count(n - 1)] + (in.flag() ? 0.25 : -0.25);
        }
    }
    const std::int32_t startCount = in.flag()
                                        ? static_cast<std::int32_t>(startSize)
                                        : in.signedCount(static_cast<std::int32_t>(startSize));
    const std::int32_t edgeCount =
        in.flag() ? static_cast<std::int32_t>(n) : in.signedCount(static_cast<std::int32_t>(n));
    const double threshold = in.flag() ? 2.4 : in.value();
    const std::size_t used = edgeCount > 0 ? static_cast<std::size_t>(edgeCount) : 0;

    fuzz::Exact<double> e1(used), l1(used),
        s1(startCount > 0 ? static_cast<std::size_t>(startCount) : 0);
    std::copy(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(used), e1.get());
    std::copy(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(used), l1.get());
    std::copy(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(s1.size), s1.get());
    fuzz::Exact<std::int32_t> b1(used, 77);
    // Each side works on its own copy of the edge times, so a change made by one side alone is
    // caught below.
    std::vector<double> e2(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(used));
    std::vector<std::int32_t> b2(used + 1, 77);

    // The count is passed by pointer, and the tested call must leave c1 as it was.
    const std::int32_t c1 = edgeCount, c2 = edgeCount;
    const int r1 = I2C_ConvertYdataToBinary(fuzz::handle(), e1.get(), s1.get(), l1.get(), &c1,
                                            startCount, threshold, b1.get());
    const int r2 = oracle::convertYdataToBinary(e2.data(), starts.data(), levels.data(), &c2,
                                                startCount, threshold, b2.data());
    fuzz::expect(r1 == r2 && c1 == edgeCount, "result or edgeCount");
    fuzz::expect(fuzz::sameBits(e1.get(), e2.data(), used), "edgeTimes");
    // With no entries b1.get() points past its allocation, so memcmp is not reached.
    fuzz::expect(used == 0 || std::memcmp(b1.get(), b2.data(), used * sizeof(std::int32_t)) == 0,
                 "edgeBits");
    return 0;
}
