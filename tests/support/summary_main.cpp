// The test runner's main for the Windows programs: GoogleTest's own, plus a closing line
// "N passed, M failed" that the Windows stage requires, since a program that crashes inside
// wine can still exit with 0.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class ClosingLine : public testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest& unitTest) override {
        std::printf("%d passed, %d failed\n", unitTest.successful_test_count(),
                    unitTest.failed_test_count());
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ClosingLine);
    return RUN_ALL_TESTS();
}
