// Direct extraction's working storage scales with the edges, not the samples: a long capture
// with few clock pulses must not make any allocation of the capture's size. This program
// replaces the global allocation functions to watch the largest single request.
#include "waveform/impls.h"
#include "waveform/synth_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t size) {
    if (watching.load(std::memory_order_relaxed)) {
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace waveform_test;

TEST(WorkingStorage, ScalesWithEdgesNotSamples) {
    // Two million samples: a short burst of traffic, then a long idle bus.
    synth::Capture c = synth::makeCapture(4000, 11);
    const std::size_t n = 2'000'000;
    const std::size_t busy = c.times.size();
    c.times.resize(n);
    c.scl.resize(n, 3.3);
    c.sda.resize(n, 3.3);
    for (std::size_t k = busy; k < n; ++k) {
        c.times[k] = static_cast<double>(k + 1) * 50e-9;
    }
    std::vector<double> edges(n), starts(n, 0.0), stops(n, 0.0);
    std::vector<char> text(4096);
    std::int32_t edgeCount = 0, startCount = 0, stopCount = 0;

    largest = 0;
    watching = true;
    const std::int32_t result = Fast::direct(
        c.times.data(), c.scl.data(), c.sda.data(), static_cast<std::int32_t>(n), edges.data(),
        &edgeCount, starts.data(), &startCount, stops.data(), &stopCount, text.data());
    watching = false;

    EXPECT_EQ(result, 1);
    std::vector<double> edges2(n), starts2(n, 0.0), stops2(n, 0.0);
    std::vector<char> text2(4096);
    std::int32_t edgeCount2 = 0, startCount2 = 0, stopCount2 = 0;
    Oracle::direct(c.times.data(), c.scl.data(), c.sda.data(), static_cast<std::int32_t>(n),
                   edges2.data(), &edgeCount2, starts2.data(), &startCount2, stops2.data(),
                   &stopCount2, text2.data());
    EXPECT_STREQ(text.data(), text2.data());
    EXPECT_EQ(edgeCount, edgeCount2);
    ASSERT_GT(edgeCount, 0);
    // A few hundred edges: no request comes near the 16 MB one array of samples would take.
    EXPECT_LT(largest.load(), 64u * 1024u) << "edges " << edgeCount;
}

} // namespace
