// CMIS (QSFP-DD, OSFP, SFP-DD): module state, applications, what page 01h advertises, lane
// monitors and flags of page 11h, thresholds of page 02h.
#include "module_info/module_fixture.h"

#include <functional>

namespace Korvel::Testing {
namespace {

// A paged QSFP-DD 400G-DR4 that advertises every monitor; each lane reads differently.
FakeMemory qsfpDd() {
    FakeMemory m;
    m.put(0, 0x18);
    m.put(1, 0x50);
    m.put(3, 0x07);        // ModuleReady, no interrupt
    m.put(9, 0x01 | 0x20); // temperature high alarm, Vcc low alarm
    // Temperature counts 1/256 °C, so this is 40 °C. The supply voltage on the next line counts
    // 100 uV: 33100 makes 3.31 V.
    m.put16(14, 40 * 256);
    m.put16(16, 33100);
    m.put(26, 0x40);
    m.put(39, 2), m.put(40, 7);
    m.put(85, 0x02);                                                    // SMF
    // An application takes four bytes: host interface ID, media interface ID, lane counts and a
    // mask of host lane starts. 0x84 means 8 host lanes and 4 media lanes, and mask 0x01 lets the
    // application start on host lane 1 only.
    m.put(86, 0x11), m.put(87, 0x1C), m.put(88, 0x84), m.put(89, 0x01); // ApSel 1
    m.put(90, 0xFF);                                                    // end of the list
    m.putText(129, 16, "KORVEL DD");
    m.putText(148, 16, "KV-QDD-400G");
    m.putText(164, 2, "C3");
    m.putText(166, 16, "DD0042");
    m.putText(182, 8, "25010100");
    m.put(200, 0xA0); // power class 6
    m.put(201, 48);   // 12 W
    m.put(203, 0x0C);
    m.put(212, 0x06);
    m.put(128, 3, 1), m.put(129, 1, 1); // inactive firmware 3.1
    m.put(130, 1, 1), m.put(131, 2, 1); // hardware 1.2
    // The wavelength counts 0.05 nm, hence the factor of 20: 26200 reads as 1310 nm.
    m.put16(138, 1310 * 20, 1);
    m.put(151, 0x10, 1); // average Rx power
    m.put(157, 0x03, 1); // Tx fault, Tx LOS
    m.put(158, 0x02, 1); // Rx LOS
    m.put(159, 0x03, 1); // temperature, Vcc
    m.put(160, 0x0F, 1); // bias x2, Tx power, Rx power
    m.put(176, 0x11, 1); // ApSel 1 media lanes may start on 1 and 5
    // The four temperature thresholds in the order high alarm, low alarm, high warning, low
    // warning. The negative one is stored as two's complement: -5 * 256 becomes 0xFB00.
    m.put16(128, 75 * 256, 2);
    m.put16(130, static_cast<std::uint16_t>(-5 * 256), 2);
    m.put16(132, 70 * 256, 2);
    m.put16(134, 0, 2);
    m.put16(184, 6000, 2); // bias high alarm: 6000 x 2 uA x 2 = 24 mA
    // Three tables of eight 16-bit words: Tx power from 154, bias from 170, Rx power from 186. No
    // two lanes share a value within a table, so a reading taken from the wrong lane or table
    // fails the monitor test.
    for (unsigned lane = 0; lane < 8; ++lane) {
        m.put16(154 + 2 * lane, static_cast<std::uint16_t>(5000 + lane), 0x11);
        m.put16(170 + 2 * lane, static_cast<std::uint16_t>(1000 * (lane + 1)), 0x11);
        m.put16(186 + 2 * lane, static_cast<std::uint16_t>(100 * (lane + 1)), 0x11);
    }
    // Each byte holds the states of two lanes, the lower-numbered lane in the low nibble. 0x14 is
    // therefore lane 3 in state 4 and lane 4 in state 1. Lanes 5 to 8 stay 0, which is described
    // as unknown.
    m.put(128, 0x44, 0x11), m.put(129, 0x14, 0x11); // lanes 1-3 DPActivated, lane 4 DPDeactivated
    m.put(135, 0x80, 0x11);                         // lane 8 Tx fault
    m.put(147, 0x04, 0x11);                         // lane 3 Rx LOS
    m.put(143, 0x02, 0x11);                         // lane 2 bias high alarm
    m.put(152, 0x40, 0x11);                         // lane 7 Rx power low warning
    return m;
}

// Loads the memory into a fresh image through the read plan and returns its JSON. The text and the
// list of reads are handed back only when the caller passes somewhere to put them.
Json describe(const FakeMemory& m, std::string* text = nullptr,
              std::vector<PlannedRead>* reads = nullptr) {
    Image image(KORVEL_MODULE_LAYOUT_CMIS);
    const auto r = image.load({{0xA0, m}});
    if (reads != nullptr) {
        *reads = r;
    }
    if (text != nullptr) {
        *text = image.text();
    }
    return image.json();
}

TEST(Cmis, ReadsEachPageWithBankAndPageSelected) {
    std::vector<PlannedRead> reads;
    describe(qsfpDd(), nullptr, &reads);
    constexpr unsigned kSelect = KORVEL_MODULE_SELECT_PAGE | KORVEL_MODULE_SELECT_BANK;
    // The lower memory is visible whatever page is selected, so its read carries no select flags.
    // Each upper half needs both flags, even in bank 0. The order counts too, because the vectors
    // are compared element by element.
    const std::vector<PlannedRead> expected = {
        {0xA0, 0, 0, 0, 128, 0},
        {0xA0, 0, 0x00, 128, 128, kSelect},
        {0xA0, 0, 0x01, 128, 128, kSelect},
        {0xA0, 0, 0x02, 128, 128, kSelect},
        {0xA0, 0, 0x11, 128, 128, kSelect},
    };
    EXPECT_EQ(reads, expected);
}

TEST(Cmis, ModuleFieldsInWords) {
    struct Case {
        const char* name;
        std::function<void(FakeMemory&)> edit;
        const char* pointer;
        Json expected;
        // Left null when a case checks only the JSON; the loop then skips the search in the text.
        const char* label = nullptr;
        const char* value = nullptr;
    };
    // Makes an edit that sets one byte. The lambda has to capture by value, because it runs in the
    // loop below, long after these parameters are gone.
    const auto put = [](unsigned offset, std::uint8_t value, unsigned page = 0) {
        return [=](FakeMemory& m) { m.put(offset, value, page); };
    };
    // Byte 3 holds the state in bits 1 to 3 and, in bit 0, an interrupt flag that is active when
    // clear. 0x07 is state 3 (ModuleReady) without an interrupt, 0x06 the same state with one
    // pending, 0x0B state 5 (ModuleFault) and 0x0D the reserved state 6. Cable length keeps its
    // multiplier in the top two bits: 0x45 is 5 x 1 m, while 0xFF is 63 x 100 m, the top of the
    // scale, and so reads as longer than 6.3 km.
    const Case cases[] = {
        {"identifier", [](FakeMemory&) {}, "/identifier/key", "qsfp_dd"},
        {"revision compliance", [](FakeMemory&) {}, "/revision_compliance",
         Json::parse(R"j({"code":80,"key":"cmis_5_0","name":"CMIS Rev. 5.0"})j"),
         "Revision compliance", "0x50 (CMIS Rev. 5.0)"},
        {"ModuleReady", [](FakeMemory&) {}, "/module_state/key", "module_ready", "Module state",
         "0x3 (ModuleReady)"},
        {"ModuleLowPwr", put(3, 0x03), "/module_state/name", "ModuleLowPwr"},
        {"ModulePwrUp", put(3, 0x05), "/module_state/key", "module_pwr_up"},
        {"ModulePwrDn", put(3, 0x09), "/module_state/key", "module_pwr_dn"},
        {"reserved state", put(3, 0x0D), "/module_state/key", "unknown"},
        {"fault cause only in ModuleFault", put(41, 0x01), "/module_fault_cause", nullptr},
        {"ModuleFault and its cause", [](FakeMemory& m) { m.put(3, 0x0B), m.put(41, 0x01); },
         "/module_fault_cause/name", "TEC runaway", "Module Fault Cause", "0x01 (TEC runaway)"},
        {"interrupt pending when bit 0 is clear", put(3, 0x06), "/interrupt_asserted", true},
        {"low power controls", put(26, 0x50), "/low_power",
         Json::parse(R"j({"allow_request_hw":true,"request_sw":true})j"), "LowPwrRequestSW", "On"},
        {"power class", [](FakeMemory&) {}, "/power_class", 6, "Power class", "6"},
        {"max power in 0.25 W", [](FakeMemory&) {}, "/max_power_w", 12},
        {"connector", [](FakeMemory&) {}, "/connector/key", "mpo_1x12"},
        {"transmitter technology", [](FakeMemory&) {}, "/transmitter_technology/name",
         "1310 nm EML", "Transmitter technology", "0x06 (1310 nm EML)"},
        {"wavelength from page 01h", [](FakeMemory&) {}, "/wavelength_nm", 1310},
        {"copper shows attenuation", [](FakeMemory& m) { m.put(212, 0x0A), m.put(207, 9); },
         "/attenuation/db_at_25_8ghz", 9},
        {"cable length multiplier x1 m", put(202, 0x45), "/cable_assembly_length/meters", 5},
        {"cable length beyond 6.3 km", put(202, 0xFF), "/cable_assembly_length/longer", true,
         "Cable assembly length", "> 6.3km"},
        {"media type", [](FakeMemory&) {}, "/media_type/key", "smf"},
        {"application", [](FakeMemory&) {}, "/applications", Json::parse(R"j([{"apsel":1,
             "host_interface":{"code":17,"key":"400gaui_8_c2m","name":"400GAUI-8 C2M (Annex 120E)"},
             "media_interface":{"code":28,"key":"400gbase_dr4","name":"400GBASE-DR4 (Cl. 124)"},
             "host_lanes":8,"media_lanes":4,"host_lane_starts":[1],"media_lane_starts":[1,5]}])j"),
         "Application 1",
         "400GAUI-8 C2M (Annex 120E) on 8 host lanes (starts: 1) / 400GBASE-DR4 (Cl. 124) on 4 "
         "media lanes (starts: 1, 5)"},
        {"the media ID follows the media type", put(85, 0x01),
         "/applications/0/media_interface/key", "unknown"},
        {"MMF media IDs", [](FakeMemory& m) { m.put(85, 0x01), m.put(87, 0x09); },
         "/applications/0/media_interface/name", "100GBASE-SR4 (Cl. 95)"},
        {"the list ends at host ID FFh", put(86, 0xFF), "/applications", Json::array()},
        {"a second application",
         [](FakeMemory& m) {
             // Overwrites the end marker at byte 90 with a second four-byte application, 4 host
             // and 4 media lanes starting on host lane 1 or 5. The marker then has to move to byte
             // 94, where the next entry would begin.
             m.put(90, 0x0F), m.put(91, 0x17), m.put(92, 0x44), m.put(93, 0x11), m.put(94, 0xFF);
         },
         "/applications/1/host_interface/key", "200gaui_4_c2m"},
        {"firmware and hardware revisions", [](FakeMemory&) {}, "/firmware",
         Json::parse(R"j({"active":"2.7","inactive":"3.1"})j"), "Active firmware version", "2.7"},
        {"hardware revision", [](FakeMemory&) {}, "/hardware_revision", "1.2"},
        {"vendor", [](FakeMemory&) {}, "/vendor",
         Json::parse(R"j({"name":"KORVEL DD","oui":"00:00:00","part_number":"KV-QDD-400G",
                         "revision":"C3","serial_number":"DD0042","date_code":"25010100",
                         "clei":null})j")},
        {"CLEI", [](FakeMemory& m) { m.putText(190, 10, "WMOTB00ARA"); }, "/vendor/clei",
         "WMOTB00ARA", "CLEI code", "WMOTB00ARA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so one edit cannot leak into the next.
        FakeMemory m = qsfpDd();
        c.edit(m);
        std::string text;
        const Json j = describe(m, &text);
        // JSON numbers compare by value, so an expected integer 12 matches 12.0. at() gives null
        // for a missing path as well, so a case that expects null accepts either a null or an
        // absent member.
        EXPECT_EQ(at(j, c.pointer), c.expected);
        if (c.label != nullptr) {
            EXPECT_NE(text.find(line(c.label, c.value)), std::string::npos) << text;
        }
    }
}

TEST(Cmis, LaneMonitorsFlagsAndThresholds) {
    std::string text;
    const Json d = describe(qsfpDd(), &text)["diagnostics"];
    EXPECT_EQ(d["rx_power_kind"], "average");
    EXPECT_EQ(d["temperature"]["value"], 40);
    // Byte 9 is 0x21: bit 0 is the temperature high alarm and bit 5 the voltage low alarm. The
    // neighbouring flags are checked as false to show that each bit reaches its own flag.
    EXPECT_EQ(d["temperature"]["flags"]["high_alarm"], true);
    EXPECT_EQ(d["temperature"]["flags"]["low_alarm"], false);
    EXPECT_EQ(d["voltage"]["value"], 3.31);
    EXPECT_EQ(d["voltage"]["flags"]["low_alarm"], true);
    EXPECT_EQ(d["voltage"]["flags"]["high_alarm"], false);
    ASSERT_EQ(d["lanes"].size(), 8u);
    for (unsigned lane = 0; lane < 8; ++lane) {
        SCOPED_TRACE(lane + 1);
        const Json& l = d["lanes"][lane];
        // Optical power counts 0.1 uW, so 5000 is 0.5 mW and lane 8 reads 0.5007 mW. The results
        // are floating point, hence the small tolerance.
        EXPECT_NEAR(l["tx_power"]["value"].get<double>(), (5000 + lane) * 1e-4, 1e-9);
        // Bias counts 2 uA, and page 01h advertises a multiplier of 2, so one count is 0.004 mA.
        // Lane 2 holds 2000, which makes 8 mA; without the multiplier it would read 4 mA.
        EXPECT_NEAR(l["bias"]["value"].get<double>(), 1000.0 * (lane + 1) * 0.002 * 2, 1e-9);
        EXPECT_NEAR(l["rx_power"]["value"].get<double>(), 0.01 * (lane + 1), 1e-9);
        // The threshold is stored once for the module and repeated for each lane. It takes the
        // same multiplier as the reading, otherwise the two could not be compared.
        EXPECT_EQ(l["bias"]["thresholds"]["high_alarm"], 24);
        // Lane flags are one bit per lane, with bit 0 for lane 1. 0x80 is therefore index 7 here
        // and lane 8 in the text; the other flag bytes follow the same rule.
        EXPECT_EQ(l["tx_fault"], lane == 7);
        EXPECT_EQ(l["rx_los"], lane == 2);
        EXPECT_EQ(l["tx_los"], false);
        // False and null differ: Tx loss of signal is advertised and not raised, so it is false,
        // while loss of lock is not advertised, so nothing is known about it.
        EXPECT_TRUE(l["tx_lol"].is_null()) << "not advertised";
        EXPECT_EQ(l["bias"]["flags"]["high_alarm"], lane == 1);
        EXPECT_EQ(l["rx_power"]["flags"]["low_warning"], lane == 6);
    }
    EXPECT_EQ(d["lanes"][2]["data_path_state"]["key"], "dp_activated");
    EXPECT_EQ(d["lanes"][3]["data_path_state"]["key"], "dp_deactivated");
    EXPECT_EQ(d["lanes"][4]["data_path_state"]["key"], "unknown");
    // The text counts channels from 1 and prints a flag that no lane raises as "None". The dBm
    // figure comes from the power in mW: 10 * log10(0.01) = -20.
    for (const char* expected : {
             "\tTx fault                                  : [ No, No, No, No, No, No, No, Yes ]\n",
             "\tRx loss of signal                         : [ No, No, Yes, No, No, No, No, No ]\n",
             "\tTx loss of signal                         : None\n",
             "\tLaser tx bias current (Channel 2)         : 8.000 mA\n",
             "\tRcvr signal avg optical power (Channel 1) : 0.0100 mW / -20.00 dBm\n",
             "\tData path state (Channel 4)               : 0x1 (DPDeactivated)\n",
             "\tLaser bias current high alarm (Chan 2)    : On\n",
             "\tLaser bias current high alarm threshold   : 24.000 mA\n",
             "\tModule voltage low alarm                  : On\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "in\n" << text;
    }
    EXPECT_EQ(text.find("Tx loss of lock"), std::string::npos) << "not advertised";
}

TEST(Cmis, OnlyAdvertisedMonitorsAreDescribed) {
    FakeMemory m = qsfpDd();
    // Only the advertisement on page 01h changes. The voltage, its low alarm and the lane values
    // of bias and Tx power are still in memory, so a description that went by the data alone would
    // show them.
    m.put(159, 0x01, 1); // temperature only
    m.put(160, 0x04, 1); // Rx power only
    std::string text;
    const Json d = describe(m, &text)["diagnostics"];
    EXPECT_TRUE(d["temperature"].is_object());
    EXPECT_TRUE(d["voltage"].is_null());
    EXPECT_TRUE(d["lanes"][0]["bias"].is_null());
    EXPECT_TRUE(d["lanes"][0]["tx_power"].is_null());
    EXPECT_TRUE(d["lanes"][0]["rx_power"].is_object());
    EXPECT_EQ(text.find("Laser tx bias current"), std::string::npos);
    // The search is for a prefix, so it also rules out the voltage flag and threshold lines, not
    // just the reading.
    EXPECT_EQ(text.find("Module voltage"), std::string::npos);
}

TEST(Cmis, LanesFollowTheFormFactor) {
    struct Case {
        std::uint8_t identifier;
        std::size_t lanes;
    };
    // Page 11h holds values for eight lanes in each case, so the shorter lists for 0x1A and 0x1E
    // come from the identifier and not from missing data.
    for (const Case c : {Case{0x18, 8}, Case{0x19, 8}, Case{0x1A, 2}, Case{0x1E, 4}}) {
        SCOPED_TRACE(c.identifier);
        FakeMemory m = qsfpDd();
        m.put(0, c.identifier);
        EXPECT_EQ(describe(m)["diagnostics"]["lanes"].size(), c.lanes);
    }
}

TEST(Cmis, FlatMemoryReadsPage00hOnlyAndHasNoDiagnostics) {
    FakeMemory m = qsfpDd();
    // Bit 7 of byte 2 declares flat memory. The fake module still has pages 01h, 02h and 11h, so
    // the two reads, lower memory and page 00h, show that the plan does not ask for them.
    m.put(2, 0x80);
    std::vector<PlannedRead> reads;
    const Json j = describe(m, nullptr, &reads);
    EXPECT_EQ(reads.size(), 2u);
    EXPECT_EQ(j["flat_memory"], true);
    // Null even though the lower memory holds a temperature and a voltage. The module state also
    // comes from the lower memory, but is still described.
    EXPECT_TRUE(j["diagnostics"].is_null());
    EXPECT_EQ(j["vendor"]["serial_number"], "DD0042");
    EXPECT_EQ(j["module_state"]["key"], "module_ready");
}

TEST(Cmis, AnUnselectablePageLeavesOutWhatItHolds) {
    FakeMemory m = qsfpDd();
    // Without this entry load() marks the half unavailable, as a host does when a page cannot be
    // selected.
    m.upper.erase({0, 0x11});
    Image image(KORVEL_MODULE_LAYOUT_CMIS);
    // The same five reads as for the complete module. If the plan kept asking for the unavailable
    // half, load() would stop after its limit of 16 reads and report a failure.
    EXPECT_EQ(image.load({{0xA0, m}}).size(), 5u) << "asked once, then passed";
    const Json j = image.json();
    EXPECT_EQ(j["pages"][4]["status"], "unavailable");
    // The lanes become an empty list, while diagnostics stays an object: temperature is read from
    // the lower memory and does not need page 11h.
    EXPECT_TRUE(j["diagnostics"]["lanes"].empty());
    EXPECT_EQ(j["diagnostics"]["temperature"]["value"], 40) << "module monitors stay";
}

} // namespace
} // namespace Korvel::Testing
