// A bench on the virtual clock and helpers to read its frame log.
#pragma once

#include "analyzer/analyzers.h"
#include "sim/bench.h"

#include <gtest/gtest.h>

#include <memory>

namespace Korvel::Sim::Testing {

class BenchTest : public ::testing::Test {
protected:
    BenchTest() { bench.clock().setVirtual(true); }

    std::unique_ptr<AnalyzerBase> analyzer(FamilyType family) {
        return makeAnalyzer(family, bench);
    }
    std::unique_ptr<AnalyzerBase> openAnalyzer(FamilyType family) {
        auto a = analyzer(family);
        EXPECT_EQ(a->OpenUSBPort(), 1);
        return a;
    }

    Bench bench;
};

} // namespace Korvel::Sim::Testing
