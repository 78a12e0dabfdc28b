/*
 * Runs analyzers against a simulated bench and compares what they report with the instruments' own
 * record and with the family table. The Ping test repeats for five families; the other two check
 * the default bench's interface list and the OSFP analogue captures. An instrument is attached
 * before an analyzer opens on its family, and the id from attach leads back to that instrument's
 * identity, frame log and pending reply.
 */
#include "sim_fixture.h"

#include <cstring>

namespace Korvel::Sim::Testing {
namespace {

class PingTest : public BenchTest, public ::testing::WithParamInterface<FamilyType> {};

TEST_P(PingTest, AnswersWithTheTwentyByteIdentity) {
    const FamilyType family = GetParam();
    const std::size_t id = bench.attach(family);
    auto a = openAnalyzer(family);
    // The four spare bytes keep the 0xEE fill, so a Ping that writes a 21st byte shows up below.
    std::uint8_t reply[PING_REPLY_LENGTH + 4];
    std::memset(reply, 0xEE, sizeof reply);
    ASSERT_EQ(a->Ping(reply), STATUS_COMPLETE);
    const auto identity = bench.instrument(id).identity();
    EXPECT_EQ(0, std::memcmp(reply, identity.data(), PING_REPLY_LENGTH));
    EXPECT_EQ(reply[PING_REPLY_LENGTH], 0xEE) << "the reply must stop at 20 bytes";
    const std::string model(reinterpret_cast<const char*>(reply),
                            strnlen(reinterpret_cast<const char*>(reply), 16));
    // Searching backwards from position 0 can match only at the front, so the model may carry more
    // text after the family name.
    EXPECT_EQ(model.rfind(std::string(profileOf(family).name), 0), 0u) << model;

    const auto frames = bench.instrument(id).frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes[0], MARKER_PING);
    EXPECT_EQ(frames[0].bytes[1], ACCESS_GET);
    EXPECT_EQ(frames[0].bytes[3], GROUP_PING);
    EXPECT_FALSE(bench.instrument(id).replyPending());
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, PingTest,
                         ::testing::Values(FamilyType::QSFP, FamilyType::QSFP_DD, FamilyType::SFP,
                                           FamilyType::OSFP, FamilyType::SFP_DD),
                         [](const auto& info) {
                             std::string name(profileOf(info.param).name);
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter name, so the hyphens have to go.
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(BenchTest, DefaultBenchHasOneInstrumentPerFamilyInFamilyOrder) {
    auto defaults = Bench::withDefaultInstruments();
    std::vector<InterfaceInfo> interfaces;
    ASSERT_TRUE(defaults->listInterfaces(interfaces));
    ASSERT_EQ(interfaces.size(), kFamilyCount);
    for (std::size_t i = 0; i < kFamilyCount; ++i) {
        EXPECT_EQ(defaults->instrument(i).family(), kFamilies[i].type);
        // The fixed prefix gives four digits while i + 1 is a single digit: index 2 becomes 0003.
        EXPECT_EQ(interfaces[i].devicePath,
                  devicePathFor(kFamilies[i].type, "000" + std::to_string(i + 1)));
    }
    EXPECT_EQ(interfaces[2].devicePath,
              "\\\\?\\usb#vid_04d8&pid_466f#0003#{5354fa28-6d14-4e35-a1f5-75bb54e6030f}");
    EXPECT_EQ(interfaces[2].instanceId, "USB\\VID_04D8&PID_466F\\0003");
}

} // namespace
} // namespace Korvel::Sim::Testing

namespace Korvel::Sim::Testing {

// A capture of an analogue signal reaches the analogue line its code names, by the family
// table's map, and no other signal: the four OSFP lines at power-up.
TEST_F(BenchTest, AnalogueCapturesFollowTheAnalogueMap) {
    bench.attach(FamilyType::OSFP);
    auto osfp = openAnalyzer(FamilyType::OSFP);
    const std::uint16_t expectedMv[] = {2721, 3300, 2269, 3300};
    for (std::uint8_t index = 0; index < 4; ++index) {
        std::uint16_t words[50] = {};
        ASSERT_EQ(osfp->Sig_Analogue_Monitor(index, 50, words), 1) << int{index};
        // Only the middle of the 50 samples is compared, with 10 either way: 2711 to 2731 passes
        // for 2721.
        EXPECT_NEAR(words[25], expectedMv[index], 10) << "index " << int{index};
    }
}

} // namespace Korvel::Sim::Testing
