// The analyzer object model: creation per family, the level tables, the stubs, the open flag.
#include "analyzer/analyzers.h"
#include "analyzer/family_analyzer.h"
#include "api/handle.h"
#include "korvel/korvel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Korvel;

// One instrument whose pipes always open and whose writes always succeed; it counts what
// crosses the seam so that a test can see that nothing was sent.
class CountingLayer final : public DeviceLayer {
public:
    // Counts calls, not bytes.
    int writes = 0;
    int closes = 0;
    // Replaces whatever the caller's vector held. The stub test opens an OSFP and a QSFP analyzer
    // on one layer, so this list has to let both open.
    bool listInterfaces(std::vector<InterfaceInfo>& interfaces) override {
        interfaces = {{R"(\\?\usb#vid_04d8&pid_466e#0001#{x})", R"(USB\VID_04D8&PID_466E\0001)"},
                      {R"(\\?\usb#vid_04d8&pid_00b2#0002#{x})", R"(USB\VID_04D8&PID_00B2\0002)"}};
        return true;
    }
    // Handles count up from 101 and are not reused after a close, so each opened pipe has its own.
    PipeHandle openPipe(const std::string&, PipeAccess) override { return ++nextPipe_; }
    // Reports the full requested size as transferred, so a caller sees no short write.
    TransferOutcome write(PipeHandle, const std::uint8_t*, std::uint32_t size,
                          std::uint32_t) override {
        ++writes;
        return {size, TransferErrorKind::None, 0, false};
    }
    // Succeeds with zero bytes and leaves the buffer alone, so a test on this layer cannot expect
    // a reply.
    TransferOutcome read(PipeHandle, std::uint8_t*, std::uint32_t, std::uint32_t) override {
        return {0, TransferErrorKind::None, 0, false};
    }
    void cancel(PipeHandle) override {}
    bool close(PipeHandle) override {
        ++closes;
        return true;
    }
    void sleepMs(std::uint32_t) override {}

private:
    PipeHandle nextPipe_ = 100;
};

// Goes behind the C interface to the object itself. The handle must come from
// CreateAnalyzerWrapper and not be destroyed yet; null is not checked here.
AnalyzerBase& analyzerOf(AnalyzerHandle handle) {
    return *static_cast<HandleCell*>(handle)->analyzer;
}

TEST(CreateAnalyzerWrapper, BuildsEachFamilyClosedWithItsFilter) {
    // The same number creates the analyzer and indexes kFamilies, so the order of that table is
    // part of what is tested.
    for (std::int32_t family = 0; family < 5; ++family) {
        AnalyzerHandle handle = CreateAnalyzerWrapper(family);
        // Ends the test on null, because the next line dereferences the handle.
        ASSERT_NE(handle, nullptr) << family;
        AnalyzerBase& analyzer = analyzerOf(handle);
        EXPECT_STREQ(analyzer.vidPidFilter, kFamilies[family].vidPid);
        // The analyzer's flag and the port's own state are separate, and both must start out
        // closed.
        EXPECT_EQ(analyzer.portOpen, 0);
        EXPECT_FALSE(analyzer.port->isOpen());
        EXPECT_EQ(analyzer.port->deviceIndex, -1);
        EXPECT_STREQ(analyzer.port->writePipeSuffix, "\\MCHP_EP1");
        EXPECT_STREQ(analyzer.port->readPipeSuffix, "\\MCHP_EP1");
        DestroyAnalyzerWrapper(handle);
    }
}

TEST(CreateAnalyzerWrapper, RefusesFamiliesOutsideTheTable) {
    // The neighbours of the valid range 0 to 4, then the extremes of the type, so that both the
    // lower and the upper bound are exercised.
    for (std::int32_t family : {-1, 5, 6, 1000, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(CreateAnalyzerWrapper(family), nullptr) << family;
    }
}

TEST(MakeAnalyzer, GivesTheClassOfEachFamily) {
    CountingLayer layer;
    // dynamic_cast gives null for an unrelated class, so two swapped families would fail here. The
    // temporary analyzer lives until its check is done.
    EXPECT_NE(dynamic_cast<WrapperQSFP*>(makeAnalyzer(0, layer).get()), nullptr);
    EXPECT_NE(dynamic_cast<WrapperQDD*>(makeAnalyzer(1, layer).get()), nullptr);
    EXPECT_NE(dynamic_cast<WrapperSFP*>(makeAnalyzer(2, layer).get()), nullptr);
    EXPECT_NE(dynamic_cast<WrapperOSFP*>(makeAnalyzer(3, layer).get()), nullptr);
    EXPECT_NE(dynamic_cast<WrapperSFPDD*>(makeAnalyzer(4, layer).get()), nullptr);
    auto osfp = makeAnalyzer(3, layer);
    EXPECT_EQ(static_cast<WrapperOSFP*>(osfp.get())->familyVidPid, osfp->vidPidFilter);
}

TEST(LevelTables, HoldTheirValuesFromConstruction) {
    // Declared before the analyzer so that it is destroyed after it.
    CountingLayer layer;
    auto analyzer = makeAnalyzer(FamilyType::QSFP, layer);
    // Compared exactly: a table value that had passed through float would not equal 0.963.
    EXPECT_EQ(analyzer->MonitorLevelTable.front(), 0.963);
    EXPECT_EQ(analyzer->MonitorLevelTable.back(), 5.78);
    EXPECT_EQ(analyzer->VccLevelTable.front(), 0.55);
    EXPECT_EQ(analyzer->VccLevelTable.back(), 5.34);
}

TEST(LevelTables, ReadBackThroughTheOperationsOnAClosedPort) {
    AnalyzerHandle handle = CreateAnalyzerWrapper(KORVEL_FAMILY_OSFP);
    // A start value that neither table lookup below gives, so an unwritten result cannot pass.
    double value = -1.0;
    // The port was never opened, so the call returns 0, yet the level is still stored. Level 1
    // reads the front of the monitor table, and level 20 below the back of the VCC table.
    EXPECT_EQ(I2C_Monitor_Config(handle, 1, &value), 0);
    EXPECT_EQ(value, 0.963);
    EXPECT_EQ(VCC_Monitor_Config(handle, 20, &value), 0);
    EXPECT_EQ(value, 5.34);
    DestroyAnalyzerWrapper(handle);
}

TEST(Stubs, OperationsAFamilyDoesNotOfferReturnZeroAndSendNothing) {
    CountingLayer layer;
    std::uint16_t words[128];
    std::memset(words, 0x77, sizeof words);
    const std::uint16_t before = words[0];

    auto osfp = makeAnalyzer(FamilyType::OSFP, layer);
    // Opened first, so that the zeros below cannot be put down to a closed port.
    ASSERT_EQ(osfp->OpenUSBPort(), 1);
    EXPECT_EQ(osfp->Sig_Monitor(9, 100, words), 0);
    EXPECT_EQ(osfp->Sig_Meas_PullUP(0, words), 0);
    auto qsfp = makeAnalyzer(FamilyType::QSFP, layer);
    ASSERT_EQ(qsfp->OpenUSBPort(), 1);
    EXPECT_EQ(qsfp->Sig_Analogue_Monitor(0, 100, words), 0);

    // The count covers both analyzers and their opening too, so OpenUSBPort must not write either.
    EXPECT_EQ(layer.writes, 0);
    EXPECT_EQ(words[0], before);
}

TEST(OpenFlag, StaysFalseWhenNoInstrumentAnswers) {
    // The driver library on a machine without instruments.
    AnalyzerHandle handle = CreateAnalyzerWrapper(KORVEL_FAMILY_OSFP);
    EXPECT_EQ(OpenUSBPort(handle), 0);
    EXPECT_EQ(analyzerOf(handle).portOpen, 0);
    // Closing a port that never opened still answers true, unlike a null handle, which gives
    // false.
    EXPECT_TRUE(CloseUSBPort(handle));
    DestroyAnalyzerWrapper(handle);
}

} // namespace
