// Several instruments of one family on the simulated bench, and the family's variable that
// chooses one of them for discovery.
#include "analyzer/analyzers.h"
#include "sim/bench.h"
#include "support/environment.h"
#include "transport/discovery.h"
#include "transport/instrument_choice.h"
#include "transport/instrument_listing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace Korvel {
namespace {

using Sim::Bench;
using Testing::ScopedVariable;

// Checks how one family's variable narrows discovery to a single instrument of that family. The
// fixture attaches six instruments in a fixed order and starts with the variable unset; tests then
// set it and compare the search, the device count, the opened port and the listing with the
// instrument it should name. A Ping shows which instrument a port truly reaches. Later tests
// change the variable or the list between calls, since the choice is worked out at each search
// while an open port stays where it is.
constexpr const char* kSfpVariable = "KORVEL_INSTRUMENT_SFP";

// Interface order: SFP KS-A, QSFP Q1, SFP ks-b, SFP KS-C, SFP DUP, SFP DUP.
class ChoiceTest : public ::testing::Test {
protected:
    ChoiceTest() {
        bench.clock().setVirtual(true);
        for (const auto& [family, serial] :
             std::vector<std::pair<FamilyType, std::string>>{{FamilyType::SFP, "KS-A"},
                                                             {FamilyType::QSFP, "Q1"},
                                                             {FamilyType::SFP, "ks-b"},
                                                             {FamilyType::SFP, "KS-C"},
                                                             {FamilyType::SFP, "DUP"},
                                                             {FamilyType::SFP, "DUP"}}) {
            // Ids follow the attach order, so id and interface index are the same number until
            // something is unplugged: KS-C is id 3 at interface 3. The literal numbers in the
            // tests rest on this order.
            bench.attach(family, serial);
        }
    }
    // The instrument an open port reaches: the one its Ping arrived at, or -1.
    int reached(AnalyzerBase& analyzer) {
        // Earlier requests may already have left frames, so the counters are noted first and only
        // a change counts.
        std::vector<std::size_t> before;
        for (std::size_t id = 0; id < bench.instrumentCount(); ++id) {
            before.push_back(bench.instrument(id).frameCount());
        }
        std::uint8_t reply[PING_REPLY_LENGTH];
        // A port that is not open writes nothing, so a failed Ping means that no instrument was
        // reached.
        if (analyzer.Ping(reply) != 1) {
            return -1;
        }
        for (std::size_t id = 0; id < bench.instrumentCount(); ++id) {
            if (bench.instrument(id).frameCount() != before[id]) {
                return static_cast<int>(id);
            }
        }
        return -1;
    }

    Bench bench;
    // Starting from unset keeps a value in the environment of the test run from steering the
    // tests.
    ScopedVariable sfp{kSfpVariable, std::nullopt};
};

struct ChoiceCase {
    const char* name;
    std::optional<std::string> value; // nullopt: the variable is not set
    int instrument;                   // the SFP instrument (and interface) found, or -1
};

// A value names an instrument by its whole serial, its whole instance id or index:N, without
// regard to case. N counts within the family: the SFPs sit at interfaces 0, 2, 3, 4 and 5, so
// index:1 is interface 2 and index:5 is past the end. A value that fits nothing, or fits two as
// DUP does, gives -1 and does not fall back to the first SFP; only an unset variable does that.
const ChoiceCase kChoiceCases[] = {
    {"unset: the first of the family", std::nullopt, 0},
    {"serial", "KS-C", 3},
    {"serial in another case", "ks-c", 3},
    {"serial given in lower case, reported in lower case", "KS-B", 2},
    {"serial with white space around it", "  KS-C\t\n", 3},
    {"instance id", "USB\\VID_04D8&PID_466F\\ks-b", 2},
    {"instance id in lower case", "usb\\vid_04d8&pid_466f\\ks-c", 3},
    {"index 0", "index:0", 0},
    {"index 1: the second of the family, not interface 1", "index:1", 2},
    {"index 3", "index:3", 4},
    {"index 4", "INDEX:4", 5},
    {"index past the family", "index:5", -1},
    {"index with leading zeros", "index:002", 3},
    {"index far too large", "index:99999999999999999999999", -1},
    {"another family's serial", "Q1", -1},
    {"another family's instance id", "USB\\VID_04D8&PID_00B2\\Q1", -1},
    {"a serial nobody has", "KS-Z", -1},
    {"a part of a serial", "KS", -1},
    {"a part of an instance id", "USB\\VID_04D8&PID_466F", -1},
    {"a serial two instruments carry", "DUP", -1},
    {"empty", "", -1},
    {"only white space", "  ", -1},
    {"index without a number", "index:", -1},
    {"negative index", "index:-1", -1},
    {"index with junk after it", "index:1x", -1},
    {"index with a space in it", "index: 1", -1},
    {"index with a sign", "index:+1", -1},
};

class ChoiceCaseTest : public ChoiceTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChoiceCaseTest, DiscoverySeesOnlyTheChosenInstrument) {
    const ChoiceCase& c = GetParam();
    sfp.set(c.value);
    const char* filter = profileOf(FamilyType::SFP).vidPid;
    EXPECT_EQ(FindDeviceIndex(bench, filter), c.instrument);
    // Probed one by one, only the chosen interface is the family's.
    for (std::uint32_t index = 0; index < 6; ++index) {
        // Interface 1 is the QSFP. With the variable unset each SFP matches when probed alone,
        // though a search returns just the first; with it set only the chosen index matches. When
        // the row expects -1 no index equals it, so all six must be refused.
        const bool isSfp = index != 1;
        const bool found = c.value ? static_cast<int>(index) == c.instrument : isSfp;
        EXPECT_EQ(FindDevice(bench, index, filter, nullptr, 0, nullptr),
                  found ? FIND_OK : FIND_NOT_MATCHED)
            << "index " << index;
        // The choice acts through the family filter. Without a filter it has no say, even when it
        // names no instrument.
        EXPECT_EQ(FindDevice(bench, index, nullptr, nullptr, 0, nullptr), FIND_OK)
            << "without a filter every interface is there";
    }
    // Index 6 is past the six interfaces and must stay distinct from a mismatch, or a caller
    // walking the list could not tell where it ends.
    EXPECT_EQ(FindDevice(bench, 6, filter, nullptr, 0, nullptr), FIND_NO_INTERFACE);

    auto analyzer = makeAnalyzer(FamilyType::SFP, bench);
    EXPECT_EQ(analyzer->GetDeviceCount(), c.instrument >= 0 ? 1 : 0);
    EXPECT_EQ(analyzer->OpenUSBPort(), c.instrument >= 0 ? 1 : 0);
    EXPECT_EQ(analyzer->port->deviceIndex, c.instrument);
    EXPECT_EQ(bench.openPipeCount(), c.instrument >= 0 ? 2u : 0u) << "nothing else opened";
    // The same number serves as interface index above and as instrument id here, which holds
    // because nothing has been unplugged. Where no port opened, both are -1.
    EXPECT_EQ(reached(*analyzer), c.instrument);

    // The variable is the SFP family's alone.
    auto qsfp = makeAnalyzer(FamilyType::QSFP, bench);
    ASSERT_EQ(qsfp->OpenUSBPort(), 1);
    EXPECT_EQ(reached(*qsfp), 1);
}

// Row names as test names: "index 1: the second ..." becomes index_1__the_second_...
std::string testName(const ::testing::TestParamInfo<ChoiceCase>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        // The cast is needed because isalnum is undefined for negative char values. Row names must
        // still differ after the replacement, since gtest refuses duplicate test names.
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Values, ChoiceCaseTest, ::testing::ValuesIn(kChoiceCases), testName);

TEST_F(ChoiceTest, TheChoiceIsTakenWhenThePortOpens) {
    auto first = makeAnalyzer(FamilyType::SFP, bench);
    auto second = makeAnalyzer(FamilyType::SFP, bench);
    sfp.set("KS-C");
    // The first port opens on KS-C, id 3; the second, after the change, on the first SFP, id 0.
    ASSERT_EQ(first->OpenUSBPort(), 1);
    sfp.set("index:0");
    ASSERT_EQ(second->OpenUSBPort(), 1);
    sfp.set(std::nullopt);
    // Each port stays with the instrument it opened on, whatever the variable says now.
    ASSERT_EQ(first->I2C_Slave_EEPROM_Write(0x10, 0xC3, 0), 1);
    ASSERT_EQ(second->I2C_Slave_EEPROM_Write(0x10, 0xA0, 0), 1);
    // Two different values at one address tell the ports apart: 0xC3 has to land in id 3 and 0xA0
    // in id 0.
    EXPECT_EQ(bench.instrument(3).eepromByte(0, 0x10), 0xC3);
    EXPECT_EQ(bench.instrument(0).eepromByte(0, 0x10), 0xA0);
    EXPECT_EQ(bench.instrument(2).eepromByte(0, 0x10), 0xFF) << "the others saw nothing";

    // Discovery reads the variable each time it runs.
    sfp.set("nobody");
    // This analyzer's port is still open on KS-C, yet the count is 0: it reports what discovery
    // finds now, not what the port holds.
    EXPECT_EQ(first->GetDeviceCount(), 0);
    sfp.set("ks-b");
    EXPECT_EQ(first->GetDeviceCount(), 1);
    // Opening again is what moves a port to the new choice, here from KS-C to ks-b.
    ASSERT_EQ(first->OpenUSBPort(), 1);
    EXPECT_EQ(reached(*first), 2);
}

TEST_F(ChoiceTest, IndexFollowsTheListAsInstrumentsComeAndGo) {
    sfp.set("index:1");
    auto analyzer = makeAnalyzer(FamilyType::SFP, bench);
    EXPECT_EQ(FindDeviceIndex(bench, profileOf(FamilyType::SFP).vidPid), 2);
    bench.unplug(2); // ks-b leaves: the second SFP is now KS-C
    // The same number now means another instrument: KS-C has moved up from interface 3 to 2 and is
    // the second SFP.
    EXPECT_EQ(FindDeviceIndex(bench, profileOf(FamilyType::SFP).vidPid), 2);
    ASSERT_EQ(analyzer->OpenUSBPort(), 1);
    // After the unplug id and interface index differ: KS-C is still id 3 but sits at interface 2.
    EXPECT_EQ(reached(*analyzer), 3);
    sfp.set("ks-b");
    EXPECT_EQ(analyzer->GetDeviceCount(), 0) << "an unplugged instrument is not chosen";
    bench.replug(2); // back at the end of the list
    EXPECT_EQ(analyzer->GetDeviceCount(), 1);
    // The order is now KS-A, Q1, KS-C, DUP, DUP, ks-b, so the returned instrument is at 5.
    EXPECT_EQ(FindDeviceIndex(bench, profileOf(FamilyType::SFP).vidPid), 5);
}

TEST_F(ChoiceTest, TheListingShowsEveryInstrumentAndWhatTheVariablesChoose) {
    bench.attach(FamilyType::OSFP, "O1");
    // Without KS-C the two DUPs move to interfaces 3 and 4, and O1 follows at 5.
    bench.unplug(3); // KS-C
    sfp.set("ks-b");
    ScopedVariable osfp("KORVEL_INSTRUMENT_OSFP", "nobody");
    std::vector<ListedInstrument> listed;
    ASSERT_TRUE(listInstruments(bench, listed));
    struct Row {
        FamilyType family;
        // Counts within the family, while interfaceIndex counts over the whole list: ks-b is 1 in
        // the first and 2 in the second.
        std::uint32_t index;
        std::uint32_t interfaceIndex;
        const char* serial;
        // Has three states: nullopt for the QSFP, whose variable the test does not set; true for
        // the instrument a variable names; false for others of a family whose variable is set,
        // even if, as for OSFP, it names nobody.
        std::optional<bool> chosen;
    };
    const Row expected[] = {
        {FamilyType::SFP, 0, 0, "KS-A", false}, {FamilyType::QSFP, 0, 1, "Q1", std::nullopt},
        {FamilyType::SFP, 1, 2, "ks-b", true},  {FamilyType::SFP, 2, 3, "DUP", false},
        {FamilyType::SFP, 3, 4, "DUP", false},  {FamilyType::OSFP, 0, 5, "O1", false},
    };
    // Stops the test on a wrong size, since the loop below indexes both lists by the same counter.
    ASSERT_EQ(listed.size(), std::size(expected));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].family, expected[i].family) << i;
        EXPECT_EQ(listed[i].index, expected[i].index) << i;
        EXPECT_EQ(listed[i].interfaceIndex, expected[i].interfaceIndex) << i;
        EXPECT_EQ(listed[i].serial, expected[i].serial) << i;
        EXPECT_EQ(listed[i].chosen, expected[i].chosen) << i;
        EXPECT_EQ(listed[i].instanceId, Sim::instanceIdFor(expected[i].family, expected[i].serial))
            << i;
    }
    // Both DUP rows carry the same serial and instance id, so the device path is what tells them
    // apart.
    EXPECT_NE(listed[3].devicePath, listed[4].devicePath) << "one serial, two devices";
    // What the listing calls index N is what index:N opens.
    sfp.set("index:2");
    // The third SFP is the first DUP, at interface 3. An index can pick it although the serial
    // alone is ambiguous.
    EXPECT_EQ(FindDeviceIndex(bench, profileOf(FamilyType::SFP).vidPid), 3);
    bench.failInterfaceQueries(1);
    // The vector still holds the six rows of the earlier call, so finding it empty shows that a
    // failed listing clears old results.
    EXPECT_FALSE(listInstruments(bench, listed));
    EXPECT_TRUE(listed.empty());
}

// A layer that changes the variable after its n-th list: what another thread of the host
// might do while a port opens.
class ChangingLayer final : public DeviceLayer {
public:
    // Keeps references to the bench and the variable, so both must outlive the layer.
    ChangingLayer(Bench& bench, ScopedVariable& variable, int after, std::string value)
        : bench_(bench), variable_(variable), after_(after), value_(std::move(value)) {}
    bool listInterfaces(std::vector<InterfaceInfo>& interfaces) override {
        const bool ok = bench_.listInterfaces(interfaces);
        // The change comes after the bench has filled this list, so the caller holds the old list
        // while the variable already has its new value. Comparing for equality makes it happen
        // once.
        if (++lists_ == after_) {
            variable_.set(value_);
        }
        return ok;
    }
    PipeHandle openPipe(const std::string& name, PipeAccess access) override {
        // Counts attempts, including ones the bench refuses, so an expected 0 means that opening
        // was not even tried.
        ++opens;
        return bench_.openPipe(name, access);
    }
    TransferOutcome write(PipeHandle p, const std::uint8_t* d, std::uint32_t n,
                          std::uint32_t t) override {
        return bench_.write(p, d, n, t);
    }
    TransferOutcome read(PipeHandle p, std::uint8_t* b, std::uint32_t n, std::uint32_t t) override {
        return bench_.read(p, b, n, t);
    }
    void cancel(PipeHandle p) override { bench_.cancel(p); }
    bool close(PipeHandle p) override { return bench_.close(p); }
    void sleepMs(std::uint32_t ms) override { bench_.sleepMs(ms); }
    int opens = 0;

private:
    Bench& bench_;
    ScopedVariable& variable_;
    int after_;
    int lists_ = 0;
    std::string value_;
};

TEST_F(ChoiceTest, AChoiceChangedWhileThePortOpensNeverOpensAnotherInstrument) {
    struct Case {
        const char* name;
        int after; // lists before the change: 1 between the search and the first pipe
        const char* changedTo;
        int opens;
    };
    // Each row starts from KS-A. Changed after list 1, the choice no longer fits before the
    // request pipe and nothing opens. Changed after list 2, the request pipe is already open and
    // the reply pipe is not attempted. With index:0 the new value still names KS-A, so both open:
    // what counts is the instrument named, not the text.
    const Case cases[] = {
        {"to another serial before the request pipe", 1, "KS-C", 0},
        {"to another serial before the reply pipe", 2, "KS-C", 1},
        {"to an index naming the same instrument", 1, "index:0", 2},
    };
    for (const Case& c : cases) {
        sfp.set("KS-A");
        // A new layer for each case starts its list count at 0 again; the variable is put back
        // first because the previous case changed it.
        ChangingLayer layer(bench, sfp, c.after, c.changedTo);
        auto analyzer = makeAnalyzer(FamilyType::SFP, layer);
        EXPECT_EQ(analyzer->OpenUSBPort(), c.opens == 2 ? 1 : 0) << c.name;
        EXPECT_EQ(layer.opens, c.opens) << c.name;
        // A failed open may still hold the request pipe, so closing has to release it even though
        // the port never became usable.
        analyzer->CloseUSBPort();
        EXPECT_EQ(bench.openPipeCount(), 0u) << c.name;
    }
}

} // namespace
} // namespace Korvel
