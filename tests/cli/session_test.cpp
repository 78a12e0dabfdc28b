// What the tool's register and module reads put on the wire, read back from the simulated
// instrument's frame log.
#include "cli_context.h"
#include "cli_error.h"
#include "module_reading.h"
#include "session.h"

#include <gtest/gtest.h>

#include <korvel/sim.h>

#include <array>
#include <optional>
#include <vector>

namespace Korvel::Cli {
namespace {

using Frame = std::vector<std::uint8_t>; // the leading bytes that matter

class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = DriverLibrary::open(true);
        // The bench lives as long as the process: each test starts from the default one, not
        // from the pages and settings the test before left selected.
        const auto reset =
            reinterpret_cast<decltype(&::korvel_sim_reset)>(library_->symbol("korvel_sim_reset"));
        ASSERT_TRUE(reset);
        reset();
        ASSERT_TRUE(library_->sim().setVirtualClock);
        library_->sim().setVirtualClock(1);
        copyFrames_ = reinterpret_cast<decltype(&::korvel_sim_copy_frames)>(
            library_->symbol("korvel_sim_copy_frames"));
        clearFrames_ = reinterpret_cast<decltype(&::korvel_sim_clear_frames)>(
            library_->symbol("korvel_sim_clear_frames"));
        ASSERT_TRUE(copyFrames_ && clearFrames_ && library_->sim().frameCount);
    }

    // The default bench gives instrument id = family type.
    std::vector<std::array<std::uint8_t, 64>> frames(std::int32_t id) {
        const std::int32_t n = library_->sim().frameCount(id);
        std::vector<std::array<std::uint8_t, 64>> out(static_cast<std::size_t>(std::max(n, 0)));
        if (n > 0) {
            copyFrames_(id, 0, n, out.front().data(), nullptr);
        }
        return out;
    }

    static void expectFrames(const std::vector<std::array<std::uint8_t, 64>>& got,
                             const std::vector<Frame>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Frame(got[i].begin(), got[i].begin() + static_cast<long>(want[i].size())),
                      want[i]);
        }
    }

    std::unique_ptr<DriverLibrary> library_;
    decltype(&::korvel_sim_copy_frames) copyFrames_ = nullptr;
    decltype(&::korvel_sim_clear_frames) clearFrames_ = nullptr;
};

TEST_F(Wire, RegisterReadWritesTheOffsetKeepingTheBusThenReads) {
    Analyzer a(*library_, KORVEL_FAMILY_SFP, true);
    clearFrames_(KORVEL_FAMILY_SFP);
    const auto bytes = a.readRegisters(0xA0, 20, 4);
    expectFrames(frames(KORVEL_FAMILY_SFP), {
                                                {0xF2, 0, 1, 1, 0xA0, 1, 0, 20},
                                                {0xF2, 1, 4, 1, 0xA0, 1, 1},
                                            });
    // The virtual SFP's vendor name begins at A0h byte 20.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "KORV");
}

TEST_F(Wire, LongReadsGoInPiecesOf128AndRawReadsSkipTheOffset) {
    Analyzer a(*library_, KORVEL_FAMILY_QSFP, true);
    clearFrames_(KORVEL_FAMILY_QSFP);
    EXPECT_EQ(a.readRegisters(0xA0, 0, 200).size(), 200u);
    a.readRegisters(0xA0, std::nullopt, 3);
    expectFrames(frames(KORVEL_FAMILY_QSFP), {
                                                 {0xF2, 0, 1, 1, 0xA0, 1, 0, 0},
                                                 {0xF2, 1, 128, 1, 0xA0, 1, 1},
                                                 {0xF2, 0, 1, 1, 0xA0, 1, 0, 128},
                                                 {0xF2, 1, 72, 1, 0xA0, 1, 1},
                                                 {0xF2, 1, 3, 1, 0xA0, 1, 1},
                                             });
}

TEST_F(Wire, RegisterWriteIsOneTransferWithTheOffsetFirst) {
    Analyzer a(*library_, KORVEL_FAMILY_OSFP, true);
    clearFrames_(KORVEL_FAMILY_OSFP);
    a.writeRegisters(0xA0, 127, {0x11, 0x22});
    expectFrames(frames(KORVEL_FAMILY_OSFP), {{0xF2, 0, 3, 1, 0xA0, 1, 1, 127, 0x11, 0x22}});
    EXPECT_THROW(a.writeRegisters(0xA0, 0, std::vector<std::uint8_t>(255, 0)), CliError);
}

// Every select write a module read makes (offset and the bytes after it), in order: the pages
// of the layout, each select read back, then page 00h (and bank 0) again.
TEST_F(Wire, ModuleReadSelectsEachPageItNeedsAndReturnsToPageZero) {
    struct Case {
        std::int32_t family;
        std::vector<Frame> selects;
        std::size_t halves; // half-pages read
    };
    const Case cases[] = {
        {KORVEL_FAMILY_SFP, {}, 3}, // A0h 0-127, 128-255, A2h 0-127
        {KORVEL_FAMILY_QSFP, {{127, 0x00}, {127, 0x03}, {127, 0x00}}, 3},
        {KORVEL_FAMILY_QSFP_DD,
         {{126, 0, 0x00}, {126, 0, 0x01}, {126, 0, 0x02}, {126, 0, 0x11}, {126, 0, 0x00}},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        Analyzer a(*library_, c.family, true);
        clearFrames_(c.family);
        ModuleImage image(layoutHintOf(a.family()));
        readModule(a, image);
        std::vector<Frame> selects;
        for (const auto& f : frames(c.family)) {
            // I2C_Master_Write frames that carry data after the offset.
            if (f[0] == 0xF2 && f[1] == 0 && f[2] >= 2) {
                selects.push_back(Frame(f.begin() + 7, f.begin() + 7 + f[2]));
            }
        }
        EXPECT_EQ(selects, c.selects);
        const auto j = image.json();
        for (const auto& page : j["pages"]) {
            EXPECT_EQ(page["status"], "read") << page.dump();
        }
        EXPECT_EQ(j["pages"].size(), c.halves);
    }
}

// The page and bank select bytes written, in order, as (offset, values...).
std::vector<Frame> selectWrites(const std::vector<std::array<std::uint8_t, 64>>& frames) {
    std::vector<Frame> writes;
    for (const auto& f : frames) {
        if (f[0] == 0xF2 && f[1] == 0 && f[2] >= 2 && f[7] >= PageSelection::kBankSelect) {
            writes.emplace_back(f.begin() + 7, f.begin() + 7 + f[2]);
        }
    }
    return writes;
}

TEST_F(Wire, PageSelectionSelectsChecksAndPutsBack) {
    struct Case {
        std::int32_t family;
        std::optional<std::uint8_t> page, bank;
        std::vector<Frame> writes; // select bytes written, the last one restoring
        bool refused;
    };
    const Case cases[] = {
        {KORVEL_FAMILY_QSFP, 3, std::nullopt, {{127, 3}, {127, 0}}, false},
        // CMIS takes bank and page in one write.
        {KORVEL_FAMILY_QSFP_DD, 0x11, 1, {{126, 1, 0x11}, {126, 0, 0}}, false},
        // A page the module does not offer: byte 127 keeps 0, and 0 is written back.
        {KORVEL_FAMILY_QSFP, 5, std::nullopt, {{127, 5}, {127, 0}}, true},
        {KORVEL_FAMILY_OSFP, 2, 7, {{126, 7, 2}, {126, 0, 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "family " << c.family << " page " << int(c.page.value_or(0)));
        Analyzer a(*library_, c.family, true);
        clearFrames_(c.family);
        bool refused = false;
        try {
            PageSelection selection(a, 0xA0, c.page, c.bank);
            const auto upper = a.readRegisters(0xA0, 128, 1);
            selection.restore();
        } catch (const CliError& e) {
            refused = true;
            EXPECT_EQ(e.exitStatus(), EXIT_BAD_INPUT);
            EXPECT_NE(std::string(e.what()).find("is not selectable at 0x50 (8-bit 0xa0)"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(selectWrites(frames(c.family)), c.writes);
        // Selected again as before: the lower page's byte 127 reads page 00h.
        EXPECT_EQ(a.readRegisters(0xA0, 127, 1)[0], 0);
    }
}

TEST_F(Wire, PageSelectionRestoresWhenTheAccessFails) {
    Analyzer a(*library_, KORVEL_FAMILY_QSFP, true);
    clearFrames_(KORVEL_FAMILY_QSFP);
    try {
        PageSelection selection(a, 0xA0, 3, std::nullopt);
        a.readRegisters(0x70, 0, 1); // nobody there: throws
        ADD_FAILURE() << "read from 0x70 succeeded";
    } catch (const CliError&) {
    }
    EXPECT_EQ(selectWrites(frames(KORVEL_FAMILY_QSFP)), (std::vector<Frame>{{127, 3}, {127, 0}}));
}

TEST_F(Wire, MissingInstrumentIsNamed) {
    ASSERT_TRUE(library_->sim().unplug && library_->sim().replug);
    library_->sim().unplug(KORVEL_FAMILY_SFP_DD);
    try {
        Analyzer a(*library_, KORVEL_FAMILY_SFP_DD, true);
        ADD_FAILURE() << "opened";
    } catch (const CliError& e) {
        EXPECT_STREQ(e.what(), "no instrument of family SFP-DD attached");
        EXPECT_EQ(e.exitStatus(), EXIT_NO_INSTRUMENT);
    }
    library_->sim().replug(KORVEL_FAMILY_SFP_DD);
}

TEST_F(Wire, FailedRequestsNameTheirStatus) {
    Analyzer a(*library_, KORVEL_FAMILY_SFP, true);
    try {
        Analyzer::require(KORVEL_STATUS_NOT_DONE, "Sig_Read");
        ADD_FAILURE();
    } catch (const CliError& e) {
        EXPECT_STREQ(e.what(), "Sig_Read failed with status 0 (not done)");
        EXPECT_EQ(e.exitStatus(), EXIT_TRANSFER_FAILED);
    }
    // Nobody answers at 0x70: the read comes back short.
    try {
        a.readRegisters(0x70, 0, 2);
        ADD_FAILURE();
    } catch (const CliError& e) {
        EXPECT_NE(std::string(e.what()).find("status 2 (short reply)"), std::string::npos);
    }
}

} // namespace
} // namespace Korvel::Cli
