/*
 * Decodes the raw management memory of a pluggable module and presents the result as text or JSON.
 * The memory layout of the family selects one of three decoders, which read fixed byte offsets,
 * convert big-endian counts to physical units and fill a ModuleReport. Values that a layout or a
 * missing page cannot supply stay unset in the report. The two output functions work from the
 * report alone, so they need no knowledge of offsets. Nothing here reads hardware or keeps state
 * between calls.
 */
#include "module_memory.h"

#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

// The high byte comes first: 0x12, 0x34 gives 0x1234. The caller must have two readable bytes at
// p.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// Reinterprets the same 16 bits as two's complement, so 0xFF80 becomes -128.
std::int16_t be16s(const std::uint8_t* p) {
    return static_cast<std::int16_t>(be16(p));
}

// The units the three standards share for their monitors.
double temperatureAt(const std::uint8_t* p) {
    // Steps of 1/256 degree: 0x1980 is 6528 counts, or 25.5 degrees C, and 0xFF80 is -0.5.
    return be16s(p) / 256.0;
}
double voltsAt(const std::uint8_t* p) {
    // Steps of 100 uV, so 33000 counts are 3.3 V.
    return be16(p) * 100e-6;
}
double biasAt(const std::uint8_t* p) {
    // For example, 3000 counts are 6 mA.
    return be16(p) * 2e-3;
} // 2 uA steps, in mA
double powerAt(const std::uint8_t* p) {
    // For example, 10000 counts are 1 mW, which is 0 dBm.
    return be16(p) * 1e-4;
} // 0.1 uW steps, in mW

// Vendor fields are space-padded ASCII; anything unprintable is shown as '?'.
std::string asciiField(const std::uint8_t* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = p[i];
        // NUL becomes a space so that zero-padded fields are trimmed like space-padded ones.
        // Replacing the other bytes keeps the result plain ASCII, which is also valid UTF-8 for
        // the JSON output.
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : (c == 0 ? ' ' : '?');
    }
    // Just the trailing padding is cut; leading and inner spaces stay, and an all-blank field
    // gives an empty string.
    const auto end = out.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : out.substr(0, end + 1);
}

// Three bytes in lower-case hex with leading zeros: 0, 10, 255 gives "00:0a:ff".
std::string ouiField(const std::uint8_t* p) {
    return fmt::format("{:02x}:{:02x}:{:02x}", p[0], p[1], p[2]);
}

// The bit positions are parameters because the layouts order them differently: SFF-8636 counts
// down from the top of a nibble, CMIS counts up. With positions 7, 6, 5, 4 the byte 0x90 sets the
// high alarm and the low warning.
AlarmFlags flagsFromBits(std::uint8_t byte, int highAlarmBit, int lowAlarmBit, int highWarnBit,
                         int lowWarnBit) {
    return {(byte >> highAlarmBit & 1) != 0, (byte >> lowAlarmBit & 1) != 0,
            (byte >> highWarnBit & 1) != 0, (byte >> lowWarnBit & 1) != 0};
}

// Four 16-bit limits in the order high alarm, low alarm, high warning, low warning.
template <typename Convert> Thresholds limitsAt(const std::uint8_t* p, Convert convert) {
    // Reads eight bytes. The order of the four calls has to match the member order of Thresholds,
    // and passing the monitor's own converter keeps limits and readings in one unit.
    return {convert(p), convert(p + 2), convert(p + 4), convert(p + 6)};
}

// SFF-8472 external calibration: slope is unsigned 8.8 fixed point, offset signed.
double calibrate(double raw, const std::uint8_t* slope, const std::uint8_t* offset) {
    // The result is still in raw counts, so the caller applies the unit afterwards. Slope 0x0180
    // is 1.5; with offset -2, a raw 100 becomes 148.
    return raw * (be16(slope) / 256.0) + be16s(offset);
}

float floatAt(const std::uint8_t* p) {
    // Assembles a big-endian IEEE 754 single. Each byte is widened before its shift, because a top
    // byte of 0x80 or more shifted by 24 would not fit a signed int.
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) << 24 |
                               static_cast<std::uint32_t>(p[1]) << 16 |
                               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    float value;
    // memcpy carries the bit pattern over without breaking the aliasing rules; 0x3F800000 becomes
    // 1.0.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

// Names are literals, so the returned view never dangles. Codes without a case fall to the
// default, which splits them at 0x80 into vendor specific and reserved.
std::string_view identifierName(std::uint8_t code) {
    switch (code) { // SFF-8024 table 4-1
    case 0x00:
        return "unknown or unspecified";
    case 0x01:
        return "GBIC";
    case 0x02:
        return "module soldered to motherboard";
    case 0x03:
        return "SFP/SFP+/SFP28";
    case 0x04:
        return "300 pin XBI";
    case 0x05:
        return "XENPAK";
    case 0x06:
        return "XFP";
    case 0x07:
        return "XFF";
    case 0x08:
        return "XFP-E";
    case 0x09:
        return "XPAK";
    case 0x0A:
        return "X2";
    case 0x0B:
        return "DWDM-SFP/SFP+";
    case 0x0C:
        return "QSFP";
    case 0x0D:
        return "QSFP+ or later";
    case 0x0E:
        return "CXP or later";
    case 0x0F:
        return "Shielded Mini Multilane HD 4X";
    case 0x10:
        return "Shielded Mini Multilane HD 8X";
    case 0x11:
        return "QSFP28 or later";
    case 0x12:
        return "CXP2 (aka CXP28) or later";
    case 0x13:
        return "CDFP (Style 1/Style 2)";
    case 0x14:
        return "Shielded Mini Multilane HD 4X fanout";
    case 0x15:
        return "Shielded Mini Multilane HD 8X fanout";
    case 0x16:
        return "CDFP (Style 3)";
    case 0x17:
        return "microQSFP";
    case 0x18:
        return "QSFP-DD Double Density 8X Pluggable Transceiver";
    case 0x19:
        return "OSFP 8X Pluggable Transceiver";
    case 0x1A:
        return "SFP-DD Double Density 2X Pluggable Transceiver";
    case 0x1B:
        return "DSFP Dual Small Form Factor Pluggable Transceiver";
    case 0x1C:
        return "x4 MiniLink/OcuLink";
    case 0x1D:
        return "x8 MiniLink";
    case 0x1E:
        return "QSFP+ or later with CMIS";
    default:
        // 0x80 to 0xFF gives "vendor specific"; 0x1F to 0x7F gives "reserved or unknown".
        return code >= 0x80 ? "vendor specific" : "reserved or unknown";
    }
}

// The listed codes have a gap: 0x0E to 0x1F reach the default, as do those from 0x29 on.
std::string_view connectorName(std::uint8_t code) {
    switch (code) { // SFF-8024 table 4-3
    case 0x00:
        return "unknown or unspecified";
    case 0x01:
        return "SC";
    case 0x02:
        return "Fibre Channel Style 1 copper";
    case 0x03:
        return "Fibre Channel Style 2 copper";
    case 0x04:
        return "BNC/TNC";
    case 0x05:
        return "Fibre Channel coaxial headers";
    case 0x06:
        return "FibreJack";
    case 0x07:
        return "LC";
    case 0x08:
        return "MT-RJ";
    case 0x09:
        return "MU";
    case 0x0A:
        return "SG";
    case 0x0B:
        return "Optical pigtail";
    case 0x0C:
        return "MPO 1x12";
    case 0x0D:
        return "MPO 2x16";
    case 0x20:
        return "HSSDC II";
    case 0x21:
        return "Copper pigtail";
    case 0x22:
        return "RJ45";
    case 0x23:
        return "No separable connector";
    case 0x24:
        return "MXC 2x16";
    case 0x25:
        return "CS optical connector";
    case 0x26:
        return "SN optical connector (Mini CS)";
    case 0x27:
        return "MPO 2x12";
    case 0x28:
        return "MPO 1x16";
    default:
        return code >= 0x80 ? "vendor specific" : "reserved or unknown";
    }
}

std::string_view layoutName(MemoryLayout layout) {
    switch (layout) {
    case MemoryLayout::Sff8472:
        return "SFF-8472";
    case MemoryLayout::Sff8636:
        return "SFF-8636";
    case MemoryLayout::Cmis:
        return "CMIS";
    }
    // Reached just for a value that is none of the enumerators.
    return "unknown";
}

// Decodes the single-lane layout, which spans two device addresses: identity in A0h and monitors
// in the optional a2 table. Without the latter, or when byte 92 reports no diagnostics, the report
// carries identity alone.
ModuleReport interpretSff8472(const ModuleImage& image) {
    // A0h as one 256-byte table.
    std::array<std::uint8_t, 256> a0{};
    // Joining the halves lets the offsets below be written as absolute byte numbers. Both pages
    // must hold at least 128 bytes.
    std::memcpy(a0.data(), image.lower.data(), 128);
    std::memcpy(a0.data() + 128, image.upper.data(), 128);

    ModuleReport report;
    report.layout = MemoryLayout::Sff8472;
    report.identifier = a0[0];
    report.extendedIdentifier = a0[1];
    report.connector = a0[2];
    report.vendorName = asciiField(&a0[20], 16);
    report.vendorOui = ouiField(&a0[37]);
    report.vendorPartNumber = asciiField(&a0[40], 16);
    report.vendorRevision = asciiField(&a0[56], 4);
    // Bytes 60-61 carry the wavelength unless byte 8 says the cable is copper.
    if ((a0[8] & 0x0C) == 0) {
        // Whole nanometres here: 0x0352 is 850 nm. The other two decoders use steps of 0.05 nm.
        report.wavelengthNm = be16(&a0[60]);
    }
    report.vendorSerialNumber = asciiField(&a0[68], 16);
    report.dateCode = asciiField(&a0[84], 8);

    const std::uint8_t monitoring = a0[92];
    // Both conditions matter: the module must declare diagnostics in bit 6, and the A2h table must
    // have been read.
    if ((monitoring & 0x40) == 0 || !image.a2) {
        return report; // no digital diagnostics implemented
    }
    const auto& a2 = *image.a2;
    Diagnostics d;
    d.rxPowerIsAverage = (monitoring & 0x08) != 0;
    // Bit 4 says the readings are uncalibrated, which makes the values computed next provisional:
    // the block below replaces all five.
    const bool external = (monitoring & 0x10) != 0;

    double temperature = temperatureAt(&a2[96]);
    double volts = voltsAt(&a2[98]);
    double bias = biasAt(&a2[100]);
    double tx = powerAt(&a2[102]);
    double rx = powerAt(&a2[104]);
    if (external) {
        // Slopes and offsets apply to the raw counts; the results keep the internal units.
        temperature = calibrate(be16s(&a2[96]), &a2[84], &a2[86]) / 256.0;
        volts = calibrate(be16(&a2[98]), &a2[88], &a2[90]) * 100e-6;
        bias = calibrate(be16(&a2[100]), &a2[76], &a2[78]) * 2e-3;
        tx = calibrate(be16(&a2[102]), &a2[80], &a2[82]) * 1e-4;
        // Receive power uses a fourth-degree polynomial of the raw count instead of slope and
        // offset.
        const double raw = be16(&a2[104]);
        double sum = 0;
        for (int k = 0; k < 5; ++k) { // Rx_PWR(4) at 56 down to Rx_PWR(0) at 72
            // Coefficients are 4-byte floats stored highest power first, so k = 0 reads byte 72
            // and k = 4 reads byte 56. If Rx_PWR(1) is 1 and the others are 0, the sum equals the
            // raw count.
            sum += floatAt(&a2[72 - 4 * k]) * std::pow(raw, k);
        }
        rx = sum * 1e-4;
    }
    d.temperatureCelsius = temperature;
    d.supplyVolts = volts;
    LaneDiagnostics lane;
    lane.biasMilliamps = bias;
    lane.txPowerMilliwatts = tx;
    lane.rxPowerMilliwatts = rx;

    // Alarms in 112-113, warnings in 116-117, the same bit positions.
    auto flags = [&](int byte, int bit) {
        return AlarmFlags{(a2[byte] >> bit & 1) != 0, (a2[byte] >> (bit - 1) & 1) != 0,
                          (a2[byte + 4] >> bit & 1) != 0, (a2[byte + 4] >> (bit - 1) & 1) != 0};
    };
    d.temperatureFlags = flags(112, 7);
    d.supplyFlags = flags(112, 5);
    lane.biasFlags = flags(112, 3);
    lane.txPowerFlags = flags(112, 1);
    lane.rxPowerFlags = flags(113, 7);
    // Byte 110 mirrors the TX_Fault and RX_LOS pins.
    lane.txFault = (a2[110] & 0x04) != 0;
    lane.rxLos = (a2[110] & 0x02) != 0;
    d.lanes.push_back(lane);

    // Limits are converted with the internal units, which fit just internally calibrated modules.
    // With external calibration they stay unset and are missing from the output.
    if (!external) {
        d.temperatureLimits = limitsAt(&a2[0], temperatureAt);
        d.supplyLimits = limitsAt(&a2[8], voltsAt);
        d.biasLimits = limitsAt(&a2[16], biasAt);
        d.txPowerLimits = limitsAt(&a2[24], powerAt);
        d.rxPowerLimits = limitsAt(&a2[32], powerAt);
    }
    report.diagnostics = d;
    return report;
}

// Decodes the four-lane layout. Monitors and flags sit in the lower page, identity in the upper
// page, and limits in page 03h. Diagnostics are filled in for every image, with four lanes
// whatever the family's lane count.
ModuleReport interpretSff8636(const ModuleImage& image) {
    const Page& lo = image.lower;
    const Page& up = image.upper; // offsets below are from 128
    ModuleReport report;
    report.layout = MemoryLayout::Sff8636;
    report.identifier = lo[0];
    // Kept as the raw code, unlike the CMIS revision, which has a major and a minor number.
    report.revision = fmt::format("0x{:02x}", lo[1]);
    report.flatMemory = (lo[2] & 0x04) != 0;
    report.extendedIdentifier = up[129 - 128];
    report.connector = up[130 - 128];
    report.vendorName = asciiField(&up[148 - 128], 16);
    report.vendorOui = ouiField(&up[165 - 128]);
    report.vendorPartNumber = asciiField(&up[168 - 128], 16);
    report.vendorRevision = asciiField(&up[184 - 128], 2);
    // Bytes 186-187 hold the wavelength in 0.05 nm steps for optical modules.
    const std::uint8_t technology = up[147 - 128] >> 4;
    if (technology < 0x0A) {
        // For example, 26200 steps are 1310 nm.
        report.wavelengthNm = be16(&up[186 - 128]) * 0.05;
    }
    report.vendorSerialNumber = asciiField(&up[196 - 128], 16);
    report.dateCode = asciiField(&up[212 - 128], 8);

    Diagnostics d;
    d.rxPowerIsAverage = (up[220 - 128] & 0x08) != 0;
    d.temperatureCelsius = temperatureAt(&lo[22]);
    d.supplyVolts = voltsAt(&lo[26]);
    d.temperatureFlags = flagsFromBits(lo[6], 7, 6, 5, 4);
    d.supplyFlags = flagsFromBits(lo[7], 7, 6, 5, 4);
    for (unsigned lane = 0; lane < 4; ++lane) {
        LaneDiagnostics l;
        l.rxPowerMilliwatts = powerAt(&lo[34 + 2 * lane]);
        l.biasMilliamps = biasAt(&lo[42 + 2 * lane]);
        l.txPowerMilliwatts = powerAt(&lo[50 + 2 * lane]);
        // Two lanes per flag byte: the odd lane in the high nibble.
        const unsigned shift = (lane % 2 == 0) ? 4 : 0;
        const unsigned pair = lane / 2;
        l.rxPowerFlags = flagsFromBits(lo[9 + pair], shift + 3, shift + 2, shift + 1, shift);
        l.biasFlags = flagsFromBits(lo[11 + pair], shift + 3, shift + 2, shift + 1, shift);
        l.txPowerFlags = flagsFromBits(lo[13 + pair], shift + 3, shift + 2, shift + 1, shift);
        // Byte 3 holds both kinds of signal loss, transmit in the high nibble and receive in the
        // low one: for lane 2, bits 6 and 2.
        l.txLos = (lo[3] >> (4 + lane) & 1) != 0;
        l.rxLos = (lo[3] >> lane & 1) != 0;
        l.txFault = (lo[4] >> lane & 1) != 0;
        d.lanes.push_back(l);
    }
    // If page 03h is not in the image, the limits stay unset while the readings above are still
    // reported.
    if (auto it = image.pages.find(0x03); it != image.pages.end()) {
        const Page& p3 = it->second;
        d.temperatureLimits = limitsAt(&p3[128 - 128], temperatureAt);
        d.supplyLimits = limitsAt(&p3[144 - 128], voltsAt);
        d.rxPowerLimits = limitsAt(&p3[176 - 128], powerAt);
        d.biasLimits = limitsAt(&p3[184 - 128], biasAt);
        d.txPowerLimits = limitsAt(&p3[192 - 128], powerAt);
    }
    report.diagnostics = d;
    return report;
}

// Decodes the paged layout. The module's temperature and supply come from the lower page, the
// lanes from page 11h and the limits from page 02h. Each of those pages may be absent, in which
// case its part of the report stays empty.
ModuleReport interpretCmis(const ModuleImage& image, unsigned lanes) {
    const Page& lo = image.lower;
    const Page& up = image.upper;
    ModuleReport report;
    report.layout = MemoryLayout::Cmis;
    report.identifier = lo[0];
    // One nibble each for major and minor: 0x52 gives "5.2".
    report.revision = fmt::format("{}.{}", lo[1] >> 4, lo[1] & 0x0F);
    report.flatMemory = (lo[2] & 0x80) != 0;
    report.vendorName = asciiField(&up[129 - 128], 16);
    report.vendorOui = ouiField(&up[145 - 128]);
    report.vendorPartNumber = asciiField(&up[148 - 128], 16);
    report.vendorRevision = asciiField(&up[164 - 128], 2);
    report.vendorSerialNumber = asciiField(&up[166 - 128], 16);
    report.dateCode = asciiField(&up[182 - 128], 8);
    report.connector = up[203 - 128];

    Diagnostics d;
    d.temperatureCelsius = temperatureAt(&lo[14]);
    d.supplyVolts = voltsAt(&lo[16]);
    // Byte 9: temperature flags in bits 0-3, supply flags in bits 4-7.
    d.temperatureFlags = flagsFromBits(lo[9], 0, 1, 2, 3);
    d.supplyFlags = flagsFromBits(lo[9], 4, 5, 6, 7);

    // Page 01h has to be handled before pages 11h and 02h, as both bias readings and bias limits
    // use this factor. It stays 1 when the page is absent.
    double biasScale = 1;
    if (auto p1 = image.pages.find(0x01); p1 != image.pages.end()) {
        const Page& page = p1->second;
        // Page 01h byte 160 bits 4-3: the bias monitor's multiplier (x1, x2, x4).
        if ((page[160 - 128] >> 3 & 3) < 3) {
            biasScale = 1 << (page[160 - 128] >> 3 & 3);
        }
        const std::uint16_t wavelength = be16(&page[138 - 128]);
        // Zero is taken as no wavelength given, so the report shows none instead of 0 nm.
        if (wavelength != 0) {
            report.wavelengthNm = wavelength * 0.05;
        }
    }
    if (auto p11 = image.pages.find(0x11); p11 != image.pages.end()) {
        const Page& p = p11->second;
        // Takes absolute byte numbers from 128 up, so the calls below read like the page's memory
        // map.
        auto at = [&](unsigned byte) { return &p[byte - 128]; };
        // Page 11h gives each flag a byte of its own with one bit per lane: lane 2 is bit 2, mask
        // 0x04.
        auto bit = [&](unsigned byte, unsigned lane) { return (*at(byte) >> lane & 1) != 0; };
        // Capped at 8 because each table has room for eight lanes. The powers at 154 end at byte
        // 169, and a ninth lane would read the bias table that starts at 170.
        for (unsigned lane = 0; lane < lanes && lane < 8; ++lane) {
            LaneDiagnostics l;
            l.txPowerMilliwatts = powerAt(at(154 + 2 * lane));
            l.biasMilliamps = biasAt(at(170 + 2 * lane)) * biasScale;
            l.rxPowerMilliwatts = powerAt(at(186 + 2 * lane));
            l.txFault = bit(135, lane);
            l.txLos = bit(136, lane);
            l.txPowerFlags =
                AlarmFlags{bit(139, lane), bit(140, lane), bit(141, lane), bit(142, lane)};
            l.biasFlags =
                AlarmFlags{bit(143, lane), bit(144, lane), bit(145, lane), bit(146, lane)};
            l.rxLos = bit(147, lane);
            l.rxPowerFlags =
                AlarmFlags{bit(149, lane), bit(150, lane), bit(151, lane), bit(152, lane)};
            d.lanes.push_back(l);
        }
    }
    if (auto p2 = image.pages.find(0x02); p2 != image.pages.end()) {
        const Page& p = p2->second;
        d.temperatureLimits = limitsAt(&p[128 - 128], temperatureAt);
        d.supplyLimits = limitsAt(&p[136 - 128], voltsAt);
        d.txPowerLimits = limitsAt(&p[176 - 128], powerAt);
        d.biasLimits =
            limitsAt(&p[184 - 128], [&](const std::uint8_t* v) { return biasAt(v) * biasScale; });
        d.rxPowerLimits = limitsAt(&p[192 - 128], powerAt);
    }
    report.diagnostics = d;
    return report;
}

// The family decides the layout, not the identifier byte in the image. The lane count matters to
// CMIS alone, since the other two decoders have fixed lane numbers.
ModuleReport interpret(const ModuleImage& image, const FamilyInfo& family) {
    switch (family.layout) {
    case MemoryLayout::Sff8472:
        return interpretSff8472(image);
    case MemoryLayout::Sff8636:
        return interpretSff8636(image);
    case MemoryLayout::Cmis:
        return interpretCmis(image, family.lanes);
    }
    return {};
}

std::string formatPower(double milliwatts) {
    // The logarithm has no finite value for zero and none at all below it, so minus infinity is
    // written out as text. A positive example: 0.5 mW prints as -3.01 dBm.
    if (milliwatts <= 0) {
        return fmt::format("{:.4f} mW / -inf dBm", milliwatts);
    }
    return fmt::format("{:.4f} mW / {:.2f} dBm", milliwatts, 10 * std::log10(milliwatts));
}

std::string formatTemperature(double celsius) {
    // For example, 25.5 degrees C prints with 77.90 degrees F.
    return fmt::format("{:.2f} degrees C / {:.2f} degrees F", celsius, celsius * 1.8 + 32);
}

namespace {

// Collects the text output one line at a time. Labels are padded to 41 columns so the colons
// align; a longer label is not cut but pushes its colon to the right.
struct Lines {
    std::string out;
    void add(std::string_view label, std::string_view value) {
        out += fmt::format("\t{:<41} : {}\n", label, value);
    }
};

std::string onOff(bool on) {
    return on ? "On" : "Off";
}

// The suffix closes the label, as in "Laser bias current high alarm (Chan 1)", and is empty for
// module-wide flags.
void addFlags(Lines& lines, std::string_view what, const AlarmFlags& f, std::string_view suffix) {
    lines.add(fmt::format("{} high alarm{}", what, suffix), onOff(f.highAlarm));
    lines.add(fmt::format("{} low alarm{}", what, suffix), onOff(f.lowAlarm));
    lines.add(fmt::format("{} high warning{}", what, suffix), onOff(f.highWarning));
    lines.add(fmt::format("{} low warning{}", what, suffix), onOff(f.lowWarning));
}

// The formatter is a parameter so that a limit prints in the same form as the reading it belongs
// to.
template <typename Format>
void addLimits(Lines& lines, std::string_view what, const Thresholds& t, Format format) {
    lines.add(fmt::format("{} high alarm threshold", what), format(t.highAlarm));
    lines.add(fmt::format("{} low alarm threshold", what), format(t.lowAlarm));
    lines.add(fmt::format("{} high warning threshold", what), format(t.highWarning));
    lines.add(fmt::format("{} low warning threshold", what), format(t.lowWarning));
}

std::string milliamps(double value) {
    return fmt::format("{:.3f} mA", value);
}
std::string volts(double value) {
    return fmt::format("{:.4f} V", value);
}

nlohmann::ordered_json flagsJson(const AlarmFlags& f) {
    // The ordered JSON type keeps keys in the order written, so the output order is the order of
    // this list.
    return {{"high_alarm", f.highAlarm},
            {"low_alarm", f.lowAlarm},
            {"high_warning", f.highWarning},
            {"low_warning", f.lowWarning}};
}

nlohmann::ordered_json limitsJson(const Thresholds& t) {
    return {{"high_alarm", t.highAlarm},
            {"low_alarm", t.lowAlarm},
            {"high_warning", t.highWarning},
            {"low_warning", t.lowWarning}};
}

nlohmann::ordered_json dbm(double milliwatts) {
    // JSON has no infinity, so zero or negative power becomes null, where the text output writes
    // -inf.
    return milliwatts > 0 ? nlohmann::ordered_json(10 * std::log10(milliwatts))
                          : nlohmann::ordered_json(nullptr);
}

} // namespace

// Prints identity first, then readings, flags and limits. An unset optional produces no line, so
// the set of lines varies with the module and the pages read.
std::string formatReport(const ModuleReport& r) {
    Lines lines;
    lines.add("Identifier",
              fmt::format("0x{:02x} ({})", r.identifier, identifierName(r.identifier)));
    if (r.extendedIdentifier) {
        lines.add("Extended identifier", fmt::format("0x{:02x}", *r.extendedIdentifier));
    }
    if (!r.revision.empty()) {
        // The SFF-8472 decoder leaves the revision empty and so prints no such line.
        lines.add(r.layout == MemoryLayout::Cmis ? "CMIS revision" : "Revision compliance",
                  r.revision);
    }
    lines.add("Connector", fmt::format("0x{:02x} ({})", r.connector, connectorName(r.connector)));
    if (r.wavelengthNm) {
        lines.add("Laser wavelength", fmt::format("{:g} nm", *r.wavelengthNm));
    }
    lines.add("Vendor name", r.vendorName);
    lines.add("Vendor OUI", r.vendorOui);
    lines.add("Vendor PN", r.vendorPartNumber);
    lines.add("Vendor rev", r.vendorRevision);
    lines.add("Vendor SN", r.vendorSerialNumber);
    lines.add("Date code", r.dateCode);
    // Without diagnostics the text ends here, and the code below may dereference them freely.
    if (!r.diagnostics) {
        lines.add("Optical diagnostics support", "No");
        return lines.out;
    }
    const Diagnostics& d = *r.diagnostics;
    lines.add("Optical diagnostics support", "Yes");
    if (d.temperatureCelsius) {
        lines.add("Module temperature", formatTemperature(*d.temperatureCelsius));
    }
    if (d.supplyVolts) {
        lines.add("Module voltage", volts(*d.supplyVolts));
    }
    const std::size_t n = d.lanes.size();
    const std::string rxLabel =
        d.rxPowerIsAverage ? "Receiver signal average optical power" : "Receiver signal OMA";
    // The per-lane labels of ethtool's QSFP output, which fit the column.
    const std::string rxShort =
        d.rxPowerIsAverage ? "Rcvr signal avg optical power" : "Rcvr signal OMA";
    // One loop per quantity groups the output: bias for all lanes, then transmit power, then
    // receive power. Channels are numbered from 1, and a single lane gets a label without a
    // number.
    for (unsigned i = 0; i < n; ++i) {
        if (d.lanes[i].biasMilliamps) {
            lines.add(n > 1 ? fmt::format("Laser tx bias current (Channel {})", i + 1)
                            : std::string("Laser bias current"),
                      milliamps(*d.lanes[i].biasMilliamps));
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        if (d.lanes[i].txPowerMilliwatts) {
            lines.add(n > 1 ? fmt::format("Transmit avg optical power (Channel {})", i + 1)
                            : std::string("Laser output power"),
                      formatPower(*d.lanes[i].txPowerMilliwatts));
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        if (d.lanes[i].rxPowerMilliwatts) {
            lines.add(n > 1 ? fmt::format("{}(Channel {})", rxShort, i + 1) : rxLabel,
                      formatPower(*d.lanes[i].rxPowerMilliwatts));
        }
    }
    if (d.temperatureFlags) {
        addFlags(lines, "Module temperature", *d.temperatureFlags, "");
    }
    if (d.supplyFlags) {
        addFlags(lines, "Module voltage", *d.supplyFlags, "");
    }
    for (unsigned i = 0; i < n; ++i) {
        const LaneDiagnostics& l = d.lanes[i];
        // The leading space belongs to the suffix, so a single-lane label ends without a stray
        // blank.
        const std::string suffix = n > 1 ? fmt::format(" (Chan {})", i + 1) : "";
        if (l.biasFlags) {
            addFlags(lines, "Laser bias current", *l.biasFlags, suffix);
        }
        if (l.txPowerFlags) {
            addFlags(lines, "Laser output power", *l.txPowerFlags, suffix);
        }
        if (l.rxPowerFlags) {
            addFlags(lines, "Laser rx power", *l.rxPowerFlags, suffix);
        }
        if (l.txFault) {
            lines.add(fmt::format("Transmit fault{}", suffix), onOff(*l.txFault));
        }
        if (l.txLos) {
            lines.add(fmt::format("Transmit loss of signal{}", suffix), onOff(*l.txLos));
        }
        if (l.rxLos) {
            lines.add(fmt::format("Receive loss of signal{}", suffix), onOff(*l.rxLos));
        }
    }
    if (d.temperatureLimits) {
        addLimits(lines, "Module temperature", *d.temperatureLimits, formatTemperature);
    }
    if (d.supplyLimits) {
        addLimits(lines, "Module voltage", *d.supplyLimits, volts);
    }
    if (d.biasLimits) {
        addLimits(lines, "Laser bias current", *d.biasLimits, milliamps);
    }
    if (d.txPowerLimits) {
        addLimits(lines, "Laser output power", *d.txPowerLimits, formatPower);
    }
    if (d.rxPowerLimits) {
        addLimits(lines, "Laser rx power", *d.rxPowerLimits, formatPower);
    }
    return lines.out;
}

// Mirrors formatReport for machines, with numbers left unrounded. Some absent values appear as
// null and others have their key left out, so a consumer must cope with both.
nlohmann::ordered_json reportJson(const ModuleReport& r) {
    nlohmann::ordered_json j;
    j["layout"] = layoutName(r.layout);
    j["identifier"] = {{"code", r.identifier}, {"name", identifierName(r.identifier)}};
    if (r.extendedIdentifier) {
        j["extended_identifier"] = *r.extendedIdentifier;
    }
    if (!r.revision.empty()) {
        j["revision"] = r.revision;
    }
    j["connector"] = {{"code", r.connector}, {"name", connectorName(r.connector)}};
    // This key is present even without a value, unlike the extended identifier and the revision
    // above.
    j["wavelength_nm"] =
        r.wavelengthNm ? nlohmann::ordered_json(*r.wavelengthNm) : nlohmann::ordered_json(nullptr);
    j["vendor_name"] = r.vendorName;
    j["vendor_oui"] = r.vendorOui;
    j["vendor_pn"] = r.vendorPartNumber;
    j["vendor_rev"] = r.vendorRevision;
    j["vendor_sn"] = r.vendorSerialNumber;
    j["date_code"] = r.dateCode;
    j["flat_memory"] = r.flatMemory;
    if (!r.diagnostics) {
        // An explicit null tells readers that the module gave no diagnostics.
        j["diagnostics"] = nullptr;
        return j;
    }
    const Diagnostics& d = *r.diagnostics;
    nlohmann::ordered_json dj;
    auto opt = [](const std::optional<double>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    dj["temperature_c"] = opt(d.temperatureCelsius);
    dj["supply_v"] = opt(d.supplyVolts);
    if (d.temperatureFlags) {
        dj["temperature_flags"] = flagsJson(*d.temperatureFlags);
    }
    if (d.supplyFlags) {
        dj["supply_flags"] = flagsJson(*d.supplyFlags);
    }
    dj["rx_power_kind"] = d.rxPowerIsAverage ? "average" : "OMA";
    // Starting from an explicit array makes a module without lanes yield [] instead of null.
    nlohmann::ordered_json lanes = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < d.lanes.size(); ++i) {
        const LaneDiagnostics& l = d.lanes[i];
        nlohmann::ordered_json lj;
        // Numbered from 1, matching the channel numbers in the text output.
        lj["lane"] = i + 1;
        lj["bias_ma"] = opt(l.biasMilliamps);
        lj["tx_power_mw"] = opt(l.txPowerMilliwatts);
        // Null here has two causes, no reading or a power of zero or less; tx_power_mw tells them
        // apart, being null just in the first case.
        lj["tx_power_dbm"] = l.txPowerMilliwatts ? dbm(*l.txPowerMilliwatts) : nullptr;
        lj["rx_power_mw"] = opt(l.rxPowerMilliwatts);
        lj["rx_power_dbm"] = l.rxPowerMilliwatts ? dbm(*l.rxPowerMilliwatts) : nullptr;
        // Flags and status bits the decoder did not set are left out, so a missing key does not
        // mean "off".
        if (l.biasFlags) {
            lj["bias_flags"] = flagsJson(*l.biasFlags);
        }
        if (l.txPowerFlags) {
            lj["tx_power_flags"] = flagsJson(*l.txPowerFlags);
        }
        if (l.rxPowerFlags) {
            lj["rx_power_flags"] = flagsJson(*l.rxPowerFlags);
        }
        if (l.txFault) {
            lj["tx_fault"] = *l.txFault;
        }
        if (l.txLos) {
            lj["tx_los"] = *l.txLos;
        }
        if (l.rxLos) {
            lj["rx_los"] = *l.rxLos;
        }
        lanes.push_back(lj);
    }
    dj["lanes"] = lanes;
    // Created as an object, so a report without limits has {} under "thresholds" instead of null.
    nlohmann::ordered_json limits = nlohmann::ordered_json::object();
    if (d.temperatureLimits) {
        limits["temperature_c"] = limitsJson(*d.temperatureLimits);
    }
    if (d.supplyLimits) {
        limits["supply_v"] = limitsJson(*d.supplyLimits);
    }
    if (d.biasLimits) {
        limits["bias_ma"] = limitsJson(*d.biasLimits);
    }
    if (d.txPowerLimits) {
        limits["tx_power_mw"] = limitsJson(*d.txPowerLimits);
    }
    if (d.rxPowerLimits) {
        limits["rx_power_mw"] = limitsJson(*d.rxPowerLimits);
    }
    dj["thresholds"] = limits;
    j["diagnostics"] = dj;
    return j;
}

} // namespace Korvel::Cli
