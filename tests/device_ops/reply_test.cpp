// The get operations: how replies become out-parameters, and the status and out-parameters
// on every path (complete, short, failed write or read of each kind, port closed).
#include "analyzer/analyzer_base.h"
#include "device_ops/recording_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Korvel::Testing {
namespace {

using Values = std::vector<double>;
using ReplyBytes = std::vector<std::uint8_t>;

// Levels count from 1, so level n sits at index n - 1: level 3 gives table[2], which is 1.0 in the
// VCC table. The range test must come before the index, because 0 would reach in front of the
// table and 21 past its twentieth entry.
double level(const std::array<double, LEVEL_COUNT>& table, std::uint8_t n) {
    return n >= 1 && n <= 20 ? table[n - 1] : 0.0;
}

// One operation on one family. call and decode have to list their values in the same order,
// because the tests compare the two vectors whole. The size of reply also matters: it stands for
// the number of bytes the operation asks for, and the tests derive short, overlong and all-zero
// replies from it.
struct GetCase {
    std::string name;
    FamilyType family;
    ReplyBytes reply; // a full reply
    // Calls the operation with out-parameters preset to a sentinel; returns what they hold.
    std::function<std::int32_t(AnalyzerBase&, Values&)> call;
    // Indexes the reply without a bounds check, so a short reply must first be padded to full
    // length, as zeroedFrom does.
    std::function<Values(const ReplyBytes&)> decode; // from a full-length reply
};

// Presets that differ from what the replies below decode to and from zero. An out-parameter the
// operation leaves alone therefore shows up as 165, 42405 or -123 and fails the comparison.
constexpr std::uint8_t kU8 = 0xA5;
constexpr std::uint16_t kU16 = 0xA5A5;
constexpr double kDouble = -123.0;

// Builds the table afresh for each test that loops over it. The expected values are worked out
// here from the raw bytes, apart from the analyzer's own decoding; only the two level tables are
// shared with it.
std::vector<GetCase> cases() {
    std::vector<GetCase> rows;
    for (FamilyType f : kAllFamilies) {
        const std::string fam = familyName(f) + " ";
        rows.push_back({fam + "VCC_Monitor_Config_Status",
                        f,
                        {3},
                        [](AnalyzerBase& a, Values& v) {
                            // The preset is renewed on each call. Tests that call the same
                            // operation twice thus cannot pass on a value left from the first
                            // call.
                            double d = kDouble;
                            const auto s = a.VCC_Monitor_Config_Status(&d);
                            v = {d};
                            return s;
                        },
                        [](const ReplyBytes& r) { return Values{level(kVccLevels, r[0])}; }});
        // 20 is the highest valid level and reads the last entry of the table, so an upper bound
        // set one too low would give 0.0 here.
        rows.push_back({fam + "I2C_Monitor_Config_Status",
                        f,
                        {20},
                        [](AnalyzerBase& a, Values& v) {
                            double d = kDouble;
                            const auto s = a.I2C_Monitor_Config_Status(&d);
                            v = {d};
                            return s;
                        },
                        [](const ReplyBytes& r) { return Values{level(kMonitorLevels, r[0])}; }});
        rows.push_back({fam + "I2C_Bus_Direction_Status",
                        f,
                        {0x42},
                        [](AnalyzerBase& a, Values& v) {
                            std::uint8_t d = kU8;
                            const auto s = a.I2C_Bus_Direction_Status(&d);
                            v = {double(d)};
                            return s;
                        },
                        [](const ReplyBytes& r) { return Values{double(r[0])}; }});
        rows.push_back({fam + "I2C_Master_Config_status",
                        f,
                        {0x00, 0x01, 0x86, 0xA3, 5, 0x00, 0x10},
                        [](AnalyzerBase& a, Values& v) {
                            std::uint16_t freq = kU16, param = kU16;
                            std::uint8_t setting = kU8;
                            const auto s = a.I2C_Master_Config_status(&freq, &setting, &param);
                            v = {double(freq), double(setting), double(param)};
                            return s;
                        },
                        [](const ReplyBytes& r) {
                            // The frequency arrives as four bytes, high byte first, in thousandths
                            // of the value handed out. 00 01 86 A3 is 100003, and the integer
                            // division by 1000 drops the rest and gives 100. The narrowing to 16
                            // bits has to follow the division, since 100003 itself does not fit.
                            const std::uint32_t scaled = std::uint32_t{r[0]} << 24 |
                                                         std::uint32_t{r[1]} << 16 |
                                                         std::uint32_t{r[2]} << 8 | r[3];
                            return Values{double(std::uint16_t(scaled / 1000)), double(r[4]),
                                          double(r[5] * 256 + r[6])};
                        }});
        rows.push_back({fam + "I2C_Slave_Config_Status",
                        f,
                        {0x50, 0x12, 0x34},
                        [](AnalyzerBase& a, Values& v) {
                            std::uint8_t setting = kU8;
                            std::uint16_t param = kU16;
                            const auto s = a.I2C_Slave_Config_Status(&setting, &param);
                            v = {double(setting), double(param)};
                            return s;
                        },
                        [](const ReplyBytes& r) {
                            // The parameter has its high byte first: 0x12 and 0x34 give 0x12 * 256
                            // + 0x34 = 4660.
                            return Values{double(r[0]), double(r[1] * 256 + r[2])};
                        }});
        rows.push_back({fam + "I2C_Slave_EEPROM_Read",
                        f,
                        {0xC3},
                        [](AnalyzerBase& a, Values& v) {
                            std::uint8_t value = kU8;
                            const auto s = a.I2C_Slave_EEPROM_Read(1, &value, 0);
                            v = {double(value)};
                            return s;
                        },
                        [](const ReplyBytes& r) { return Values{double(r[0])}; }});
        // Turns an operation with a single byte out-parameter into the call of a row. op is
        // captured by value because the returned lambda is stored in the row and outlives this
        // helper's argument; a reference would dangle.
        const auto oneByte = [](auto op) {
            return [op](AnalyzerBase& a, Values& v) {
                std::uint8_t out = kU8;
                const auto s = op(a, &out);
                v = {double(out)};
                return s;
            };
        };
        rows.push_back(
            {fam + "Sig_Mode_Status",
             f,
             {0x07},
             oneByte([](AnalyzerBase& a, std::uint8_t* o) { return a.Sig_Mode_Status(0, o); }),
             [](const ReplyBytes& r) { return Values{double(r[0])}; }});
        rows.push_back({fam + "Sig_Read",
                        f,
                        {0x01},
                        oneByte([](AnalyzerBase& a, std::uint8_t* o) { return a.Sig_Read(1, o); }),
                        [](const ReplyBytes& r) { return Values{double(r[0])}; }});
        // The same wrapper for operations that hand out a 16-bit reading.
        const auto reading = [](auto op) {
            return [op](AnalyzerBase& a, Values& v) {
                std::uint16_t out = kU16;
                const auto s = op(a, &out);
                v = {double(out)};
                return s;
            };
        };
        // Pull-up readings have their low byte first, the reverse of the configuration parameters
        // above: 34 12 gives 0x34 + 256 * 0x12 = 4660. The two bytes differ in each row, so a
        // swapped order is noticed.
        const auto littleEndian = [](const ReplyBytes& r) {
            return Values{double(r[0] + 256 * r[1])};
        };
        // On the other families the operation returns 0 and sends nothing, so a row for them would
        // fail the tests that expect status 1.
        if (profileOf(f).offersPullUpMeasurement) {
            rows.push_back(
                {fam + "Sig_Meas_PullUP",
                 f,
                 {0x34, 0x12},
                 reading([](AnalyzerBase& a, std::uint16_t* o) { return a.Sig_Meas_PullUP(3, o); }),
                 littleEndian});
        }
        rows.push_back(
            {fam + "I2C_Bus_Meas_PullUP",
             f,
             {0xCD, 0xAB},
             reading([](AnalyzerBase& a, std::uint16_t* o) { return a.I2C_Bus_Meas_PullUP(1, o); }),
             littleEndian});
    }
    return rows;
}

// What a short reply should look like to decode: the first arrived bytes stay and the rest become
// zero. The copy is taken by value, so the row's own reply is untouched. arrived must not exceed
// the size, or the start of the fill lies past the end.
ReplyBytes zeroedFrom(ReplyBytes full, std::size_t arrived) {
    std::fill(full.begin() + static_cast<std::ptrdiff_t>(arrived), full.end(), 0);
    return full;
}

// Rig clears the layer after opening the port, so read number 0 is the operation's own first read.
TEST(Replies, CompleteReplyIsDecoded) {
    for (const GetCase& c : cases()) {
        SCOPED_TRACE(c.name);
        Rig rig(c.family);
        rig.layer.readScripts[0] = {c.reply};
        Values out;
        EXPECT_EQ(c.call(*rig, out), 1);
        EXPECT_EQ(out, c.decode(c.reply));
    }
}

// Missing bytes read as zero, also right after a request whose reply filled them.
TEST(Replies, ShortReplyGivesTwoAndZeroForMissingBytes) {
    for (const GetCase& c : cases()) {
        // Runs from no bytes at all to one byte short; the full length is left out because it is a
        // complete reply with status 1.
        for (std::size_t arrived = 0; arrived < c.reply.size(); ++arrived) {
            SCOPED_TRACE(c.name + ", bytes arrived: " + std::to_string(arrived));
            Rig rig(c.family);
            // The first reply is full of non-zero bytes. If the second call reused them, a
            // one-byte result such as the bus direction would come out as 123 instead of 0.
            ReplyBytes full(c.reply.size(), 0x7B);
            rig.layer.readScripts[0] = {full};
            rig.layer.readScripts[1] = {ReplyBytes(
                c.reply.begin(), c.reply.begin() + static_cast<std::ptrdiff_t>(arrived))};
            Values out;
            // Uses ASSERT because the second call proves nothing about leftover bytes unless the
            // first one completed.
            ASSERT_EQ(c.call(*rig, out), 1);
            EXPECT_EQ(c.call(*rig, out), 2);
            // For the master configuration with three bytes arrived, the frequency bytes become 00
            // 01 86 00, which is 99840 and decodes to 99; setting and parameter are 0.
            EXPECT_EQ(out, c.decode(zeroedFrom(c.reply, arrived)));
        }
    }
}

// The status judges the count the read reports against the count asked for.
TEST(Replies, StatusFollowsTheReportedCount) {
    struct Row {
        const char* name;
        int missing;         // bytes short of the reply
        std::uint32_t extra; // bytes reported beyond it
        std::int32_t status;
    };
    // For the seven-byte master configuration the reported counts are 7, 6 and 8. A count above
    // the request is treated as a failure with status 0, not as a complete reply.
    constexpr Row rows[] = {
        {"complete", 0, 0, 1},
        {"one byte short", 1, 0, 2},
        {"a reply longer than asked", 0, 1, 0},
    };
    for (const GetCase& c : cases()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(c.name + ", " + row.name);
            Rig rig(c.family);
            // Each reply in the table has at least one byte, so stepping back by one is valid. For
            // one-byte replies the short row becomes an empty script that reports 0 bytes.
            rig.layer.readScripts[0] = {
                ReplyBytes(c.reply.begin(), c.reply.end() - row.missing), {}, row.extra};
            Values out;
            EXPECT_EQ(c.call(*rig, out), row.status);
        }
    }
}

// dropsPipes tells whether the port must count as closed after the failure.
struct FaultRow {
    const char* name;
    bool onWrite;
    TransferErrorKind kind;
    bool dropsPipes;
};
// The same four kinds on either side of the transfer. Only an invalid handle closes the port;
// after a timeout, an end of file or another error it stays open and the next request can succeed.
constexpr FaultRow kFaults[] = {
    {"write times out", true, TransferErrorKind::TimedOut, false},
    {"write: invalid handle", true, TransferErrorKind::InvalidHandle, true},
    {"write: end of file", true, TransferErrorKind::EndOfFile, false},
    {"write: other error", true, TransferErrorKind::Other, false},
    {"read times out", false, TransferErrorKind::TimedOut, false},
    {"read: invalid handle", false, TransferErrorKind::InvalidHandle, true},
    {"read: end of file", false, TransferErrorKind::EndOfFile, false},
    {"read: other error", false, TransferErrorKind::Other, false},
};

TEST(Replies, FailedTransferGivesZeroAndWritesZeroOutputs) {
    for (const GetCase& c : cases()) {
        for (const FaultRow& fault : kFaults) {
            SCOPED_TRACE(c.name + ", " + fault.name);
            Rig rig(c.family);
            // The fault is tied to transfer number 0 alone, so the second call below runs without
            // one.
            if (fault.onWrite) {
                rig.layer.writeFailures[0] = fault.kind;
            } else {
                rig.layer.readScripts[0] = {{}, fault.kind};
            }
            Values out;
            EXPECT_EQ(c.call(*rig, out), 0);
            // A failed transfer decodes like a reply of zeros: the numbers become 0 and the levels
            // 0.0, because level 0 is not in the table.
            EXPECT_EQ(out, c.decode(ReplyBytes(c.reply.size(), 0)));
            // A failed write ends the operation before it reads; after a good write exactly one
            // read is tried.
            EXPECT_EQ(rig.layer.reads().size(), fault.onWrite ? 0U : 1U);
            EXPECT_EQ(rig->port->isOpen(), !fault.dropsPipes);
            // Once the pipes are dropped, nothing more reaches the instrument.
            const auto writesBefore = rig.layer.writes().size();
            // With the port still open, the repeated call sends one more frame and gets the
            // layer's unscripted full answer, hence status 1. With the pipes dropped it returns 0
            // and the write count stands still.
            EXPECT_EQ(c.call(*rig, out), fault.dropsPipes ? 0 : 1);
            EXPECT_EQ(rig.layer.writes().size(), writesBefore + (fault.dropsPipes ? 0 : 1));
        }
    }
}

TEST(Replies, PortClosedGivesZeroWritesOutputsAndSendsNothing) {
    for (const GetCase& c : cases()) {
        SCOPED_TRACE(c.name);
        Rig rig(c.family, /*open=*/false);
        Values out;
        EXPECT_EQ(c.call(*rig, out), 0);
        EXPECT_EQ(out, c.decode(ReplyBytes(c.reply.size(), 0)));
        // Rig has emptied the log, so an entry here could only come from the call itself.
        EXPECT_TRUE(rig.layer.events.empty());
        EXPECT_NE(rig->frame[0], Rig::kSentinel); // the frame is filled all the same
    }
}

// Set requests report only whether the frame was written.
TEST(Replies, SetOperationsReportTheWrite) {
    // The two monitor level setters are not listed because they also hand out a value; the Levels
    // tests below cover them.
    const std::function<std::int32_t(AnalyzerBase&)> sets[] = {
        [](AnalyzerBase& a) { return a.I2C_Bus_Direction(1); },
        [](AnalyzerBase& a) { return a.I2C_Master_Config(100, 1, 2); },
        [](AnalyzerBase& a) { return a.I2C_Slave_Config(1, 2); },
        [](AnalyzerBase& a) { return a.I2C_Slave_EEPROM_Write(1, 2, 3); },
        [](AnalyzerBase& a) { return a.Sig_Mode(0, 1); },
        [](AnalyzerBase& a) { return a.Sig_Drive(0, 1); },
    };
    for (FamilyType f : kAllFamilies) {
        for (std::size_t i = 0; i < std::size(sets); ++i) {
            SCOPED_TRACE(familyName(f) + " set #" + std::to_string(i));
            Rig rig(f);
            EXPECT_EQ(sets[i](*rig), 1);
            // Write 0 was used by the call above, so the failure meets the second call. This
            // relies on each set operation sending exactly one frame.
            rig.layer.writeFailures[1] = TransferErrorKind::TimedOut;
            EXPECT_EQ(sets[i](*rig), 0);
            EXPECT_TRUE(rig.layer.reads().empty());
            // A second rig whose port was never opened: the call must return 0 without touching
            // the layer.
            Rig closed(f, false);
            EXPECT_EQ(sets[i](*closed), 0);
            EXPECT_TRUE(closed.layer.events.empty());
        }
    }
}

// The level value comes from the table for levels 1 to 20 only; every other number, sent or
// received, gives 0.0.
TEST(Levels, SetStoresTheTableEntryWhateverTheStatus) {
    struct Row {
        std::uint8_t level;
        double vcc, bus;
    };
    // Both ends of the table and one level inside it, then the nearest numbers outside and the
    // largest a byte can hold.
    const Row rows[] = {{1, 0.55, 0.963}, {3, 1.0, 1.5},  {20, 5.34, 5.78},
                        {0, 0.0, 0.0},    {21, 0.0, 0.0}, {255, 0.0, 0.0}};
    for (const Row& r : rows) {
        for (bool open : {true, false}) {
            SCOPED_TRACE("level " + std::to_string(r.level) + (open ? " open" : " closed"));
            Rig rig(FamilyType::SFP, open);
            double vcc = kDouble, bus = kDouble;
            EXPECT_EQ(rig->VCC_Monitor_Config(r.level, &vcc), open ? 1 : 0);
            // The bus request comes second on purpose of the last check: the analyzer has one
            // frame, so what it holds afterwards belongs to this request.
            EXPECT_EQ(rig->I2C_Monitor_Config(r.level, &bus), open ? 1 : 0);
            // Exact comparison of doubles is right here, because the value is a table entry passed
            // on without arithmetic. It is stored with the port closed too, when the status is 0.
            EXPECT_EQ(vcc, r.vcc);
            EXPECT_EQ(bus, r.bus);
            // The level goes out unchanged, valid or not.
            EXPECT_EQ(rig->frame[5], r.level);
        }
    }
}

TEST(Levels, ReplyOutsideTheTableGivesZero) {
    for (std::uint8_t byte : {0, 21, 200, 255}) {
        SCOPED_TRACE(int(byte));
        Rig rig(FamilyType::OSFP);
        // One script for each of the two status requests below, which read in this order.
        rig.layer.readScripts[0] = {{byte}};
        rig.layer.readScripts[1] = {{byte}};
        double vcc = kDouble, bus = kDouble;
        // The status judges only the number of bytes. One byte was asked for and one came, so it
        // is 1 although the level is not in the table.
        EXPECT_EQ(rig->VCC_Monitor_Config_Status(&vcc), 1);
        EXPECT_EQ(rig->I2C_Monitor_Config_Status(&bus), 1);
        EXPECT_EQ(vcc, 0.0);
        EXPECT_EQ(bus, 0.0);
    }
}

// The port stays closed and the statuses are ignored: the tables have to be filled by
// construction, not by opening the port.
TEST(Levels, ConstructionTablesAreReadyAtOnce) {
    Rig rig(FamilyType::QSFP, false);
    double value = 0;
    rig->I2C_Monitor_Config(1, &value);
    EXPECT_EQ(value, 0.963);
    rig->VCC_Monitor_Config(20, &value);
    EXPECT_EQ(value, 5.34);
}

} // namespace
} // namespace Korvel::Testing

namespace Korvel::Testing {
namespace {

// A null out-parameter is skipped, not written through; the request still goes out.
TEST(Replies, NullOutParametersAreSkipped) {
    // No replies are scripted, so the layer answers each read in full and a status of 1 shows that
    // the whole exchange ran despite the null.
    for (FamilyType f : kAllFamilies) {
        SCOPED_TRACE(familyName(f));
        Rig rig(f);
        EXPECT_EQ(rig->VCC_Monitor_Config(1, nullptr), 1);
        EXPECT_EQ(rig->VCC_Monitor_Config_Status(nullptr), 1);
        EXPECT_EQ(rig->I2C_Monitor_Config(1, nullptr), 1);
        EXPECT_EQ(rig->I2C_Monitor_Config_Status(nullptr), 1);
        EXPECT_EQ(rig->I2C_Bus_Direction_Status(nullptr), 1);
        EXPECT_EQ(rig->I2C_Master_Config_status(nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(rig->I2C_Slave_Config_Status(nullptr, nullptr), 1);
        EXPECT_EQ(rig->I2C_Slave_EEPROM_Read(0, nullptr, 0), 1);
        EXPECT_EQ(rig->Sig_Mode_Status(0, nullptr), 1);
        EXPECT_EQ(rig->Sig_Read(0, nullptr), 1);
        EXPECT_EQ(rig->I2C_Bus_Meas_PullUP(0, nullptr), 1);
        EXPECT_EQ(rig->Sig_Meas_PullUP(0, nullptr), profileOf(f).offersPullUpMeasurement ? 1 : 0);
        // Each call sends one frame. Eleven are offered by all families; the pull-up measurement
        // of a signal adds the twelfth only where the profile offers it.
        EXPECT_EQ(rig.layer.writes().size(), profileOf(f).offersPullUpMeasurement ? 12U : 11U);
    }
}

} // namespace
} // namespace Korvel::Testing
