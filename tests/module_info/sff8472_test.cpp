// SFF-8472 (SFP): A0h identity and A2h diagnostics, each field against the layout's tables.
#include "module_info/module_fixture.h"

#include <cmath>
#include <functional>

namespace Korvel::Testing {
namespace {

// Builds the memory of one SFP byte by byte, loads it through Image and checks both the decoded
// JSON and the text report. sfp() gives the baseline module, describe() loads and renders it, and
// each test changes only the bytes it is about before loading. Memories are keyed by two-wire
// address, so identity edits go to kA0 and monitor edits to kA2. Each case starts from a new
// sfp(), so an edit cannot reach the next case. A change to the baseline can therefore move
// expected values in several tests at once.
constexpr unsigned kA0 = 0xA0;
constexpr unsigned kA2 = 0xA2;

// An SFP that defines itself by its two-wire ID, with internally calibrated diagnostics,
// alarm flags and SFF-8472 rev 12.3.
std::map<unsigned, FakeMemory> sfp() {
    FakeMemory a0, a2;
    // The rest of A0h is decoded only because byte 1 is 0x04 here. The last identity case sets it
    // to 0x00 and then expects a null connector.
    a0.put(0, 0x03);
    a0.put(1, 0x04);
    a0.put(2, 0x07);
    // 16 is the width of the field, not the length of the text. The 13 characters must come back
    // without padding.
    a0.putText(20, 16, "KORVEL OPTICS");
    // Bytes 37 to 39 form the OUI, expected as lower-case hex pairs: 00:1b:21.
    a0.put(37, 0x00);
    a0.put(38, 0x1B);
    a0.put(39, 0x21);
    a0.putText(40, 16, "KV-SFP-10G-SR");
    a0.putText(56, 4, "A1");
    // The meaning of bytes 60 and 61 depends on byte 8. For this optical module they are a
    // wavelength in nm, but with byte 8 at 0x04 or 0x08 the same bytes are read as cable
    // compliance.
    a0.put16(60, 850);
    a0.putText(68, 16, "SN0001");
    a0.putText(84, 8, "24031501");
    a0.put(92, 0x68); // implemented, internally calibrated, average Rx power
    a0.put(93, 0xB0); // flags, soft TX_FAULT, soft RX_LOS
    a0.put(94, 0x08);
    // Gives A0h an entry for upper page 0 with no bytes set. Whether an entry exists matters: the
    // SFF-8636 tests erase one and then see that page reported as unavailable.
    a0.upper[{0, 0}] = {};
    a2.put16(0, 80 * 256); // temperature: high alarm 80, low alarm -5, warnings 70 and 0
    // Temperatures are signed words in 1/256 degree. -5 * 256 is -1280, kept by the cast as
    // 0xFB00; read as unsigned it would come out as 251 degrees instead of -5.
    a2.put16(2, static_cast<std::uint16_t>(-5 * 256));
    a2.put16(4, 70 * 256);
    a2.put16(6, 0);
    // Voltage counts are 100 uV each, so 36000 is 3.6 V. The order is the same for each quantity:
    // high alarm, low alarm, high warning, low warning.
    a2.put16(8, 36000); // Vcc 3.6, 3.0, 3.5, 3.1 V
    a2.put16(10, 30000);
    a2.put16(12, 35000);
    a2.put16(14, 31000);
    // Bias counts are 2 uA each: 5000 x 2 uA is 10 mA.
    a2.put16(16, 5000); // bias 10, 1, 5, 2 mA
    a2.put16(18, 500);
    a2.put16(20, 2500);
    a2.put16(22, 1000);
    // The high byte holds whole degrees and the low byte 1/256 parts: 0x1A is 26 and 0x80 is
    // 128/256, giving 26.5.
    a2.put16(96, 0x1A80); // 26.5 C
    a2.put16(98, 33000);  // 3.3 V
    // 3000 x 2 uA is 6 mA, between the high warning at 5 and the high alarm at 10. The flag set in
    // byte 112 says high alarm, so a state copied from the flags would differ from one worked out
    // from the value.
    a2.put16(100, 3000);  // 6 mA
    a2.put16(102, 5000);  // 0.5 mW
    a2.put16(104, 0);     // no light
    a2.put(110, 0x02);    // RX_LOS
    // Each quantity has a high and a low bit, from temperature at bits 7 and 6 down to Tx power at
    // bits 1 and 0. 0x88 sets bit 7 for temperature high and bit 3 for bias high. Neither matches
    // the measured value, which keeps flags and states distinguishable in the tests.
    a2.put(112, 0x88);    // temperature high alarm, bias high alarm
    a2.put(113, 0x40);    // Rx power low alarm
    a2.put(116, 0x20);    // Vcc high warning
    return {{kA0, a0}, {kA2, a2}};
}

// JSON and text come from the same load, so a test that asks for both compares two views of one
// decode. The list of reads that load() returns is dropped here; the test that counts reads builds
// its own Image.
Json describe(const std::map<unsigned, FakeMemory>& memories, std::string* text = nullptr) {
    Image image(KORVEL_MODULE_LAYOUT_SFF8472);
    image.load(memories);
    if (text != nullptr) {
        *text = image.text();
    }
    return image.json();
}

using Edit = std::function<void(FakeMemory& a0)>;

// Each row edits a new A0h, decodes the whole module and looks at one JSON pointer. Rows without
// an edit check the baseline itself.
TEST(Sff8472, IdentityFieldsInWords) {
    struct Case {
        const char* name;
        Edit edit;
        // A JSON pointer, so it can name a single value or a whole object or array; in the latter
        // case every member has to match.
        const char* pointer;
        // A nullptr here becomes JSON null and stands for a field the module does not give, as
        // opposed to one that is zero.
        Json expected;
        // Set label and value together. Only label decides whether the text is checked, and value
        // is then passed to line() with it.
        const char* label = nullptr; // and the text line, when given
        const char* value = nullptr;
    };
    // Worked values: a nominal rate of 0x67 is 103 x 100 = 10300 MBd; with 0xFF in byte 12, byte
    // 66 gives 100 x 250 = 25000. In the options row 0x1A in byte 65 sets bits 1, 3 and 4, and
    // 0x11 in byte 64 sets bits 0 and 4. The JSON list starts with byte 65, while the raw text
    // prints byte 64 first.
    const Case cases[] = {
        {"identifier", [](FakeMemory&) {}, "/identifier/key", "sfp", "Identifier",
         "0x03 (SFP/SFP+/SFP28)"},
        {"extended identifier", [](FakeMemory&) {}, "/extended_identifier/key", "two_wire_id"},
        {"connector", [](FakeMemory&) {}, "/connector/name", "LC", "Connector", "0x07 (LC)"},
        {"reserved connector", [](FakeMemory& m) { m.put(2, 0x30); }, "/connector/key", "unknown",
         "Connector", "0x30 (reserved or unknown)"},
        {"vendor connector", [](FakeMemory& m) { m.put(2, 0x91); }, "/connector/key",
         "vendor_specific"},
        {"10GBASE-SR", [](FakeMemory& m) { m.put(3, 0x10); }, "/transceiver/types",
         Json::parse(R"j([{"key":"10gbase_sr","name":"10G Ethernet: 10G Base-SR"}])j"),
         "Transceiver type", "10G Ethernet: 10G Base-SR"},
        {"two Ethernet bits in table order", [](FakeMemory& m) { m.put(6, 0x03); },
         "/transceiver/types",
         Json::parse(R"j([{"key":"1000base_lx","name":"Ethernet: 1000BASE-LX"},
                         {"key":"1000base_sx","name":"Ethernet: 1000BASE-SX"}])j")},
        {"transceiver codes", [](FakeMemory& m) { m.put(3, 0x10), m.put(36, 0x02); },
         "/transceiver/codes", Json::parse("[16,0,0,0,0,0,0,0,2]"), "Transceiver codes",
         "0x10 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x02"},
        {"extended compliance", [](FakeMemory& m) { m.put(36, 0x02); }, "/transceiver/extended/key",
         "100gbase_sr4", "Transceiver type", "Extended: 100GBASE-SR4 or 25GBASE-SR"},
        {"no extended compliance", [](FakeMemory&) {}, "/transceiver/extended", nullptr},
        {"64B/66B is 06h here", [](FakeMemory& m) { m.put(11, 0x06); }, "/encoding/key", "64b66b",
         "Encoding", "0x06 (64B/66B)"},
        {"05h is SONET scrambled", [](FakeMemory& m) { m.put(11, 0x05); }, "/encoding/key",
         "sonet_scrambled"},
        {"nominal rate in 100 MBd", [](FakeMemory& m) { m.put(12, 0x67); }, "/bit_rate_nominal_mbd",
         10300, "BR, Nominal", "10300 MBd"},
        {"unspecified rate", [](FakeMemory&) {}, "/bit_rate_nominal_mbd", nullptr, "BR, Nominal",
         "unspecified"},
        {"FFh hands the rate to byte 66 in 250 MBd",
         [](FakeMemory& m) { m.put(12, 0xFF), m.put(66, 100), m.put(67, 5); },
         "/bit_rate_nominal_mbd", 25000},
        {"and byte 67 is the margin both ways",
         [](FakeMemory& m) { m.put(12, 0xFF), m.put(66, 100), m.put(67, 5); },
         "/br_margin_max_percent", 5, "BR margin, max", "5%"},
        {"margins", [](FakeMemory& m) { m.put(12, 0x67), m.put(66, 10), m.put(67, 20); },
         "/br_margin_min_percent", 20, "BR margin, min", "20%"},
        {"rate identifier", [](FakeMemory& m) { m.put(13, 0x02); }, "/rate_identifier/name",
         "8/4/2G Rx Rate_Select only"},
        {"lengths of optics",
         [](FakeMemory& m) {
             // The units differ by byte: 14 is in km, 15 in 100 m, and 16 to 18 in 10 m. So 2
             // gives 2 km, 25 gives 2500 m, 8 gives 80 m, 3 gives 30 m and 10 gives 100 m.
             m.put(14, 2), m.put(15, 25), m.put(16, 8), m.put(17, 3), m.put(18, 10);
             // Byte 19 is also in units of 10 m: 30 gives 300 m of OM3.
             m.put(19, 30);
         },
         "/lengths",
         Json::parse(
             R"j({"smf_km":2,"smf_m":2500,"om2_m":80,"om1_m":30,"om4_m":100,"om3_m":300})j"),
         "Length (OM4)", "100m"},
        {"a passive cable's byte 18 is metres of copper",
         [](FakeMemory& m) { m.put(8, 0x04), m.put(18, 3); }, "/lengths/copper_m", 3,
         "Length (Copper or Active cable)", "3m"},
        {"wavelength", [](FakeMemory&) {}, "/wavelength_nm", 850, "Laser wavelength", "850nm"},
        {"a passive cable states its compliance instead",
         [](FakeMemory& m) { m.put(8, 0x04), m.put(60, 0x01), m.put(61, 0x00); },
         "/cable_compliance/key", "sff8431_appendix_e", "Passive Cu cmplnce.",
         "0x01 (SFF-8431 appendix E) [SFF-8472 rev10.4 only]"},
        {"and has no wavelength", [](FakeMemory& m) { m.put(8, 0x04); }, "/wavelength_nm", nullptr},
        {"active cable", [](FakeMemory& m) { m.put(8, 0x08), m.put(60, 0x04); },
         "/cable_compliance/key", "sff8431_limiting"},
        {"options in display order: byte 65 up, then byte 64 up",
         [](FakeMemory& m) { m.put(64, 0x11), m.put(65, 0x1A); }, "/options",
         Json::parse(R"j([{"key":"rx_los","name":"RX_LOS implemented"},
                         {"key":"tx_fault","name":"TX_FAULT implemented"},
                         {"key":"tx_disable","name":"TX_DISABLE implemented"},
                         {"key":"linear_receiver_output","name":"Linear receiver output implemented"},
                         {"key":"paging","name":"Paging implemented"}])j"),
         "Option values", "0x11 0x1a"},
        {"vendor", [](FakeMemory&) {}, "/vendor",
         Json::parse(R"j({"name":"KORVEL OPTICS","oui":"00:1b:21","part_number":"KV-SFP-10G-SR",
                         "revision":"A1","serial_number":"SN0001","date_code":"24031501"})j")},
        {"unprintable vendor bytes", [](FakeMemory& m) { m.put(20, 0x07), m.put(21, 0xC3); },
         "/vendor/name", "__RVEL OPTICS"},
        {"revision compliance", [](FakeMemory&) {}, "/revision_compliance/name",
         "SFF-8472 Rev 12.3", "Revision compliance", "0x08 (SFF-8472 Rev 12.3)"},
        {"an SFP whose ID does not define it is not decoded further",
         [](FakeMemory& m) { m.put(1, 0x00); }, "/connector", nullptr},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message; the expectations in the loop are shared by all
        // rows and would not tell which one failed.
        SCOPED_TRACE(c.name);
        auto memories = sfp();
        // The edit sees A0h only, so no row in this table can change diagnostics memory.
        c.edit(memories[kA0]);
        std::string text;
        const Json j = describe(memories, &text);
        EXPECT_EQ(at(j, c.pointer), c.expected);
        if (c.label != nullptr) {
            // The line may stand anywhere in the report; its position is not checked. On failure
            // the full text is printed.
            EXPECT_NE(text.find(line(c.label, c.value)), std::string::npos) << text;
        }
    }
}

// Flags and states are checked as two separate sources. A flag repeats a bit the module set, while
// a state comes from comparing the value with the thresholds, and the baseline makes them
// disagree.
TEST(Sff8472, DiagnosticsValuesFlagsThresholdsAndStates) {
    std::string text;
    const Json j = describe(sfp(), &text);
    const Json& d = j["diagnostics"];
    // Stops the test if diagnostics were not decoded, since the lookups below need an object. The
    // dump shows what was decoded instead.
    ASSERT_TRUE(d.is_object()) << j.dump(1);
    EXPECT_EQ(d["rx_power_kind"], "average");
    EXPECT_EQ(d["calibration"], "internal");
    EXPECT_EQ(d["temperature"]["value"], 26.5);
    EXPECT_EQ(d["temperature"]["unit"], "degC");
    EXPECT_EQ(
        d["temperature"]["thresholds"],
        Json::parse(R"j({"high_alarm":80,"low_alarm":-5,"high_warning":70,"low_warning":0})j"));
    EXPECT_EQ(d["temperature"]["flags"]["high_alarm"], true);
    EXPECT_EQ(d["temperature"]["flags"]["low_alarm"], false);
    // 26.5 lies between the warnings at 0 and 70, so the state is ok although the high alarm flag
    // above is true.
    EXPECT_EQ(d["temperature"]["state"], "ok");
    // 3.3 has no exact binary form, so this equality holds only if 33000 counts end up at the same
    // double as the literal.
    EXPECT_EQ(d["voltage"]["value"], 3.3);
    // Comes from bit 5 of byte 116. The alarm bit for voltage sits in byte 112 and is clear, so
    // mixing up the two bytes would swap this result with the next.
    EXPECT_EQ(d["voltage"]["flags"]["high_warning"], true);
    EXPECT_EQ(d["voltage"]["flags"]["high_alarm"], false);
    // Must hold before the first element is taken below. The SFP has a single lane.
    ASSERT_EQ(d["lanes"].size(), 1u);
    const Json& lane = d["lanes"][0];
    EXPECT_EQ(lane["bias"]["value"], 6.0);
    EXPECT_EQ(lane["bias"]["flags"]["high_alarm"], true);
    EXPECT_EQ(lane["bias"]["state"], "high_warning"); // 6 mA: above 5, below 10
    EXPECT_EQ(lane["tx_power"]["value"], 0.5);
    // 10 x log10(0.5) is -3.0103, reported with two decimals.
    EXPECT_EQ(lane["tx_power"]["dbm"], -3.01);
    EXPECT_EQ(lane["tx_power"]["flags"]["high_alarm"], false);
    EXPECT_EQ(lane["rx_power"]["value"], 0);
    // The logarithm of zero is minus infinity, which JSON cannot hold as a number. The JSON
    // therefore carries null, while the text line below prints -inf.
    EXPECT_TRUE(lane["rx_power"]["dbm"].is_null()) << "no light has no dBm";
    EXPECT_EQ(lane["rx_power"]["flags"]["low_alarm"], true);
    // Byte 110 is 0x02: bit 1 is RX_LOS, and bit 2, which is TX_FAULT, is clear.
    EXPECT_EQ(lane["rx_los"], true);
    EXPECT_EQ(lane["tx_fault"], false);
    // These are whole lines with tab, padding and newline, so a change of column width, unit or
    // number of decimals fails here. Fahrenheit is derived from the Celsius value: 26.5 x 1.8 + 32
    // = 79.7.
    for (const char* expected : {
             "\tLaser bias current                        : 6.000 mA\n",
             "\tLaser output power                        : 0.5000 mW / -3.01 dBm\n",
             "\tReceiver signal average optical power     : 0.0000 mW / -inf dBm\n",
             "\tModule temperature                        : 26.50 degrees C / 79.70 degrees F\n",
             "\tModule voltage                            : 3.3000 V\n",
             "\tModule temperature high alarm             : On\n",
             "\tLaser rx power low alarm                  : On\n",
             "\tLaser output power high alarm             : Off\n",
             "\tModule voltage high warning               : On\n",
             "\tModule temperature low alarm threshold    : -5.00 degrees C / 23.00 degrees F\n",
             "\tLaser bias current high warning threshold : 5.000 mA\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "in\n" << text;
    }
}

TEST(Sff8472, FlagsOnlyWhereTheModuleImplementsThem) {
    auto memories = sfp();
    // Clears bit 7 for the flags, bit 5 for TX_FAULT and bit 4 for RX_LOS. The flag bytes in A2h
    // keep their set bits, so the nulls below can only come from this byte.
    memories[kA0].put(93, 0x00);
    std::string text;
    const Json j = describe(memories, &text);
    // Null means the module does not report flags. False would claim that the alarm is off.
    EXPECT_TRUE(j["diagnostics"]["temperature"]["flags"].is_null());
    EXPECT_EQ(j["diagnostics"]["temperature"]["state"], "ok") << "thresholds still hold";
    EXPECT_TRUE(j["diagnostics"]["lanes"][0]["rx_los"].is_null()) << "no soft RX_LOS";
    // The two trailing spaces matter. A flag line has padding after "high alarm", while a
    // threshold line continues with " threshold" and must still be allowed in the report.
    EXPECT_EQ(text.find("high alarm  "), std::string::npos) << text;
    EXPECT_NE(text.find(line("Alarm/warning flags implemented", "No")), std::string::npos);
}

// Stores a 32-bit float with the more significant word at the lower offset. For example 1.0f is
// 0x3F800000, so 0x3F80 goes to offset and 0x0000 to offset + 2. The memcpy takes the bits without
// breaking the aliasing rules; a cast of the pointer would break them.
void putFloat(FakeMemory& m, unsigned offset, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    m.put16(offset, static_cast<std::uint16_t>(bits >> 16));
    m.put16(offset + 2, static_cast<std::uint16_t>(bits));
}

// With external calibration the stored words are raw counts. Bias, temperature, voltage and Tx
// power use slope x raw + offset, with the slope in 1/256 steps so that 256 means 1.0, while Rx
// power uses a polynomial with five float coefficients.
TEST(Sff8472, ExternalCalibrationAppliesToValuesAndThresholds) {
    auto memories = sfp();
    // Compared with the baseline 0x68, bit 5 for internal calibration gives way to bit 4 for
    // external. Bits 6 and 3 stay set.
    memories[kA0].put(92, 0x58); // externally calibrated, average power
    FakeMemory& a2 = memories[kA2];
    a2.put16(76, 2 * 256);                          // bias slope 2.0
    a2.put16(78, 10);                               // bias offset +10 counts
    a2.put16(84, 256);                              // temperature slope 1.0
    // The offset is signed and has the unit of the raw temperature, so -256 is -1 degree: 26.5
    // becomes 25.5 and the 80 degree alarm becomes 79.
    a2.put16(86, static_cast<std::uint16_t>(-256)); // offset -1 C
    // Slope 1.0 for voltage here and for Tx power in the next line. Unset bytes read as 0, and a
    // slope of 0 would wipe out the measured value.
    a2.put16(88, 256);
    a2.put16(80, 256);
    // The raw Rx power R is 100 counts, which keeps the powers in the polynomial easy to follow.
    a2.put16(104, 100);
    // Rx power = 1 + 0.5 R + 0.01 R^2 in 0.1 uW: every term of the polynomial counts.
    putFloat(a2, 72, 1.0f);  // Rx_PWR(0)
    putFloat(a2, 68, 0.5f);  // Rx_PWR(1)
    putFloat(a2, 64, 0.01f); // Rx_PWR(2)
    putFloat(a2, 60, 0.0f);  // Rx_PWR(3)
    // R to the fourth power is 1e8, so even this small coefficient contributes 1 count.
    putFloat(a2, 56, 1e-8f); // Rx_PWR(4)
    const Json d = describe(memories)["diagnostics"];
    EXPECT_EQ(d["calibration"], "external");
    EXPECT_EQ(d["temperature"]["value"], 25.5);
    EXPECT_EQ(d["temperature"]["thresholds"]["high_alarm"], 79);
    EXPECT_EQ(d["lanes"][0]["bias"]["value"], 12.02); // (3000 x 2 + 10) x 2 uA
    // Thresholds go through the same calibration as the value: (5000 x 2 + 10) x 2 uA = 20.02 mA.
    // Scaling only the value would make every comparison between them meaningless.
    EXPECT_EQ(d["lanes"][0]["bias"]["thresholds"]["high_alarm"], 20.02);
    // 1 + 50 + 100 + 1 = 152 counts of 0.1 uW, which is 0.0152 mW.
    const double rx = (1 + 0.5 * 100 + 0.01 * 100 * 100 + 1e-8 * 1e8) * 1e-4;
    EXPECT_NEAR(d["lanes"][0]["rx_power"]["value"].get<double>(), rx, 1e-4);
}

// A2h is read only if byte 92 says that diagnostics exist and need no address change, and byte 94
// names a revision. The support line has to tell these situations apart, even where no diagnostics
// are shown.
TEST(Sff8472, DiagnosticsOnlyWhenImplementedAndRead) {
    struct Case {
        const char* name;
        std::uint8_t type;       // byte 92
        std::uint8_t compliance; // byte 94
        bool a2Present;
        // Counts the reads that were planned, answered or not. That is why the row where A2h did
        // not answer has 3, the same as the row where it did.
        std::size_t reads;
        const char* support;
    };
    // 0x28 is 0x68 without bit 6, the implemented bit. 0x6C is 0x68 with bit 2 added, the address
    // change bit; support is then still reported as Yes, but no third read is made.
    const Case cases[] = {
        {"implemented", 0x68, 0x08, true, 3, "Yes"},
        {"not implemented: A2h is not read", 0x28, 0x08, true, 2, "No"},
        {"no compliance revision: none shown", 0x68, 0x00, true, 2, "No"},
        {"address change required: A2h not reachable", 0x6C, 0x08, true, 2,
         "Yes (at A2h after an address change, not read)"},
        {"A2h did not answer", 0x68, 0x08, false, 3, "Yes (A2h not read)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto memories = sfp();
        memories[kA0].put(92, c.type);
        memories[kA0].put(94, c.compliance);
        if (!c.a2Present) {
            // Removing the entry takes the whole device off the bus. Zeroed bytes would be a
            // module that answers.
            memories.erase(kA2);
        }
        Image image(KORVEL_MODULE_LAYOUT_SFF8472);
        EXPECT_EQ(image.load(memories).size(), c.reads);
        const Json j = image.json();
        // Of these rows only the first meets all three conditions, so it alone yields a
        // diagnostics object.
        EXPECT_EQ(j["diagnostics"].is_object(), c.type == 0x68 && c.compliance && c.a2Present);
        EXPECT_NE(image.text().find(line("Optical diagnostics support", c.support)),
                  std::string::npos)
            << image.text();
    }
}

} // namespace
} // namespace Korvel::Testing
