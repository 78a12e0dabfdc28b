// The module memory interpretation against images built byte by byte from the standards.
#include "module_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Korvel::Cli {
namespace {

// Stores the high byte first, the order the module standards use for 16-bit fields, whatever the
// host's own order. So 0x1A80 lands as 0x1A, then 0x80. Signed values are cast to uint16_t by the
// caller and go in as two's complement.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Fills the whole field with spaces, then lays the text over its start without the terminating
// zero: "A1" in a width of 4 becomes 'A', '1' and two spaces. The text must be no longer than
// width, because the copy takes its full length.
void putText(std::uint8_t* p, const char* text, std::size_t width) {
    std::memset(p, ' ', width);
    std::memcpy(p, text, std::strlen(text));
}

// An SFF-8472 module with internally calibrated diagnostics.
ModuleImage sfpImage() {
    ModuleImage image;
    std::uint8_t* a0 = image.lower.data(); // bytes 0-127 of A0h
    a0[0] = 0x03;
    a0[1] = 0x04;
    a0[2] = 0x07;
    putText(&a0[20], "KORVEL OPTICS", 16);
    // Three raw OUI bytes, which the report must give as lower-case hex joined by colons,
    // "00:1b:21".
    a0[37] = 0x00;
    a0[38] = 0x1B;
    a0[39] = 0x21;
    putText(&a0[40], "KV-SFP-10G-SR", 16);
    putText(&a0[56], "A1", 4);
    // Whole nanometres here, whereas the SFF-8636 and CMIS images below store the wavelength in
    // steps of 1/20 nm.
    put16(&a0[60], 850);
    putText(&a0[68], "SN0001", 16);
    putText(&a0[84], "24031501", 8);
    a0[92] = 0x68; // DDM implemented, internally calibrated, average rx power
    // Creates the optional A2h area and zeroes it, so every flag, limit and calibration constant
    // not set below reads as zero. The tests that expect a flag to be off depend on this.
    auto& a2 = image.a2.emplace();
    a2.fill(0);
    put16(&a2[0], 80 * 256); // temperature high alarm 80 C
    // Temperatures are signed counts of 1/256 degree: 0xFB00 is -1280, and -1280 / 256 = -5.
    put16(&a2[2], 0xFB00);   // low alarm -5 C
    // Voltage counts are 100 uV each, so 36000 gives 3.6 V.
    put16(&a2[8], 36000);    // Vcc high alarm 3.6 V
    put16(&a2[96], 0x1A80);  // 26.5 C
    put16(&a2[98], 33000);   // 3.3 V
    // Bias counts are 2 uA each: 3000 * 2 uA = 6 mA.
    put16(&a2[100], 3000);   // 6 mA
    // Power counts are 0.1 uW each: 5000 * 0.1 uW = 0.5 mW.
    put16(&a2[102], 5000);   // 0.5 mW
    // Zero power has no finite logarithm, which gives the "-inf dBm" line checked in
    // LinesLookLikeEthtool.
    put16(&a2[104], 0);      // no light
    a2[110] = 0x02;          // RX_LOS
    a2[112] = 0x80 | 0x08;   // temperature high alarm, bias high alarm
    a2[113] = 0x40;          // rx power low alarm
    // Warnings sit in other bytes than alarms. Only the Vcc warning is set, so a decoder that read
    // the alarm byte for it would fail the supplyFlags checks.
    a2[116] = 0x20;          // Vcc high warning
    return image;
}

// Decodes the image and compares it with the values put in. Text fields must come back without
// their padding, and flags are checked both on and off, so that a shifted bit shows.
TEST(Sff8472, IdentityAndDiagnostics) {
    const ModuleReport r = interpretSff8472(sfpImage());
    EXPECT_EQ(r.identifier, 0x03);
    EXPECT_EQ(r.connector, 0x07);
    EXPECT_EQ(r.vendorName, "KORVEL OPTICS");
    EXPECT_EQ(r.vendorOui, "00:1b:21");
    EXPECT_EQ(r.vendorPartNumber, "KV-SFP-10G-SR");
    EXPECT_EQ(r.vendorSerialNumber, "SN0001");
    EXPECT_EQ(r.dateCode, "24031501");
    // Optionals and the lane count are asserted before use, since ASSERT ends the test where
    // EXPECT would go on to dereference an empty value.
    ASSERT_TRUE(r.wavelengthNm);
    EXPECT_DOUBLE_EQ(*r.wavelengthNm, 850);
    ASSERT_TRUE(r.diagnostics);
    const Diagnostics& d = *r.diagnostics;
    EXPECT_DOUBLE_EQ(*d.temperatureCelsius, 26.5);
    // A tolerance is used where scaling by a decimal factor may round. The temperature above is
    // compared exactly, as 6784 / 256 = 26.5 has an exact binary form.
    EXPECT_NEAR(*d.supplyVolts, 3.3, 1e-12);
    ASSERT_EQ(d.lanes.size(), 1u);
    EXPECT_NEAR(*d.lanes[0].biasMilliamps, 6.0, 1e-12);
    EXPECT_NEAR(*d.lanes[0].txPowerMilliwatts, 0.5, 1e-12);
    EXPECT_TRUE(d.temperatureFlags->highAlarm);
    EXPECT_FALSE(d.temperatureFlags->lowAlarm);
    EXPECT_TRUE(d.supplyFlags->highWarning);
    EXPECT_FALSE(d.supplyFlags->highAlarm);
    EXPECT_TRUE(d.lanes[0].biasFlags->highAlarm);
    EXPECT_FALSE(d.lanes[0].txPowerFlags->highAlarm);
    EXPECT_TRUE(d.lanes[0].rxPowerFlags->lowAlarm);
    EXPECT_TRUE(*d.lanes[0].rxLos);
    EXPECT_FALSE(*d.lanes[0].txFault);
    EXPECT_DOUBLE_EQ(d.temperatureLimits->highAlarm, 80);
    EXPECT_DOUBLE_EQ(d.temperatureLimits->lowAlarm, -5);
    EXPECT_NEAR(d.supplyLimits->highAlarm, 3.6, 1e-12);
}

// Clears only the byte that announces diagnostics and leaves the A2h data filled in, so the result
// has to come from that byte and not from absent data. The text report must still print its
// support line.
TEST(Sff8472, NoDiagnosticsWithoutTheImplementedBit) {
    ModuleImage image = sfpImage();
    image.lower[92] = 0x00;
    const ModuleReport r = interpretSff8472(image);
    EXPECT_FALSE(r.diagnostics);
    EXPECT_NE(formatReport(r).find("Optical diagnostics support"), std::string::npos);
}

TEST(Sff8472, ExternalCalibrationAppliesSlopeOffsetAndRxPolynomial) {
    ModuleImage image = sfpImage();
    // Compared with 0x68, bit 5 (internal) gives way to bit 4 (external), while the implemented
    // and average power bits stay set.
    image.lower[92] = 0x58; // externally calibrated
    auto& a2 = *image.a2;
    // Slopes are fixed point with 8 fraction bits, so 512 means 2.0 and 256 means 1.0.
    put16(&a2[76], 2 * 256);                          // bias slope 2.0
    put16(&a2[78], 10);                               // bias offset +10 counts
    put16(&a2[84], 256);                              // temperature slope 1.0
    // As 16 bits this is 0xFF00, read back as -256 / 256 = -1 degree, which takes 26.5 down to
    // 25.5.
    put16(&a2[86], static_cast<std::uint16_t>(-256)); // -1 C
    // Unit slopes for supply voltage and, on the next line, transmit power; their offsets stay
    // zero from sfpImage.
    put16(&a2[88], 256);
    put16(&a2[80], 256);
    // Replaces the zero reading, with which only the constant term of the polynomial would count.
    put16(&a2[104], 1000);
    const float one = 1.0f, half = 0.5f;
    std::uint32_t bits;
    // The receive coefficients are big-endian IEEE 754 floats. The bits are copied into an integer
    // and shifted out from the top: 0.5f is 0x3F000000, so byte 68 gets 0x3F and the next three
    // get 0. The higher coefficients stay zero, leaving a straight line.
    std::memcpy(&bits, &half, 4); // Rx_PWR(1) = 0.5 at byte 68
    a2[68] = static_cast<std::uint8_t>(bits >> 24);
    a2[69] = static_cast<std::uint8_t>(bits >> 16);
    a2[70] = static_cast<std::uint8_t>(bits >> 8);
    a2[71] = static_cast<std::uint8_t>(bits);
    std::memcpy(&bits, &one, 4); // Rx_PWR(0) = 1 at byte 72
    a2[72] = static_cast<std::uint8_t>(bits >> 24);
    a2[73] = static_cast<std::uint8_t>(bits >> 16);
    a2[74] = static_cast<std::uint8_t>(bits >> 8);
    a2[75] = static_cast<std::uint8_t>(bits);
    const ModuleReport r = interpretSff8472(image);
    const Diagnostics& d = *r.diagnostics;
    EXPECT_DOUBLE_EQ(*d.temperatureCelsius, 25.5);
    // Slope and offset work on raw counts before the unit is applied: 6010 counts * 2 uA = 12.02
    // mA.
    EXPECT_NEAR(*d.lanes[0].biasMilliamps, (3000 * 2 + 10) * 2e-3, 1e-12);
    // The polynomial also yields counts of 0.1 uW: 1 + 0.5 * 1000 = 501, or 0.0501 mW.
    EXPECT_NEAR(*d.lanes[0].rxPowerMilliwatts, (1 + 0.5 * 1000) * 1e-4, 1e-12);
}

// SFF-8636: every lane its own values, so a lane mix-up shows.
ModuleImage qsfpImage() {
    ModuleImage image;
    std::uint8_t* lo = image.lower.data();
    lo[0] = 0x11;
    lo[1] = 0x08;
    lo[3] = 0x21;  // Tx LOS lane 2 (bit 5), Rx LOS lane 1 (bit 0)
    lo[4] = 0x08;  // Tx fault lane 4
    lo[6] = 0x10;  // temperature low warning
    // Each power or bias flag byte covers two lanes, the lower-numbered one in the high nibble.
    // From the top, a nibble holds high alarm, low alarm, high warning and low warning.
    lo[9] = 0x04;  // lane 2 rx power low alarm (low nibble, bit 2)
    lo[10] = 0x80; // lane 3 rx power high alarm
    lo[12] = 0x02; // lane 4 bias high warning
    put16(&lo[22], static_cast<std::uint16_t>(-10 * 256)); // -10 C
    put16(&lo[26], 32500);
    // Two bytes per lane for receive power, bias and transmit power in turn. Lane 3, for example,
    // gets 3000, 2002 and 3200 counts.
    for (unsigned lane = 0; lane < 4; ++lane) {
        put16(&lo[34 + 2 * lane], static_cast<std::uint16_t>(1000 * (lane + 1)));
        put16(&lo[42 + 2 * lane], static_cast<std::uint16_t>(2000 + lane));
        put16(&lo[50 + 2 * lane], static_cast<std::uint16_t>(3000 + 100 * lane));
    }
    std::uint8_t* up = image.upper.data();
    // The upper array starts at module address 128, so indexes are written as address minus 128 to
    // keep the standard's numbers visible.
    up[130 - 128] = 0x0C; // MPO 1x12
    putText(&up[148 - 128], "KORVEL QSFP", 16);
    putText(&up[168 - 128], "KV-Q28-SR4", 16);
    putText(&up[196 - 128], "QS123", 16);
    putText(&up[212 - 128], "23120100", 8);
    // Stored in 1/20 nm: 17000 reads back as 850 nm.
    put16(&up[186 - 128], 850 * 20);
    up[220 - 128] = 0x08;
    Page p3{};
    // Page 03h carries the limits, in the same units as the readings: 75 * 256 is 75 C, and 5000
    // bias counts below are 10 mA.
    put16(&p3[128 - 128], 75 * 256);
    put16(&p3[184 - 128], 5000);
    image.pages[0x03] = p3;
    return image;
}

// The loop index starts at 0 while lanes are numbered from 1, so lane == 3 means lane 4. Comparing
// each flag with a lane test also proves it is off on the other three lanes.
TEST(Sff8636, LanesAndFlagsLandOnTheirLanes) {
    const ModuleReport r = interpretSff8636(qsfpImage());
    EXPECT_EQ(r.identifier, 0x11);
    EXPECT_EQ(r.vendorPartNumber, "KV-Q28-SR4");
    EXPECT_DOUBLE_EQ(*r.wavelengthNm, 850);
    const Diagnostics& d = *r.diagnostics;
    EXPECT_DOUBLE_EQ(*d.temperatureCelsius, -10);
    EXPECT_TRUE(d.temperatureFlags->lowWarning);
    EXPECT_FALSE(d.temperatureFlags->highAlarm);
    ASSERT_EQ(d.lanes.size(), 4u);
    for (unsigned lane = 0; lane < 4; ++lane) {
        SCOPED_TRACE(lane);
        EXPECT_NEAR(*d.lanes[lane].rxPowerMilliwatts, 0.1 * (lane + 1), 1e-12);
        EXPECT_NEAR(*d.lanes[lane].biasMilliamps, (2000 + lane) * 2e-3, 1e-12);
        EXPECT_NEAR(*d.lanes[lane].txPowerMilliwatts, (3000 + 100 * lane) * 1e-4, 1e-12);
        EXPECT_EQ(*d.lanes[lane].rxLos, lane == 0);
        EXPECT_EQ(*d.lanes[lane].txLos, lane == 1);
        EXPECT_EQ(*d.lanes[lane].txFault, lane == 3);
        EXPECT_EQ(d.lanes[lane].rxPowerFlags->lowAlarm, lane == 1);
        EXPECT_EQ(d.lanes[lane].rxPowerFlags->highAlarm, lane == 2);
        EXPECT_EQ(d.lanes[lane].biasFlags->highWarning, lane == 3);
    }
    EXPECT_DOUBLE_EQ(d.temperatureLimits->highAlarm, 75);
    EXPECT_NEAR(d.biasLimits->highAlarm, 10, 1e-12);
}

ModuleImage cmisImage() {
    ModuleImage image;
    std::uint8_t* lo = image.lower.data();
    lo[0] = 0x18;
    // Major and minor revision take one nibble each, so 0x50 is reported as "5.0".
    lo[1] = 0x50;
    lo[9] = 0x01 | 0x20; // temperature high alarm, Vcc low alarm
    put16(&lo[14], 40 * 256);
    put16(&lo[16], 33100);
    std::uint8_t* up = image.upper.data();
    putText(&up[129 - 128], "KORVEL DD", 16);
    putText(&up[148 - 128], "KV-QDD-400G", 16);
    putText(&up[166 - 128], "DD0042", 16);
    putText(&up[182 - 128], "25010100", 8);
    up[203 - 128] = 0x0C;
    Page p1{};
    // The multiplier doubles the 2 uA bias unit: 1000 counts on lane 1 become 4 mA, and 8000 on
    // lane 8 become 32 mA.
    p1[160 - 128] = 0x08; // bias multiplier x2
    put16(&p1[138 - 128], 1310 * 20);
    Page p11{};
    for (unsigned lane = 0; lane < 8; ++lane) {
        put16(&p11[154 - 128 + 2 * lane], static_cast<std::uint16_t>(5000 + lane));
        put16(&p11[170 - 128 + 2 * lane], static_cast<std::uint16_t>(1000 * (lane + 1)));
        put16(&p11[186 - 128 + 2 * lane], static_cast<std::uint16_t>(100 * (lane + 1)));
    }
    // Unlike SFF-8636, these flag bytes hold one bit per lane with lane 1 in bit 0, so lane 8 is
    // 0x80. Each flag uses a different lane to expose a mix-up.
    p11[135 - 128] = 0x80; // lane 8 tx fault
    p11[147 - 128] = 0x04; // lane 3 rx LOS
    p11[143 - 128] = 0x02; // lane 2 bias high alarm
    p11[152 - 128] = 0x40; // lane 7 rx power low warning
    image.pages[0x01] = p1;
    image.pages[0x11] = p11;
    return image;
}

TEST(Cmis, ModuleAndLaneMonitors) {
    const ModuleReport r = interpretCmis(cmisImage(), 8);
    EXPECT_EQ(r.identifier, 0x18);
    EXPECT_EQ(r.revision, "5.0");
    EXPECT_EQ(r.vendorName, "KORVEL DD");
    EXPECT_EQ(r.vendorSerialNumber, "DD0042");
    EXPECT_EQ(r.connector, 0x0C);
    EXPECT_DOUBLE_EQ(*r.wavelengthNm, 1310);
    const Diagnostics& d = *r.diagnostics;
    EXPECT_DOUBLE_EQ(*d.temperatureCelsius, 40);
    EXPECT_NEAR(*d.supplyVolts, 3.31, 1e-12);
    EXPECT_TRUE(d.temperatureFlags->highAlarm);
    EXPECT_FALSE(d.temperatureFlags->lowAlarm);
    EXPECT_TRUE(d.supplyFlags->lowAlarm);
    EXPECT_FALSE(d.supplyFlags->highAlarm);
    ASSERT_EQ(d.lanes.size(), 8u);
    for (unsigned lane = 0; lane < 8; ++lane) {
        SCOPED_TRACE(lane);
        EXPECT_NEAR(*d.lanes[lane].txPowerMilliwatts, (5000 + lane) * 1e-4, 1e-12);
        EXPECT_NEAR(*d.lanes[lane].biasMilliamps, 1000.0 * (lane + 1) * 2e-3 * 2, 1e-9);
        EXPECT_NEAR(*d.lanes[lane].rxPowerMilliwatts, 0.01 * (lane + 1), 1e-12);
        EXPECT_EQ(*d.lanes[lane].txFault, lane == 7);
        EXPECT_EQ(*d.lanes[lane].rxLos, lane == 2);
        EXPECT_EQ(d.lanes[lane].biasFlags->highAlarm, lane == 1);
        EXPECT_EQ(d.lanes[lane].rxPowerFlags->lowWarning, lane == 6);
    }
}

// The page holds data for eight lanes, so a result of two must follow from the lane count passed
// in. With flat memory and no pages, even a count of 8 yields no lanes.
TEST(Cmis, SfpDdHasTwoLanesAndFlatMemoryHasNone) {
    EXPECT_EQ(interpretCmis(cmisImage(), 2).diagnostics->lanes.size(), 2u);
    ModuleImage flat = cmisImage();
    flat.lower[2] = 0x80;
    flat.pages.clear();
    const ModuleReport r = interpretCmis(flat, 8);
    EXPECT_TRUE(r.flatMemory);
    EXPECT_TRUE(r.diagnostics->lanes.empty());
    EXPECT_DOUBLE_EQ(*r.diagnostics->temperatureCelsius, 40); // module monitors stay
}

// Looks for whole lines, including tab, column padding and newline, but not for their order.
// Worked values: 26.5 * 1.8 + 32 = 79.70 F, and 10 * log10(0.5) = -3.01 dBm.
TEST(Format, LinesLookLikeEthtool) {
    const std::string text = formatReport(interpretSff8472(sfpImage()));
    for (const char* line : {
             "\tIdentifier                                : 0x03 (SFP/SFP+/SFP28)\n",
             "\tConnector                                 : 0x07 (LC)\n",
             "\tVendor PN                                 : KV-SFP-10G-SR\n",
             "\tModule temperature                        : 26.50 degrees C / 79.70 degrees F\n",
             "\tModule voltage                            : 3.3000 V\n",
             "\tLaser bias current                        : 6.000 mA\n",
             "\tLaser output power                        : 0.5000 mW / -3.01 dBm\n",
             "\tReceiver signal average optical power     : 0.0000 mW / -inf dBm\n",
             "\tModule temperature high alarm             : On\n",
             "\tLaser rx power low alarm                  : On\n",
             "\tLaser output power high alarm             : Off\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    }
    // Channel labels count from 1: Channel 4 is lane index 3, with 2003 counts * 2 uA = 4.006 mA.
    const std::string qsfp = formatReport(interpretSff8636(qsfpImage()));
    EXPECT_NE(qsfp.find("\tLaser tx bias current (Channel 4)         : 4.006 mA\n"),
              std::string::npos)
        << qsfp;
    EXPECT_NE(qsfp.find("\tLaser rx power low alarm (Chan 2)         : On\n"), std::string::npos);
    EXPECT_NE(qsfp.find("\tRcvr signal avg optical power(Channel 3)  : 0.3000 mW / -5.23 dBm\n"),
              std::string::npos)
        << qsfp;
    EXPECT_NE(qsfp.find("\tTransmit avg optical power (Channel 2)    : 0.3100 mW / -5.09 dBm\n"),
              std::string::npos);
}

TEST(Format, JsonCarriesLanesAndFlags) {
    // On a const JSON value operator[] inserts nothing, so the keys used below must already exist.
    // The size is asserted before lanes are indexed.
    const nlohmann::ordered_json j = reportJson(interpretCmis(cmisImage(), 8));
    EXPECT_EQ(j["layout"], "CMIS");
    EXPECT_EQ(j["identifier"]["code"], 0x18);
    EXPECT_EQ(j["vendor_pn"], "KV-QDD-400G");
    ASSERT_EQ(j["diagnostics"]["lanes"].size(), 8u);
    EXPECT_EQ(j["diagnostics"]["lanes"][7]["tx_fault"], true);
    EXPECT_EQ(j["diagnostics"]["lanes"][1]["bias_flags"]["high_alarm"], true);
    EXPECT_EQ(j["diagnostics"]["temperature_flags"]["high_alarm"], true);
}

TEST(Names, Sff8024Codes) {
    struct Case {
        std::uint8_t code;
        const char* identifier;
        const char* connector;
    };
    // Each code is looked up in two unrelated tables, so one number can name a form factor and a
    // connector: 0x07 is XFF in one and LC in the other. Other rows cover reserved and vendor
    // specific codes.
    const Case cases[] = {
        {0x03, "SFP/SFP+/SFP28", "Fibre Channel Style 2 copper"},
        {0x06, "XFP", "FibreJack"},
        {0x11, "QSFP28 or later", "reserved or unknown"},
        {0x18, "QSFP-DD Double Density 8X Pluggable Transceiver", "reserved or unknown"},
        {0x19, "OSFP 8X Pluggable Transceiver", "reserved or unknown"},
        {0x1A, "SFP-DD Double Density 2X Pluggable Transceiver", "reserved or unknown"},
        {0x07, "XFF", "LC"},
        {0x23, "reserved or unknown", "No separable connector"},
        {0x90, "vendor specific", "vendor specific"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(identifierName(c.code), c.identifier);
        EXPECT_EQ(connectorName(c.code), c.connector);
    }
}

} // namespace
} // namespace Korvel::Cli
