// SFF-8472 (SFP): the serial ID at A0h (a flat 256-byte memory) and the diagnostics at A2h.
#include "module_info/layouts.h"

#include <cmath>
#include <cstring>

namespace Korvel::ModuleInfo {
namespace {

// A2h 56-95: the constants an externally calibrated module asks the host to apply.
struct Calibration {
    // A borrowed reference: valueOf creates a Calibration for a single conversion while the
    // caller's Bytes is still alive.
    const Bytes& a2;

    // Slopes are unsigned 8.8 fixed point, offsets signed counts.
    double linear(double raw, unsigned slope, unsigned offset) const {
        // The result is still in raw counts, and the caller converts it to a unit. A raw 1000 with
        // slope 0x0180 (1.5) and offset 0xFFF6 (-10) gives 1490.
        return raw * (a2.u16(slope) / 256.0) + a2.s16(offset);
    }
    float constant(unsigned offset) const {
        // Assembles the big-endian bytes by value, so the host's byte order does not matter. The
        // casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
        // a signed int.
        const std::uint32_t bits = static_cast<std::uint32_t>(a2[offset]) << 24 |
                                   static_cast<std::uint32_t>(a2[offset + 1]) << 16 |
                                   static_cast<std::uint32_t>(a2[offset + 2]) << 8 | a2[offset + 3];
        float value;
        static_assert(sizeof value == sizeof bits);
        // Copies the bit pattern instead of converting the number: bytes 3F 80 00 00 become 1.0f.
        // Any pattern is accepted, including NaN and infinity, which the text functions print as
        // "invalid".
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // Rx power in 0.1 uW: Rx_PWR(0) + Rx_PWR(1) R + ... + Rx_PWR(4) R^4, the constants at 72
    // down to 56.
    double rxPower(double raw) const {
        double sum = 0;
        double power = 1;
        for (unsigned k = 0; k < 5; ++k) {
            // In round k, power holds raw to the k-th, so it is multiplied only after use. The
            // offsets run 72, 68, 64, 60, 56. If only the constant at 68 is 1 and the others are
            // 0, the result is raw itself.
            sum += constant(72 - 4 * k) * power;
            power *= raw;
        }
        return sum;
    }
};

// One row describes a monitor completely, so the live word and its four thresholds go through the
// same conversion and stay comparable.
struct Quantities {
    Quantity quantity;
    unsigned live;      // A2h offset of the monitor
    unsigned threshold; // A2h offset of its four thresholds
    unsigned slope;     // A2h offsets of its external calibration (0: Rx power polynomial)
    unsigned offset;
};

// Calibrated value of a raw word, in the monitor's unit.
double valueOf(const Bytes& a2, const Quantities& q, unsigned at, bool external) {
    // With internal calibration the words only need their unit. The address is a separate
    // parameter because the same row serves both q.live and the threshold words.
    if (!external) {
        return monitorValue(a2, at, q.quantity);
    }
    const Calibration c{a2};
    // Temperature must be read signed before the slope is applied, or a reading below zero would
    // enter the formula 65536 counts too high.
    const double raw = q.quantity == Quantity::Temperature ? a2.s16(at) : a2.u16(at);
    switch (q.quantity) {
    case Quantity::Temperature:
        // Calibration works on counts and the unit comes last, so the stored offset is in counts
        // as well. Raw 6400 with slope 1.0 and offset 256 gives 6656 / 256 = 26.0 degrees.
        return c.linear(raw, q.slope, q.offset) / 256.0;
    case Quantity::Voltage:
        return c.linear(raw, q.slope, q.offset) * 1e-4;
    case Quantity::Bias:
        return c.linear(raw, q.slope, q.offset) * 2e-3;
    case Quantity::Power:
        // A slope offset of 0 can serve as the marker for the polynomial because A2h byte 0
        // belongs to the temperature thresholds and is no slope. Both ways yield counts of 0.1 uW,
        // scaled here to mW.
        return (q.slope == 0 ? c.rxPower(raw) : c.linear(raw, q.slope, q.offset)) * 1e-4;
    }
    return 0;
}

// A2h bytes 112-113 (alarms) and 116-117 (warnings): the high flag at `bit`, the low one
// below it.
FlagBits flagsAt(const Bytes& a2, unsigned byte, unsigned bit) {
    // The order follows FlagBits, with the warnings four bytes after the alarms. For bias, byte
    // 112 and bit 3 read 112.3, 112.2, 116.3 and 116.2. The bit must be at least 1, since bit - 1
    // is unsigned.
    return {a2.bit(byte, bit), a2.bit(byte, bit - 1), a2.bit(byte + 4, bit),
            a2.bit(byte + 4, bit - 1)};
}

// The columns are live word, thresholds, slope and offset. Temperature is live at 96, has its
// thresholds in bytes 0-7, its slope at 84 and its offset at 86. Each threshold block takes 8
// bytes, so the blocks follow one another at 0, 8, 16, 24 and 32.
constexpr Quantities kTemperature{Quantity::Temperature, 96, 0, 84, 86};
constexpr Quantities kVoltage{Quantity::Voltage, 98, 8, 88, 90};
constexpr Quantities kBias{Quantity::Bias, 100, 16, 76, 78};
constexpr Quantities kTxPower{Quantity::Power, 102, 24, 80, 82};
constexpr Quantities kRxPower{Quantity::Power, 104, 32, 0, 0};

Monitor monitorOf(const Bytes& a2, const Quantities& q, bool external, bool flags,
                  std::optional<FlagBits> bits) {
    Monitor m;
    m.quantity = q.quantity;
    m.value = valueOf(a2, q, q.live, external);
    // Thresholds are filled in unconditionally; describeDiagnostics relies on that when it
    // dereferences them without a test.
    m.thresholds = Levels{
        valueOf(a2, q, q.threshold, external), valueOf(a2, q, q.threshold + 2, external),
        valueOf(a2, q, q.threshold + 4, external), valueOf(a2, q, q.threshold + 6, external)};
    // If the module does not declare its flags, they stay unset instead of being reported as
    // false.
    if (flags) {
        m.flags = bits;
    }
    return m;
}

void describeDiagnostics(const Bytes& a0, const Bytes& a2, Report& r) {
    const std::uint8_t type = a0[92];
    // This one bit decides how each live value and each threshold below is converted.
    const bool external = (type & 0x10) != 0;
    const bool flags = a0.bit(93, 7);
    Diagnostics d;
    d.rxPowerAverage = (type & 0x08) != 0;
    d.calibration = external ? "external" : "internal";
    // Each monitor owns two neighbouring bits. Temperature has 7-6 of byte 112, voltage 5-4, bias
    // 3-2 and Tx power 1-0, while Rx power starts again at bit 7 of byte 113.
    d.temperature = monitorOf(a2, kTemperature, external, flags, flagsAt(a2, 112, 7));
    d.voltage = monitorOf(a2, kVoltage, external, flags, flagsAt(a2, 112, 5));
    LaneDiagnostics lane;
    lane.bias = monitorOf(a2, kBias, external, flags, flagsAt(a2, 112, 3));
    lane.txPower = monitorOf(a2, kTxPower, external, flags, flagsAt(a2, 112, 1));
    lane.rxPower = monitorOf(a2, kRxPower, external, flags, flagsAt(a2, 113, 7));
    // Byte 110 reports the pins where the module monitors them in software.
    if (a0.bit(93, 5)) {
        // Set only when the module declares the signal in byte 93; otherwise the optional stays
        // empty and the text line further down is skipped.
        lane.txFault = a2.bit(110, 2);
    }
    if (a0.bit(93, 4)) {
        lane.rxLos = a2.bit(110, 1);
    }
    // Stores a copy, so the local lane remains usable for the text below. Changes made to it after
    // this point would not reach the JSON.
    d.lanes.push_back(lane);

    const std::string rxLabel =
        d.rxPowerAverage ? "Receiver signal average optical power" : "Receiver signal OMA";
    r.line("Laser bias current", monitorText(*lane.bias));
    r.line("Laser output power", monitorText(*lane.txPower));
    r.line(rxLabel, monitorText(*lane.rxPower));
    r.line("Module temperature", monitorText(*d.temperature));
    r.line("Module voltage", monitorText(*d.voltage));
    if (lane.txFault) {
        r.line("Tx fault", onOff(*lane.txFault));
    }
    if (lane.rxLos) {
        r.line("Rx loss of signal", onOff(*lane.rxLos));
    }
    r.line("TX_DISABLE state", onOff(a2.bit(110, 7)));
    if (a0.bit(93, 6)) {
        r.line("Soft TX_DISABLE", onOff(a2.bit(110, 6)));
    }
    // The bit is inverted: 0 means that the data is ready.
    r.line("Data ready", yesNo(!a2.bit(110, 0)));
    r.line("Alarm/warning flags implemented", yesNo(flags));
    // Holds references to the monitors in lane and d, so neither may be reset or replaced while
    // the groups are in use.
    struct Group {
        const char* label;
        const Monitor& monitor;
    };
    const Group groups[] = {{"Laser bias current", *lane.bias},
                            {"Laser output power", *lane.txPower},
                            {"Module temperature", *d.temperature},
                            {"Module voltage", *d.voltage},
                            {"Laser rx power", *lane.rxPower}};
    // The flags optionals are filled under this same condition, so dereferencing them outside it
    // would be undefined behaviour.
    if (flags) {
        for (const Group& g : groups) {
            flagLines(r, g.label, *g.monitor.flags, "");
        }
    }
    for (const Group& g : groups) {
        thresholdLines(r, g.label, g.monitor.quantity, *g.monitor.thresholds);
    }

    // The common layout comes first, and the status bits particular to this memory map are added
    // to the finished object.
    JsonValue j = diagnosticsJson(d);
    JsonValue status = JsonValue::object();
    status.set("tx_disable", JsonValue::boolean(a2.bit(110, 7)));
    status.set("soft_tx_disable", JsonValue::boolean(a2.bit(110, 6)));
    status.set("data_ready", JsonValue::boolean(!a2.bit(110, 0)));
    j.set("status", std::move(status));
    r.json.set("diagnostics", std::move(j));
}

} // namespace

void describeSff8472(const ModuleImage& image, Report& r) {
    const Half* lowerA0 = image.lower(kModuleAddress);
    // Without the lower half of A0h there is nothing to decode, and the report is left untouched.
    if (lowerA0 == nullptr) {
        return;
    }
    // A0h is one 256-byte table; offsets 128-255 are vendor bytes the description leaves out.
    const Bytes a0(*lowerA0, 0);
    const std::uint8_t id = a0[0];
    const std::uint8_t ext = a0[1];
    r.line("Identifier", codeText(Tables::identifier, id));
    r.json.set("identifier", codeJson(Tables::identifier, id));
    r.line("Extended identifier", codeText(Tables::sff8472ExtendedIdentifier, ext));
    r.json.set("extended_identifier", codeJson(Tables::sff8472ExtendedIdentifier, ext));
    // Both identifiers are already written at this point, so a module of another kind still shows
    // what it claims to be.
    if ((id != 0x02 && id != 0x03) || ext != 0x04) {
        // The rest of the map is defined only for an SFP whose function the ID defines.
        r.json.set("diagnostics", JsonValue());
        return;
    }

    r.line("Connector", codeText(Tables::connector, a0[2]));
    r.json.set("connector", codeJson(Tables::connector, a0[2]));

    JsonValue transceiver = JsonValue::object();
    JsonValue codes = JsonValue::array();
    // Bytes 3-10 plus the extended code at 36, nine entries in all; the text line below joins the
    // same nine from two pieces.
    for (const unsigned at : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 36u}) {
        codes.push(JsonValue::integer(a0[at]));
    }
    r.line("Transceiver codes", hexBytes(*lowerA0, 0, 3, 8) + format(" 0x%02x", a0[36]));
    transceiver.set("codes", std::move(codes));
    bitsText(r, "Transceiver type", Tables::sff8472Transceiver, *lowerA0, 0);
    transceiver.set("types", bitsJson(Tables::sff8472Transceiver, *lowerA0, 0));
    // Zero means no extended code is given. A nonzero code adds one more line under the label
    // already used for the set bits.
    if (a0[36] != 0) {
        r.line("Transceiver type",
               "Extended: " + std::string(lookup(Tables::extendedCompliance, a0[36]).name));
        transceiver.set("extended", codeJson(Tables::extendedCompliance, a0[36]));
    } else {
        transceiver.set("extended", JsonValue());
    }
    r.json.set("transceiver", std::move(transceiver));

    r.line("Encoding", codeText(Tables::encodingSff8472, a0[11]));
    r.json.set("encoding", codeJson(Tables::encodingSff8472, a0[11]));

    // Byte 12 in 100 MBd; 0xFF hands the rate to byte 66 in 250 MBd, and byte 67 then holds
    // the margin both ways.
    unsigned rate = a0[12] * 100u;
    // In the ordinary case bytes 66 and 67 are the upper and lower margins. They are read first
    // and overwritten when byte 66 turns out to carry the rate.
    unsigned marginMax = a0[66];
    unsigned marginMin = a0[67];
    if (a0[12] == 0xFF) {
        // Byte 66 = 103 gives 25750 MBd, more than byte 12 can express: its largest ordinary
        // value, 254, stands for 25400.
        rate = a0[66] * 250u;
        marginMax = marginMin = a0[67];
    }
    r.line("BR, Nominal", rate == 0 ? "unspecified" : format("%u MBd", rate));
    r.json.set("bit_rate_nominal_mbd", rate == 0 ? JsonValue() : JsonValue::integer(rate));
    r.line("Rate identifier", codeText(Tables::sff8472RateIdentifier, a0[13]));
    r.json.set("rate_identifier", codeJson(Tables::sff8472RateIdentifier, a0[13]));

    // Byte 18 is OM4 in 10 m steps for optics, copper in metres for cable assemblies.
    const bool cable = (a0[8] & 0x0C) != 0;
    JsonValue lengths = JsonValue::object();
    r.line("Length (SMF,km)", format("%ukm", a0[14]));
    lengths.set("smf_km", JsonValue::integer(a0[14]));
    // The same fibre again in finer steps of 100 m: byte 15 = 100 prints 10000m.
    r.line("Length (SMF)", format("%um", a0[15] * 100u));
    lengths.set("smf_m", JsonValue::integer(a0[15] * 100));
    r.line("Length (50um)", format("%um", a0[16] * 10u));
    lengths.set("om2_m", JsonValue::integer(a0[16] * 10));
    r.line("Length (62.5um)", format("%um", a0[17] * 10u));
    lengths.set("om1_m", JsonValue::integer(a0[17] * 10));
    if (cable) {
        r.line("Length (Copper or Active cable)", format("%um", a0[18]));
        lengths.set("copper_m", JsonValue::integer(a0[18]));
    } else {
        r.line("Length (OM4)", format("%um", a0[18] * 10u));
        lengths.set("om4_m", JsonValue::integer(a0[18] * 10));
    }
    r.line("Length (OM3)", format("%um", a0[19] * 10u));
    lengths.set("om3_m", JsonValue::integer(a0[19] * 10));
    r.json.set("lengths", std::move(lengths));

    // Bytes 60-61: the wavelength of optics; cable assemblies say their compliance there.
    if (a0.bit(8, 2)) {
        // Passive is tested first, so it wins if both cable bits are set. The wavelength key is
        // still written for cables, without a number, because these bytes hold no wavelength
        // there.
        r.line("Passive Cu cmplnce.", codeText(Tables::sff8472PassiveCableCompliance, a0[60]) +
                                          " [SFF-8472 rev10.4 only]");
        r.json.set("cable_compliance", codeJson(Tables::sff8472PassiveCableCompliance, a0[60]));
        r.json.set("wavelength_nm", JsonValue());
    } else if (a0.bit(8, 3)) {
        r.line("Active Cu cmplnce.",
               codeText(Tables::sff8472ActiveCableCompliance, a0[60]) + " [SFF-8472 rev10.4 only]");
        r.json.set("cable_compliance", codeJson(Tables::sff8472ActiveCableCompliance, a0[60]));
        r.json.set("wavelength_nm", JsonValue());
    } else {
        // Both bytes form one number in whole nanometres: 0x0352 is 850.
        r.line("Laser wavelength", format("%unm", a0.u16(60)));
        r.json.set("wavelength_nm", JsonValue::integer(a0.u16(60)));
    }

    // This object stays open across the options and margins, because the text order places serial
    // number and date code after them. It must not be moved into the report before the date code
    // is set.
    JsonValue vendor = JsonValue::object();
    r.line("Vendor name", a0.ascii(20, 16));
    vendor.set("name", JsonValue::string(a0.ascii(20, 16)));
    r.line("Vendor OUI", a0.oui(37));
    vendor.set("oui", JsonValue::string(a0.oui(37)));
    r.line("Vendor PN", a0.ascii(40, 16));
    vendor.set("part_number", JsonValue::string(a0.ascii(40, 16)));
    r.line("Vendor rev", a0.ascii(56, 4));
    vendor.set("revision", JsonValue::string(a0.ascii(56, 4)));

    r.line("Option values", hexBytes(*lowerA0, 0, 64, 2));
    bitsText(r, "Option", Tables::sff8472Options, *lowerA0, 0);
    r.json.set("options", bitsJson(Tables::sff8472Options, *lowerA0, 0));
    r.line("BR margin, max", format("%u%%", marginMax));
    r.line("BR margin, min", format("%u%%", marginMin));
    r.json.set("br_margin_max_percent", JsonValue::integer(marginMax));
    r.json.set("br_margin_min_percent", JsonValue::integer(marginMin));

    r.line("Vendor SN", a0.ascii(68, 16));
    vendor.set("serial_number", JsonValue::string(a0.ascii(68, 16)));
    r.line("Date code", a0.ascii(84, 8));
    vendor.set("date_code", JsonValue::string(a0.ascii(84, 8)));
    r.json.set("vendor", std::move(vendor));

    // Byte 92 says which kind of monitoring exists. It is always described here, even when the
    // readings themselves cannot be shown.
    const std::uint8_t type = a0[92];
    const bool implemented = (type & 0x40) != 0;
    const bool addressChange = (type & 0x04) != 0;
    JsonValue monitoring = JsonValue::object();
    monitoring.set("implemented", JsonValue::boolean(implemented));
    monitoring.set("internally_calibrated", JsonValue::boolean((type & 0x20) != 0));
    monitoring.set("externally_calibrated", JsonValue::boolean((type & 0x10) != 0));
    monitoring.set("rx_power_kind", JsonValue::string((type & 0x08) != 0 ? "average" : "oma"));
    monitoring.set("address_change_required", JsonValue::boolean(addressChange));
    r.json.set("diagnostic_monitoring", std::move(monitoring));
    r.json.set("enhanced_options", bitsJson(Tables::sff8472EnhancedOptions, *lowerA0, 0));
    // The text skips the first table entry while the JSON above lists it when set, so reordering
    // the table would change which option goes missing from the text.
    bitsText(r, "Enhanced option", Tables::sff8472EnhancedOptions.subspan(1), *lowerA0, 0);

    r.line("Revision compliance", codeText(Tables::sff8472Compliance, a0[94]));
    r.json.set("revision_compliance", codeJson(Tables::sff8472Compliance, a0[94]));

    const Half* a2 = image.lower(kDiagnosticsAddress);
    // Readings need four things: monitoring implemented, a nonzero compliance byte, no address
    // change, and an A2h half in the image.
    const bool shown = implemented && a0[94] != 0 && !addressChange && a2 != nullptr;
    // The address change is tested first, so it is the reason given even if A2h is absent as well.
    // Monitoring declared with a compliance byte of 0 and no address change ends in the last
    // branch and prints "No".
    if (implemented && addressChange) {
        r.line("Optical diagnostics support", "Yes (at A2h after an address change, not read)");
    } else if (implemented && a0[94] != 0 && a2 == nullptr) {
        r.line("Optical diagnostics support", "Yes (A2h not read)");
    } else {
        r.line("Optical diagnostics support", yesNo(shown));
    }
    if (!shown) {
        // The key is present on this path too, so scripts find it whether or not there are
        // readings.
        r.json.set("diagnostics", JsonValue());
        return;
    }
    // shown includes the null test, so a2 can be dereferenced here. A0h is passed along because
    // its bytes 92 and 93 say how to read A2h.
    describeDiagnostics(a0, Bytes(*a2, 0), r);
}

} // namespace Korvel::ModuleInfo
