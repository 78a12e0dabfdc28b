// The frame of every single-request operation on every family: the bytes written, the bytes
// left as the frame held them, the reply length and the timeouts.
#include "device_ops/expected_maps.h"
#include "device_ops/recording_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Korvel::Testing {
namespace {

using Bytes = std::vector<std::pair<std::size_t, std::uint8_t>>;

// Runs analyzer calls against a recording layer and checks the frame that reaches it, byte by
// byte. cases() builds a table for all families, each row holding a call and the positions it
// should write; the first test gives every row a fresh Rig and expects the sentinel at the
// positions not listed. The second test covers operations that a family refuses, and the third
// issues several calls on one Rig, because the frame persists between requests. A new operation
// with a single request needs only a new row, and its timeouts default to 100 ms.
struct FrameCase {
    std::string name;
    FamilyType family;
    std::function<std::int32_t(AnalyzerBase&)> call;
    Bytes written;
    std::uint32_t writeTimeoutMs = 100;
    std::optional<std::uint32_t> replyLength; // nullopt: send only
    std::uint32_t readTimeoutMs = 100;
};

std::vector<FrameCase> cases() {
    std::vector<FrameCase> rows;
    // Adds one row, with the family put before the name so that a failure trace identifies both.
    // The trailing defaults describe a send-only request, so a row that expects a reply must pass
    // its length.
    const auto add = [&rows](FamilyType f, std::string name, auto call, Bytes written,
                             std::optional<std::uint32_t> reply = std::nullopt,
                             std::uint32_t writeMs = 100, std::uint32_t readMs = 100) {
        rows.push_back({familyName(f) + " " + std::move(name), f, call, std::move(written), writeMs,
                        reply, readMs});
    };
    // Out-parameters of the rows; they outlive the table.
    static double level = 0;
    // Static storage lets the callables use these without capturing them, and keeps the addresses
    // valid when the calls run after cases() has returned.
    static std::uint8_t u8 = 0;
    static std::uint16_t u16 = 0;
    for (FamilyType f : kAllFamilies) {
        // Byte 1 is 0 in the rows that only send and 1 in those that wait for a reply. Byte 3
        // selects the operation, and byte 4 here tells the VCC monitor (1) from the I2C monitor
        // (0). Byte 2 is listed in no row, so it must keep the sentinel.
        add(f, "VCC_Monitor_Config",
            [](AnalyzerBase& a) { return a.VCC_Monitor_Config(7, &level); },
            {{0, 0xFC}, {1, 0}, {3, 3}, {4, 1}, {5, 7}});
        add(
            f, "VCC_Monitor_Config_Status",
            [](AnalyzerBase& a) { return a.VCC_Monitor_Config_Status(&level); },
            {{0, 0xFC}, {1, 1}, {3, 4}, {4, 1}}, 1);
        add(f, "I2C_Monitor_Config",
            [](AnalyzerBase& a) { return a.I2C_Monitor_Config(20, &level); },
            {{0, 0xFC}, {1, 0}, {3, 3}, {4, 0}, {5, 20}});
        add(
            f, "I2C_Monitor_Config_Status",
            [](AnalyzerBase& a) { return a.I2C_Monitor_Config_Status(&level); },
            {{0, 0xFC}, {1, 1}, {3, 4}, {4, 0}}, 1);
        add(f, "I2C_Bus_Direction", [](AnalyzerBase& a) { return a.I2C_Bus_Direction(0x5A); },
            {{0, 0xFC}, {1, 0}, {3, 0}, {4, 0x5A}});
        add(
            f, "I2C_Bus_Direction_Status",
            [](AnalyzerBase& a) { return a.I2C_Bus_Direction_Status(&u8); },
            {{0, 0xFC}, {1, 1}, {3, 0}}, 1);
        // Bytes 4 to 7 hold the first argument times 1000, high byte first: 400 gives 400000,
        // which is 0x00061A80. The last argument also goes high byte first, 0x12 then 0x34.
        add(f, "I2C_Master_Config 400",
            [](AnalyzerBase& a) { return a.I2C_Master_Config(400, 1, 0x1234); },
            {{0, 0xFC},
             {1, 0},
             {3, 7},
             {4, 0x00},
             {5, 0x06},
             {6, 0x1A},
             {7, 0x80},
             {8, 1},
             {9, 0x12},
             {10, 0x34}});
        // The largest 16-bit argument shows that the product is formed in 32 bits: 65535 * 1000 =
        // 65535000 = 0x03E7FC18. A 16-bit product would lose the upper two bytes.
        add(f, "I2C_Master_Config 65535",
            [](AnalyzerBase& a) { return a.I2C_Master_Config(65535, 0xFF, 0xFFFF); },
            {{0, 0xFC},
             {1, 0},
             {3, 7},
             {4, 0x03},
             {5, 0xE7},
             {6, 0xFC},
             {7, 0x18},
             {8, 0xFF},
             {9, 0xFF},
             {10, 0xFF}});
        add(
            f, "I2C_Master_Config_status",
            [](AnalyzerBase& a) {
                std::uint8_t s;
                // Two outputs may share u16 because only the frame and the reply length of 7 are
                // checked, not the decoded values.
                return a.I2C_Master_Config_status(&u16, &s, &u16);
            },
            {{0, 0xFC}, {1, 1}, {3, 7}}, 7);
        add(
            f, "I2C_Slave_Config_Status",
            [](AnalyzerBase& a) { return a.I2C_Slave_Config_Status(&u8, &u16); },
            {{0, 0xFC}, {1, 1}, {3, 8}}, 3);
        // Unlike the master configuration, the 16-bit value goes low byte first: 0x1234 is sent as
        // 0x34, 0x12.
        Bytes slave{{0, 0xFC}, {1, 0}, {3, 8}, {4, 0x50}, {5, 0x34}, {6, 0x12}};
        if (f == FamilyType::QSFP) {
            slave.push_back({7, 0x34}); // the QSFP instrument takes the low byte once more
        }
        add(
            f, "I2C_Slave_Config", [](AnalyzerBase& a) { return a.I2C_Slave_Config(0x50, 0x1234); },
            slave);
        // Only SFP sends the bank, in byte 4, which moves the address and the data one byte
        // further. The other families are still called with bank 2, and the exact frame comparison
        // shows that it does not appear.
        const bool bank = f == FamilyType::SFP;
        // The longer timeout of 1000 ms belongs to the write here, whereas the EEPROM read below
        // has it on the reply and writes with the usual 100 ms.
        add(
            f, "I2C_Slave_EEPROM_Write",
            [](AnalyzerBase& a) { return a.I2C_Slave_EEPROM_Write(0x10, 0xAB, 2); },
            bank ? Bytes{{0, 0xFC}, {1, 0}, {3, 6}, {4, 2}, {5, 0x10}, {6, 0xAB}}
                 : Bytes{{0, 0xFC}, {1, 0}, {3, 6}, {4, 0x10}, {5, 0xAB}},
            std::nullopt, 1000);
        add(
            f, "I2C_Slave_EEPROM_Read",
            [](AnalyzerBase& a) { return a.I2C_Slave_EEPROM_Read(0x10, &u8, 2); },
            bank ? Bytes{{0, 0xFC}, {1, 1}, {3, 6}, {4, 2}, {5, 0x10}}
                 : Bytes{{0, 0xFC}, {1, 1}, {3, 6}, {4, 0x10}},
            1, 100, 1000);
        // Signals: every index with an entry, the first without one, and 255.
        for (unsigned i : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 13U, 14U, 255U}) {
            // The callables capture this copy by value, since they run long after the loop
            // variable is gone.
            const auto index = static_cast<std::uint8_t>(i);
            const std::string at = " " + std::to_string(i);
            // Byte 5 tells apart the signal requests that share operation 5: 1 for mode, 0 for
            // drive and read, 2 for pull-up measurement. An index without an entry is still sent,
            // with 255 in byte 4, so QSFP index 5 makes a full request and returns 1.
            add(f, "Sig_Mode" + at, [index](AnalyzerBase& a) { return a.Sig_Mode(index, 0x61); },
                {{0, 0xFC},
                 {1, 0},
                 {3, 5},
                 {4, orNoSignal(expectedMode(f, i))},
                 {5, 1},
                 {6, 0x61}});
            add(
                f, "Sig_Mode_Status" + at,
                [index](AnalyzerBase& a) { return a.Sig_Mode_Status(index, &u8); },
                {{0, 0xFC}, {1, 1}, {3, 5}, {4, orNoSignal(expectedMode(f, i))}, {5, 1}}, 1);
            add(f, "Sig_Drive" + at, [index](AnalyzerBase& a) { return a.Sig_Drive(index, 0x62); },
                {{0, 0xFC}, {1, 0}, {3, 5}, {4, orNoSignal(expectedPin(f, i))}, {5, 0}, {6, 0x62}});
            add(
                f, "Sig_Read" + at, [index](AnalyzerBase& a) { return a.Sig_Read(index, &u8); },
                {{0, 0xFC}, {1, 1}, {3, 5}, {4, orNoSignal(expectedPin(f, i))}, {5, 0}}, 1);
            // OSFP gets no row, because its refusal sends no frame and would fail the check for
            // exactly one write.
            if (profileOf(f).offersPullUpMeasurement) {
                add(
                    f, "Sig_Meas_PullUP" + at,
                    [index](AnalyzerBase& a) { return a.Sig_Meas_PullUP(index, &u16); },
                    {{0, 0xFC}, {1, 1}, {3, 5}, {4, orNoSignal(expectedPullUp(f, i))}, {5, 2}}, 2);
            }
            add(
                f, "I2C_Bus_Meas_PullUP" + at,
                [index](AnalyzerBase& a) { return a.I2C_Bus_Meas_PullUP(index, &u16); },
                {{0, 0xFC}, {1, 1}, {3, 5}, {4, expectedBusLine(f, i)}, {5, 2}}, 2);
        }
    }
    return rows;
}

TEST(Frames, EveryRequestWritesItsBytesAndNoOthers) {
    for (const FrameCase& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new Rig per row starts from a frame of sentinels, so bytes of an earlier row cannot
        // pass for bytes written by this one.
        Rig rig(c.family);
        const std::int32_t status = c.call(*rig);
        EXPECT_EQ(status, 1);
        const auto writes = rig.layer.writes();
        // This must be fatal because writes[0] is read next; a failure ends the whole test,
        // including the rows still to come.
        ASSERT_EQ(writes.size(), 1U);
        EXPECT_EQ(writes[0].size, 64U);
        EXPECT_EQ(writes[0].timeoutMs, c.writeTimeoutMs);
        std::array<std::uint8_t, 64> expected;
        // Start from the sentinel and overlay the listed bytes, so that a stray write at any other
        // position shows up as a mismatch.
        expected.fill(Rig::kSentinel);
        for (const auto& [position, value] : c.written) {
            expected[position] = value;
        }
        for (std::size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(writes[0].frame[i], expected[i]) << "frame byte " << i;
        }
        // The analyzer's frame keeps the request: it is the default of the next one.
        EXPECT_EQ(rig->frame.bytes, expected);
        const auto reads = rig.layer.reads();
        if (c.replyLength) {
            ASSERT_EQ(reads.size(), 1U);
            EXPECT_EQ(reads[0].size, *c.replyLength);
            EXPECT_EQ(reads[0].timeoutMs, c.readTimeoutMs);
        } else {
            EXPECT_TRUE(reads.empty());
        }
        // A single request must not wait between steps.
        EXPECT_TRUE(rig.layer.pauses().empty());
    }
}

// Operations a family does not offer send nothing and touch nothing.
TEST(Frames, OperationsNotOfferedSendNothing) {
    struct Row {
        FamilyType family;
        const char* name;
        std::function<std::int32_t(AnalyzerBase&, std::uint16_t*)> call;
    };
    const Row rows[] = {
        {FamilyType::OSFP, "Sig_Monitor",
         [](AnalyzerBase& a, std::uint16_t* out) { return a.Sig_Monitor(9, 100, out); }},
        {FamilyType::OSFP, "Sig_Meas_PullUP",
         [](AnalyzerBase& a, std::uint16_t* out) { return a.Sig_Meas_PullUP(0, out); }},
    };
    // Copied into a vector so that the analogue refusal, the same for four families, can be
    // appended in a loop.
    std::vector<Row> all(std::begin(rows), std::end(rows));
    for (FamilyType f :
         {FamilyType::QSFP, FamilyType::QSFP_DD, FamilyType::SFP, FamilyType::SFP_DD}) {
        all.push_back({f, "Sig_Analogue_Monitor", [](AnalyzerBase& a, std::uint16_t* out) {
                           return a.Sig_Analogue_Monitor(0, 100, out);
                       }});
    }
    for (const Row& r : all) {
        SCOPED_TRACE(familyName(r.family) + " " + r.name);
        Rig rig(r.family);
        // The buffer has as many elements as the monitor calls ask for, and the pattern reveals a
        // write to any of them. A refused call returns 0 and must leave it whole.
        std::vector<std::uint16_t> out(100, 0x5555);
        EXPECT_EQ(r.call(*rig, out.data()), 0);
        EXPECT_TRUE(rig.layer.events.empty());
        EXPECT_EQ(out, std::vector<std::uint16_t>(100, 0x5555));
        std::array<std::uint8_t, 64> untouched;
        untouched.fill(Rig::kSentinel);
        EXPECT_EQ(rig->frame.bytes, untouched);
    }
}

// A request's bytes become the defaults of the next one.
TEST(Frames, LaterRequestsCarryEarlierBytes) {
    Rig rig(FamilyType::QSFP);
    std::uint8_t direction = 0;
    // QSFP pin 2 maps to 10, so this leaves 10 in byte 4 and the level 1 in byte 6. The status
    // request after it writes only bytes 0, 1 and 3, so both survive.
    ASSERT_EQ(rig->Sig_Drive(2, 1), 1);
    ASSERT_EQ(rig->I2C_Bus_Direction_Status(&direction), 1);
    EXPECT_EQ(rig.layer.writes().back().frame[4], 10); // Sig_Drive's code
    EXPECT_EQ(rig.layer.writes().back().frame[6], 1);

    std::uint8_t mode = 0;
    ASSERT_EQ(rig->Sig_Mode_Status(4, &mode), 1);
    // Mode index 4 maps to 12 and replaces the 10 left in byte 4.
    EXPECT_EQ(rig.layer.writes().back().frame[4], 12);
    EXPECT_EQ(rig.layer.writes().back().frame[6], 1); // byte 6 as Sig_Drive left it

    std::uint8_t value = 0;
    // Puts the address 3 in byte 4 and the data 0x77 in byte 5. The read that follows replaces
    // only the address; with a bank byte in the frame, byte 5 would hold the address 4 instead.
    ASSERT_EQ(rig->I2C_Slave_EEPROM_Write(3, 0x77, 9), 1);
    ASSERT_EQ(rig->I2C_Slave_EEPROM_Read(4, &value, 9), 1);
    EXPECT_EQ(rig.layer.writes().back().frame[5], 0x77); // QSFP ignores bank; byte 5 stays
}

} // namespace
} // namespace Korvel::Testing
