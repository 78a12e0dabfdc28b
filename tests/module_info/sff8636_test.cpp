// SFF-8636 (QSFP+, QSFP28): page 00h identity, lower-memory monitors and flags, page 03h
// thresholds, each against the layout's tables.
#include "module_info/module_fixture.h"

#include <functional>

namespace Korvel::Testing {
namespace {

// A paged QSFP28 whose four channels each read differently, so that a mix-up of lanes shows.
FakeMemory qsfp() {
    FakeMemory m;
    m.put(0, 0x11);
    // Decoded as the revision name that the revision compliance row expects.
    m.put(1, 0x08);
    m.put(3, 0x21);  // Tx LOS channel 2 (bit 5), Rx LOS channel 1 (bit 0)
    m.put(4, 0x08);  // Tx fault channel 4
    // Bit 4 is the low warning only. The -10 degrees stored below is under the low alarm at -5, so
    // flag and state differ for temperature too.
    m.put(6, 0x10);  // temperature low warning
    // Rx power flags take one nibble per channel: byte 9 has channel 1 in the upper and channel 2
    // in the lower nibble, and byte 10 has channels 3 and 4. Within a nibble the bits run high
    // alarm, low alarm, high warning, low warning.
    m.put(9, 0x04);  // channel 2 Rx power low alarm (low nibble, bit 2)
    m.put(10, 0x80); // channel 3 Rx power high alarm
    // The bias flags use the same nibble layout, and byte 12 covers channels 3 and 4. Bit 1 is the
    // high warning of the lower nibble, hence channel 4.
    m.put(12, 0x02); // channel 4 bias high warning
    m.put16(22, static_cast<std::uint16_t>(-10 * 256));
    m.put16(26, 32500);
    // Writes three rows of four words: Rx power from 34, bias from 42 and Tx power from 50. For ch
    // = 1 that is 2000 counts or 0.2 mW, 2001 counts or 4.002 mA, and 3100 counts or 0.31 mW.
    for (unsigned ch = 0; ch < 4; ++ch) {
        m.put16(34 + 2 * ch, static_cast<std::uint16_t>(1000 * (ch + 1)));
        m.put16(42 + 2 * ch, static_cast<std::uint16_t>(2000 + ch));
        m.put16(50 + 2 * ch, static_cast<std::uint16_t>(3000 + 100 * ch));
    }
    m.put(128, 0x11);
    m.put(130, 0x0C);
    m.putText(148, 16, "KORVEL QSFP");
    m.putText(168, 16, "KV-Q28-SR4");
    m.putText(184, 2, "B2");
    // The wavelength is stored in steps of 0.05 nm, so 850 nm is 17000.
    m.put16(186, 850 * 20);
    // The tolerance has finer steps of 0.005 nm, so 10 nm is 2000.
    m.put16(188, 10 * 200);
    m.putText(196, 16, "QS123");
    m.putText(212, 8, "23120100");
    m.put(220, 0x08); // average Rx power
    // The last argument is the page. Page 00h uses the same offsets for identity, so without the 3
    // these thresholds would overwrite the identifier and the connector.
    m.put16(128, 75 * 256, 3);
    m.put16(130, static_cast<std::uint16_t>(-5 * 256), 3);
    m.put16(132, 70 * 256, 3);
    m.put16(134, 0, 3);
    // One set of bias thresholds serves all four lanes. In 2 uA counts they are 10, 2, 8.004 and 3
    // mA, and the lanes at about 4 mA lie inside them.
    m.put16(184, 5000, 3); // bias high alarm 10 mA
    m.put16(186, 1000, 3);
    m.put16(188, 4002, 3); // high warning 8.004 mA
    m.put16(190, 1500, 3);
    return m;
}

// Loads the single device at 0xA0, since all QSFP pages sit behind one address. Through reads a
// test can also see which pages load() asked for, not just what was decoded.
Json describe(const FakeMemory& m, std::string* text = nullptr,
              std::vector<PlannedRead>* reads = nullptr) {
    Image image(KORVEL_MODULE_LAYOUT_SFF8636);
    const auto r = image.load({{0xA0, m}});
    if (reads != nullptr) {
        *reads = r;
    }
    if (text != nullptr) {
        *text = image.text();
    }
    return image.json();
}

TEST(Sff8636, IdentityFieldsInWords) {
    struct Case {
        const char* name;
        std::function<void(FakeMemory&)> edit;
        const char* pointer;
        // Numbers compare by value and not by JSON type, so an expected 850 also matches 850.0.
        Json expected;
        const char* label = nullptr;
        const char* value = nullptr;
    };
    // Makes an edit that sets one byte, for the many rows that need no more. The returned lambda
    // runs long after put() has returned, so it must capture by value; references to the
    // parameters would dangle.
    const auto put = [](unsigned offset, std::uint8_t value) {
        return [=](FakeMemory& m) { m.put(offset, value); };
    };
    // Worked values: the power class is split over byte 129. Bits 7-6 at 3 mean class 4, bits 1-0
    // at 1 mean class 5, and bit 5 means class 8, with 100 x 0.1 W taken from byte 107. In 0x46
    // the upper nibble 4 is the technology, while bits 2 and 1 mean cooled and APD; the text shows
    // only the nibble, as 0x40. Several codes differ from SFF-8472, for instance 64B/66B, which is
    // 05h here.
    const Case cases[] = {
        {"identifier", put(128, 0x11), "/identifier/key", "qsfp28"},
        {"QSFP+", put(128, 0x0D), "/identifier/key", "qsfp_plus"},
        {"connector", [](FakeMemory&) {}, "/connector/name", "MPO Parallel Optic - 1x12"},
        {"revision compliance", [](FakeMemory&) {}, "/revision_compliance/name",
         "SFF-8636 Rev 2.8/2.9/2.10", "Revision compliance", "0x08 (SFF-8636 Rev 2.8/2.9/2.10)"},
        {"unallocated revision", put(1, 0x30), "/revision_compliance/key", "unknown"},
        {"power class 1", put(129, 0x00), "/extended_identifier/max_power_w", 1.5,
         "Extended identifier description", "1.5W max. Power consumption (power class 1)"},
        {"power class 4 in bits 7-6", put(129, 0xC0), "/extended_identifier/power_class", 4},
        {"power class 5 in bits 1-0", put(129, 0x01), "/extended_identifier/max_power_w", 4.0},
        {"power class 7", put(129, 0x03), "/extended_identifier/power_class", 7},
        {"power class 8 from byte 107", [](FakeMemory& m) { m.put(129, 0x20), m.put(107, 100); },
         "/extended_identifier/max_power_w", 10.0},
        {"CDR in TX and RX", put(129, 0x0C), "/extended_identifier/cdr_in_tx", true,
         "Extended identifier description", "CDR present in TX, CDR present in RX"},
        {"high power class enabled by byte 93 bit 2", put(93, 0x04),
         "/extended_identifier/high_power_class_enabled", true},
        {"40G Base-SR4", put(131, 0x04), "/transceiver/types/0/key", "40gbase_sr4",
         "Transceiver type", "40G Ethernet: 40G Base-SR4"},
        {"extended compliance when byte 131 bit 7",
         [](FakeMemory& m) { m.put(131, 0x80), m.put(192, 0x02); }, "/transceiver/extended/name",
         "100GBASE-SR4 or 25GBASE-SR", "Transceiver type", "Extended: 100GBASE-SR4 or 25GBASE-SR"},
        {"byte 192 ignored without bit 7", put(192, 0x02), "/transceiver/extended", nullptr},
        {"64B/66B is 05h here", put(139, 0x05), "/encoding/key", "64b66b", "Encoding",
         "0x05 (64B/66B)"},
        {"06h is Manchester here", put(139, 0x06), "/encoding/key", "manchester"},
        {"nominal rate in 100 Mb/s", put(140, 0x67), "/bit_rate_nominal_mbps", 10300},
        {"FFh hands the rate to byte 222 in 250 Mb/s",
         [](FakeMemory& m) { m.put(140, 0xFF), m.put(222, 103); }, "/bit_rate_nominal_mbps", 25750,
         "BR, Nominal", "25750 Mbps"},
        {"fibre lengths",
         [](FakeMemory& m) {
             // OM3 and OM4 lengths are stored in units of 2 m, the other fibre lengths in plain km
             // or m: 35 gives 70 m and 50 gives 100 m, while 20 and 10 stay as they are.
             m.put(142, 2), m.put(143, 35), m.put(144, 20), m.put(145, 10), m.put(146, 50);
         },
         "/lengths", Json::parse(R"j({"smf_km":2,"om3_m":70,"om2_m":20,"om1_m":10,"om4_m":100})j")},
        {"a copper cable's byte 146 is metres",
         [](FakeMemory& m) { m.put(147, 0xA0), m.put(146, 3); }, "/lengths/copper_m", 3},
        {"transmitter technology keeps the upper nibble", put(147, 0x46), "/transmitter_technology",
         Json::parse(R"j({"code":4,"key":"dfb_1310nm","name":"1310 nm DFB",
                         "active_wavelength_control":false,"cooled":true,"detector":"apd",
                         "tunable":false})j"),
         "Transmitter technology", "0x40 (1310 nm DFB)"},
        {"wavelength in 0.05 nm", [](FakeMemory&) {}, "/wavelength_nm", 850, "Laser wavelength",
         "850.000nm"},
        {"tolerance in 0.005 nm", [](FakeMemory&) {}, "/wavelength_tolerance_nm", 10,
         "Laser wavelength tolerance", "10.000nm"},
        {"copper gives attenuation instead",
         [](FakeMemory& m) { m.put(147, 0xB0), m.put(186, 3), m.put(189, 12); },
         "/attenuation/db_at_12_9ghz", 12, "Attenuation at 2.5GHz", "3db"},
        {"options", [](FakeMemory& m) { m.put(195, 0x98); }, "/options",
         Json::parse(R"j([{"key":"page_02h","name":"Memory page 02h provided"},
                         {"key":"tx_disable","name":"Tx_DISABLE implemented"},
                         {"key":"tx_fault","name":"Tx_FAULT implemented"}])j")},
        {"vendor", [](FakeMemory&) {}, "/vendor",
         Json::parse(R"j({"name":"KORVEL QSFP","oui":"00:00:00","part_number":"KV-Q28-SR4",
                         "revision":"B2","serial_number":"QS123","date_code":"23120100"})j")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each row, because the edit changes it in place and may touch any byte,
        // including the monitors.
        FakeMemory m = qsfp();
        c.edit(m);
        std::string text;
        const Json j = describe(m, &text);
        EXPECT_EQ(at(j, c.pointer), c.expected);
        if (c.label != nullptr) {
            EXPECT_NE(text.find(line(c.label, c.value)), std::string::npos) << text;
        }
    }
}

// The flag bits set in qsfp() fall on different channels, so a swapped nibble, a reversed bit
// order or a shifted byte shows up as a flag on the wrong lane.
TEST(Sff8636, ChannelsAndFlagsLandOnTheirLanes) {
    std::string text;
    const Json d = describe(qsfp(), &text)["diagnostics"];
    EXPECT_EQ(d["temperature"]["value"], -10);
    // The module's own bit says low warning, while the comparison with the thresholds two lines
    // below says low alarm. Both must be reported as they are.
    EXPECT_EQ(d["temperature"]["flags"]["low_warning"], true);
    EXPECT_EQ(d["temperature"]["flags"]["high_alarm"], false);
    EXPECT_EQ(d["temperature"]["state"], "low_alarm"); // -10 C is below -5 C
    EXPECT_EQ(d["voltage"]["value"], 3.25);
    // Must hold before the loop takes elements 0 to 3.
    ASSERT_EQ(d["lanes"].size(), 4u);
    struct Lane {
        double rx, bias, tx;
        bool rxLos, txLos, txFault, rxLowAlarm, rxHighAlarm, biasHighWarning;
        const char* biasState;
    };
    // One row per channel, in the order of the struct members. Powers are in mW and bias is in mA.
    // The flags follow the bytes written in qsfp(): bit 5 of byte 3, for instance, is Tx LOS on
    // the second row.
    const Lane lanes[] = {
        {0.1, 4.0, 0.3, true, false, false, false, false, false, "ok"},
        {0.2, 4.002, 0.31, false, true, false, true, false, false, "ok"},
        {0.3, 4.004, 0.32, false, false, false, false, true, false, "ok"},
        {0.4, 4.006, 0.33, false, false, true, false, false, true, "ok"},
    };
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE(i + 1);
        const Json& l = d["lanes"][i];
        const Lane& e = lanes[i];
        // Lanes are numbered from 1 in the output, although the array index starts at 0.
        EXPECT_EQ(l["lane"], i + 1);
        // Exact equality on decimals such as 0.1 and 4.002: the decoder has to arrive at the same
        // double as the literal, so trailing rounding noise fails here.
        EXPECT_EQ(l["rx_power"]["value"], e.rx);
        EXPECT_EQ(l["bias"]["value"], e.bias);
        EXPECT_EQ(l["tx_power"]["value"], e.tx);
        EXPECT_EQ(l["rx_los"], e.rxLos);
        EXPECT_EQ(l["tx_los"], e.txLos);
        EXPECT_EQ(l["tx_fault"], e.txFault);
        EXPECT_EQ(l["rx_power"]["flags"]["low_alarm"], e.rxLowAlarm);
        EXPECT_EQ(l["rx_power"]["flags"]["high_alarm"], e.rxHighAlarm);
        EXPECT_EQ(l["bias"]["flags"]["high_warning"], e.biasHighWarning);
        EXPECT_EQ(l["bias"]["thresholds"]["high_alarm"], 10);
        // Channel 4 has its high warning flag set and still reads ok, since 4.006 mA is below the
        // 8.004 mA warning.
        EXPECT_EQ(l["bias"]["state"], e.biasState);
    }
    // A per-channel status is printed as a list once a channel is set, and as None when no channel
    // is, as for loss of lock here. The dBm figures follow from the mW: 10 x log10(0.3) is -5.23.
    for (const char* expected : {
             "\tLaser tx bias current (Channel 4)         : 4.006 mA\n",
             "\tLaser rx power low alarm (Chan 2)         : On\n",
             "\tRcvr signal avg optical power(Channel 3)  : 0.3000 mW / -5.23 dBm\n",
             "\tTransmit avg optical power (Channel 2)    : 0.3100 mW / -5.09 dBm\n",
             "\tRx loss of signal                         : [ Yes, No, No, No ]\n",
             "\tTx fault                                  : [ No, No, No, Yes ]\n",
             "\tTx loss of lock                           : None\n",
             "\tModule temperature high alarm threshold   : 75.00 degrees C / 167.00 degrees F\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "in\n" << text;
    }
}

TEST(Sff8636, FlatMemoryHasMonitorsButNoThresholdsOrFlags) {
    FakeMemory m = qsfp();
    // Bit 2 of byte 2 declares flat memory. All else set by qsfp() stays in place, including page
    // 03h and the flag bytes, so the nulls below come from this bit alone.
    m.put(2, 0x04); // flat
    std::vector<PlannedRead> reads;
    const Json d = describe(m, nullptr, &reads)["diagnostics"];
    // The lower 128 bytes are read without a page select; the upper 128 bytes are page 00h and are
    // read with one.
    const std::vector<PlannedRead> expected = {
        {0xA0, 0, 0, 0, 128, 0}, {0xA0, 0, 0x00, 128, 128, KORVEL_MODULE_SELECT_PAGE}};
    EXPECT_EQ(reads, expected) << "page 03h is not asked for";
    EXPECT_EQ(d["temperature"]["value"], -10);
    EXPECT_TRUE(d["temperature"]["thresholds"].is_null());
    EXPECT_TRUE(d["temperature"]["flags"].is_null());
    // A state needs thresholds to compare with. Without them it is null and not ok.
    EXPECT_TRUE(d["temperature"]["state"].is_null());
    EXPECT_TRUE(d["lanes"][0]["rx_los"].is_null());
}

TEST(Sff8636, PagedMemoryReadsPage03hAndGoesOnWithoutIt) {
    FakeMemory m = qsfp();
    // The module still declares paged memory, so page 03h is planned and then gets no answer.
    m.upper.erase({0, 3});
    std::vector<PlannedRead> reads;
    Image image(KORVEL_MODULE_LAYOUT_SFF8636);
    reads = image.load({{0xA0, m}});
    const std::vector<PlannedRead> expected = {
        {0xA0, 0, 0, 0, 128, 0},
        {0xA0, 0, 0x00, 128, 128, KORVEL_MODULE_SELECT_PAGE},
        {0xA0, 0, 0x03, 128, 128, KORVEL_MODULE_SELECT_PAGE}};
    EXPECT_EQ(reads, expected);
    const Json j = image.json();
    // Index 2 is the third planned read, page 03h. The failed read stays in the list with a
    // status, and the other pages are still decoded.
    EXPECT_EQ(j["pages"][2]["status"], "unavailable");
    EXPECT_TRUE(j["diagnostics"]["temperature"]["thresholds"].is_null());
}

// Uses the raw temperature word as the sign of whether monitors exist at all. The channel words
// from qsfp() stay non-zero, so the empty lane list is due to the temperature alone.
TEST(Sff8636, ChannelValuesAreLeftOutWhenTheTemperatureSaysNoMonitors) {
    // Taken as numbers these would be 0 degrees and -1/256 degree, so the two patterns have to be
    // recognised before the word is converted.
    for (const std::uint16_t raw : {std::uint16_t{0x0000}, std::uint16_t{0xFFFF}}) {
        SCOPED_TRACE(raw);
        FakeMemory m = qsfp();
        m.put16(22, raw);
        EXPECT_TRUE(describe(m)["diagnostics"]["lanes"].empty());
    }
}

} // namespace
} // namespace Korvel::Testing
