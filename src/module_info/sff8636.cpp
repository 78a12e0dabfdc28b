// SFF-8636 (QSFP+, QSFP28): the lower memory with status, flags and the channel monitors,
// upper page 00h with the serial ID, and page 03h with the thresholds.
#include "module_info/layouts.h"

namespace Korvel::ModuleInfo {
namespace {

// The flag layout depends on four: channelFlags packs two channels into a byte. A fifth channel
// would run from the Rx power flags at 9-10 into the bias flags at 11.
constexpr unsigned kChannels = 4;

// Page 00h byte 129 bits 7-6 and 1-0: the power class and its maximum power.
struct PowerClass {
    unsigned number;
    double watts;
};
// The two low bits take precedence when nonzero, and the top two bits are then ignored. 0xC2 has 2
// in its low bits and gives class 6 with 4.5 W; 0x80 has none and gives class 3 with 2.5 W.
PowerClass powerClassOf(std::uint8_t ext) {
    if ((ext & 0x03) != 0) {
        static constexpr PowerClass kHigh[] = {{5, 4.0}, {6, 4.5}, {7, 5.0}};
        // The low bits are 1 to 3 here, so subtracting 1 stays within the three entries.
        return kHigh[(ext & 0x03) - 1];
    }
    static constexpr PowerClass kLow[] = {{1, 1.5}, {2, 2.0}, {3, 2.5}, {4, 3.5}};
    // The shift leaves 0 to 3, exactly the indexes of the table.
    return kLow[ext >> 6];
}

void describeExtendedIdentifier(const Bytes& lo, const Bytes& p0, Report& r) {
    const std::uint8_t ext = p0[129];
    const PowerClass pc = powerClassOf(ext);
    // Power class 8 gives its maximum power in lower byte 107, in 0.1 W.
    const bool class8 = (ext & 0x20) != 0;
    // Class 8 overrides whatever powerClassOf found, number and power alike. A byte 107 of 120
    // means 12.0 W.
    const double watts = class8 ? lo[107] * 0.1 : pc.watts;
    const bool highPowerEnabled = lo.bit(93, 2);
    r.line("Extended identifier", format("0x%02x", ext));
    // The description lines share one label, so a reader of the text has to tell them apart by
    // value; the JSON gives each fact its own key.
    r.line("Extended identifier description",
           class8 ? format("%.1fW max. Power consumption (power class 8)", watts)
                  : format("%.1fW max. Power consumption (power class %u)", watts, pc.number));
    r.line("Extended identifier description",
           format("%s, %s", (ext & 0x08) != 0 ? "CDR present in TX" : "No CDR in TX",
                  (ext & 0x04) != 0 ? "CDR present in RX" : "No CDR in RX"));
    r.line("Extended identifier description", (ext & 0x10) != 0
                                                  ? "CLEI code present in Page 02h"
                                                  : "No CLEI code present in Page 02h");
    r.line("Extended identifier description", highPowerEnabled
                                                  ? "High Power Class (> 3.5 W) enabled"
                                                  : "High Power Class (> 3.5 W) not enabled");
    JsonValue j = JsonValue::object();
    j.set("code", JsonValue::integer(ext));
    j.set("power_class", JsonValue::integer(class8 ? 8 : pc.number));
    j.set("max_power_w", JsonValue::number(watts, 1));
    j.set("cdr_in_tx", JsonValue::boolean((ext & 0x08) != 0));
    j.set("cdr_in_rx", JsonValue::boolean((ext & 0x04) != 0));
    j.set("clei_present", JsonValue::boolean((ext & 0x10) != 0));
    j.set("high_power_class_enabled", JsonValue::boolean(highPowerEnabled));
    r.json.set("extended_identifier", std::move(j));
}

// Byte 147: the transmitter in bits 7-4, its properties in bits 3-0.
void describeTechnology(const Bytes& p0, bool copper, Report& r) {
    const std::uint8_t tech = p0[147];
    // The table is indexed by the upper four bits alone, while the text shows them in place. For
    // 0xA3 the lookup uses 0xA and the line prints 0xa0, which codeText could not do, as it would
    // print 0x0a.
    const CodeMeaning m = lookup(Tables::transmitterTechnology, tech >> 4);
    r.line("Transmitter technology",
           format("0x%02x (%.*s)", tech & 0xF0, static_cast<int>(m.name.size()), m.name.data()));
    r.line("Laser wavelength control",
           (tech & 0x08) != 0 ? "Active wavelength control" : "No wavelength control");
    r.line("Laser cooling", (tech & 0x04) != 0 ? "Cooled transmitter" : "Uncooled transmitter");
    r.line("Detector type", (tech & 0x02) != 0 ? "APD detector" : "PIN detector");
    r.line("Transmitter tuning", (tech & 0x01) != 0 ? "Tunable" : "Not tunable");
    // Extends the code object with the property bits, so the JSON code is the shifted value, 10
    // for 0xA3.
    JsonValue j = codeJson(Tables::transmitterTechnology, tech >> 4);
    j.set("active_wavelength_control", JsonValue::boolean((tech & 0x08) != 0));
    j.set("cooled", JsonValue::boolean((tech & 0x04) != 0));
    j.set("detector", JsonValue::string((tech & 0x02) != 0 ? "apd" : "pin"));
    j.set("tunable", JsonValue::boolean((tech & 0x01) != 0));
    r.json.set("transmitter_technology", std::move(j));

    // Bytes 186-189: wavelength and tolerance of optics, attenuation of copper.
    if (copper) {
        static constexpr AttenuationByte kAttenuation[] = {
            {186, "Attenuation at 2.5GHz", "db_at_2_5ghz"},
            {187, "Attenuation at 5.0GHz", "db_at_5ghz"},
            {188, "Attenuation at 7.0GHz", "db_at_7ghz"},
            {189, "Attenuation at 12.9GHz", "db_at_12_9ghz"}};
        attenuationLines(r, p0, kAttenuation);
        // Copper has no wavelength because its bytes 186-189 were just read as attenuation. The
        // key is still set so that both kinds of module have it.
        r.json.set("wavelength_nm", JsonValue());
        return;
    }
    // Counts of 0.05 nm: 17000 is 850 nm. The tolerance below uses steps ten times finer, so 2000
    // there means 10 nm.
    r.line("Laser wavelength", format("%.3fnm", p0.u16(186) * 0.05));
    r.line("Laser wavelength tolerance", format("%.3fnm", p0.u16(188) * 0.005));
    // Two decimals hold a 0.05 step exactly; the tolerance needs three for 0.005.
    r.json.set("wavelength_nm", JsonValue::number(p0.u16(186) * 0.05, 2));
    r.json.set("wavelength_tolerance_nm", JsonValue::number(p0.u16(188) * 0.005, 3));
}

// Flags of channel `ch` in a pair of bytes: channels 1 and 3 in bits 7-4, 2 and 4 in 3-0.
FlagBits channelFlags(const Bytes& lo, unsigned firstByte, unsigned ch) {
    // ch counts from 0 here, so channel 1 is even and takes the upper four bits. For channel 4
    // with firstByte 9, ch = 3 reads byte 10, bits 3 down to 0.
    const unsigned shift = ch % 2 == 0 ? 4 : 0;
    const unsigned byte = firstByte + ch / 2;
    return {lo.bit(byte, shift + 3), lo.bit(byte, shift + 2), lo.bit(byte, shift + 1),
            lo.bit(byte, shift)};
}

FlagBits moduleFlags(const Bytes& lo, unsigned byte) {
    // Only the upper four bits are used, in the order of FlagBits.
    return {lo.bit(byte, 7), lo.bit(byte, 6), lo.bit(byte, 5), lo.bit(byte, 4)};
}

void describeDiagnostics(const Bytes& lo, const Bytes& p0, const Half* page3, Report& r) {
    Diagnostics d;
    d.rxPowerAverage = p0.bit(220, 3);
    // Bytes keeps a reference and cannot be empty, so it needs some half to refer to when page 03h
    // is absent. Being static, this one outlives each call, and its zeros never reach the report
    // as limits because each use of p3 depends on withLimits.
    static const Half kNone{};
    const bool withLimits = page3 != nullptr;
    const Bytes p3(withLimits ? *page3 : kNone, 128);
    // Builds a monitor from a live word in lower memory and limits on page 03h. Flags and
    // thresholds are set together or not at all, which the text below relies on when it
    // dereferences them.
    auto monitor = [&](Quantity q, unsigned live, FlagBits flags, unsigned limits) {
        Monitor m;
        m.quantity = q;
        m.value = monitorValue(lo, live, q);
        if (withLimits) {
            m.flags = flags;
            m.thresholds = levelsAt(p3, limits, q);
        }
        return m;
    };
    d.temperature = monitor(Quantity::Temperature, 22, moduleFlags(lo, 6), 128);
    d.voltage = monitor(Quantity::Voltage, 26, moduleFlags(lo, 7), 144);
    // A module without monitors reads 0 or all ones there: no channel values then.
    const std::uint16_t rawTemperature = lo.u16(22);
    // The raw temperature word stands in for all the monitors. If it fails this test, d.lanes
    // stays empty, while module temperature and voltage are still reported.
    const bool channels = rawTemperature != 0x0000 && rawTemperature != 0xFFFF;
    for (unsigned ch = 0; channels && ch < kChannels; ++ch) {
        LaneDiagnostics l;
        l.number = ch + 1;
        // The live words are two bytes apart, so channel 4 has its Rx power at 40, its bias at 48
        // and its Tx power at 56. The limits offset does not move with the channel.
        l.rxPower = monitor(Quantity::Power, 34 + 2 * ch, channelFlags(lo, 9, ch), 176);
        l.bias = monitor(Quantity::Bias, 42 + 2 * ch, channelFlags(lo, 11, ch), 184);
        l.txPower = monitor(Quantity::Power, 50 + 2 * ch, channelFlags(lo, 13, ch), 192);
        if (withLimits) {
            // Each of the three bytes has Tx in the upper four bits and Rx or the plain fault in
            // the lower four. Channel 2 (ch = 1) has its Tx loss of signal in bit 6 and its Rx
            // loss in bit 2.
            l.txLos = lo.bit(3, 4 + ch);
            l.rxLos = lo.bit(3, ch);
            l.txAdaptiveEqFault = lo.bit(4, 4 + ch);
            l.txFault = lo.bit(4, ch);
            l.txLol = lo.bit(5, 4 + ch);
            l.rxLol = lo.bit(5, ch);
        }
        d.lanes.push_back(l);
    }

    r.line("Module temperature", monitorText(*d.temperature));
    r.line("Module voltage", monitorText(*d.voltage));
    // Separate loops group the text by quantity, with all channels of one together, whereas the
    // JSON groups by channel.
    for (const LaneDiagnostics& l : d.lanes) {
        r.line(format("Laser tx bias current (Channel %u)", l.number), monitorText(*l.bias));
    }
    for (const LaneDiagnostics& l : d.lanes) {
        r.line(format("Transmit avg optical power (Channel %u)", l.number),
               monitorText(*l.txPower));
    }
    for (const LaneDiagnostics& l : d.lanes) {
        // Both patterns take exactly one unsigned argument; a replacement must do the same, or the
        // call would be undefined behaviour.
        r.line(format(d.rxPowerAverage ? "Rcvr signal avg optical power(Channel %u)"
                                       : "Receiver signal OMA(Channel %u)",
                      l.number),
               monitorText(*l.rxPower));
    }
    // The flags, signals and thresholds dereferenced in this block exist only when page 03h was
    // supplied.
    if (withLimits) {
        flagLines(r, "Module temperature", *d.temperature->flags, "");
        flagLines(r, "Module voltage", *d.voltage->flags, "");
        for (const LaneDiagnostics& l : d.lanes) {
            const std::string suffix = format(" (Chan %u)", l.number);
            flagLines(r, "Laser bias current", *l.bias->flags, suffix);
            flagLines(r, "Laser tx power", *l.txPower->flags, suffix);
            flagLines(r, "Laser rx power", *l.rxPower->flags, suffix);
        }
        // Without channels there is no signal to list, so these lines are dropped. The member
        // pointer tells the shared helper which signal to take from each lane.
        if (!d.lanes.empty()) {
            r.line("Tx loss of signal", laneSignalText(d.lanes, &LaneDiagnostics::txLos));
            r.line("Rx loss of signal", laneSignalText(d.lanes, &LaneDiagnostics::rxLos));
            r.line("Tx fault", laneSignalText(d.lanes, &LaneDiagnostics::txFault));
            r.line("Tx adaptive eq fault",
                   laneSignalText(d.lanes, &LaneDiagnostics::txAdaptiveEqFault));
            r.line("Tx loss of lock", laneSignalText(d.lanes, &LaneDiagnostics::txLol));
            r.line("Rx loss of lock", laneSignalText(d.lanes, &LaneDiagnostics::rxLol));
        }
        // The same thresholds hold for every channel.
        const Levels bias = levelsAt(p3, 184, Quantity::Bias);
        const Levels tx = levelsAt(p3, 192, Quantity::Power);
        const Levels rx = levelsAt(p3, 176, Quantity::Power);
        thresholdLines(r, "Laser bias current", Quantity::Bias, bias);
        thresholdLines(r, "Laser output power", Quantity::Power, tx);
        thresholdLines(r, "Module temperature", Quantity::Temperature, *d.temperature->thresholds);
        thresholdLines(r, "Module voltage", Quantity::Voltage, *d.voltage->thresholds);
        thresholdLines(r, "Laser rx power", Quantity::Power, rx);
    }
    r.json.set("diagnostics", diagnosticsJson(d));
}

} // namespace

void describeSff8636(const ModuleImage& image, Report& r) {
    const Half* lower = image.lower(kModuleAddress);
    // Without the lower half the report stays untouched, not even gaining the flat_memory key.
    if (lower == nullptr) {
        return;
    }
    const Bytes lo(*lower, 0);
    const Half* page0 = image.upper(kModuleAddress, 0x00);
    // Decides at the very end whether page 03h is consulted.
    const bool flat = lo.bit(2, 2);
    r.json.set("flat_memory", JsonValue::boolean(flat));
    JsonValue status = JsonValue::object();
    // The bit is inverted: 0 means that the data is ready.
    status.set("data_ready", JsonValue::boolean(!lo.bit(2, 0)));
    // Bit 1 is the level of the active-low IntL pin.
    status.set("interrupt_asserted", JsonValue::boolean(!lo.bit(2, 1)));
    r.json.set("status", std::move(status));
    // Without page 00h only the lower memory can speak, so the identifier comes from byte 0
    // instead of byte 128 and the description ends after the revision.
    if (page0 == nullptr) {
        r.line("Identifier", codeText(Tables::identifier, lo[0]));
        r.json.set("identifier", codeJson(Tables::identifier, lo[0]));
        r.line("Revision compliance", codeText(Tables::sff8636Revision, lo[1]));
        r.json.set("revision_compliance", codeJson(Tables::sff8636Revision, lo[1]));
        r.json.set("diagnostics", JsonValue());
        return;
    }
    // With base 128 the offsets below are those of the memory map: p0[128] is the first byte of
    // the page.
    const Bytes p0(*page0, 128);
    r.line("Identifier", codeText(Tables::identifier, p0[128]));
    r.json.set("identifier", codeJson(Tables::identifier, p0[128]));
    // Needs both halves: the class bits are in the page, but the class 8 power and the high power
    // enable bit are in lower memory.
    describeExtendedIdentifier(lo, p0, r);
    r.line("Connector", codeText(Tables::connector, p0[130]));
    r.json.set("connector", codeJson(Tables::connector, p0[130]));

    JsonValue transceiver = JsonValue::object();
    JsonValue codes = JsonValue::array();
    // The same eight bytes, 131 to 138, that hexBytes prints below as start 131 and count 8.
    for (unsigned at = 131; at <= 138; ++at) {
        codes.push(JsonValue::integer(p0[at]));
    }
    transceiver.set("codes", std::move(codes));
    r.line("Transceiver codes", hexBytes(*page0, 128, 131, 8));
    bitsText(r, "Transceiver type", Tables::sff8636Transceiver, *page0, 128);
    transceiver.set("types", bitsJson(Tables::sff8636Transceiver, *page0, 128));
    // Byte 131 bit 7: the compliance is the extended code in byte 192.
    if (p0.bit(131, 7)) {
        r.line("Transceiver type",
               "Extended: " + std::string(lookup(Tables::extendedCompliance, p0[192]).name));
        transceiver.set("extended", codeJson(Tables::extendedCompliance, p0[192]));
    } else {
        transceiver.set("extended", JsonValue());
    }
    r.json.set("transceiver", std::move(transceiver));

    r.line("Encoding", codeText(Tables::encodingSff8636, p0[139]));
    r.json.set("encoding", codeJson(Tables::encodingSff8636, p0[139]));
    // Byte 140 in 100 Mb/s; 0xFF hands the rate to byte 222 in 250 Mb/s.
    const unsigned rate = p0[140] == 0xFF ? p0[222] * 250u : p0[140] * 100u;
    // A rate of 0 is reported as unspecified, and the JSON then gets no number.
    r.line("BR, Nominal", rate == 0 ? "unspecified" : format("%u Mbps", rate));
    r.json.set("bit_rate_nominal_mbps", rate == 0 ? JsonValue() : JsonValue::integer(rate));
    r.line("Rate identifier", format("0x%02x", p0[141]));
    r.json.set("rate_identifier", JsonValue::integer(p0[141]));

    // Bytes 147 bits 7-4 from 0xA are copper; byte 146 then counts metres of cable, else
    // OM4 fibre in 2 m steps.
    const bool copper = (p0[147] >> 4) >= 0x0A;
    JsonValue lengths = JsonValue::object();
    r.line("Length (SMF,km)", format("%ukm", p0[142]));
    lengths.set("smf_km", JsonValue::integer(p0[142]));
    // The units differ per fibre: OM3 counts 2 m steps, so 50 means 100 m, while OM2 and OM1 below
    // count single metres.
    r.line("Length (OM3 50um)", format("%um", p0[143] * 2u));
    lengths.set("om3_m", JsonValue::integer(p0[143] * 2));
    r.line("Length (OM2 50um)", format("%um", p0[144]));
    lengths.set("om2_m", JsonValue::integer(p0[144]));
    r.line("Length (OM1 62.5um)", format("%um", p0[145]));
    lengths.set("om1_m", JsonValue::integer(p0[145]));
    if (copper) {
        r.line("Length (Copper or Active cable)", format("%um", p0[146]));
        lengths.set("copper_m", JsonValue::integer(p0[146]));
    } else {
        r.line("Length (OM4 50um)", format("%um", p0[146] * 2u));
        lengths.set("om4_m", JsonValue::integer(p0[146] * 2));
    }
    r.json.set("lengths", std::move(lengths));
    describeTechnology(p0, copper, r);

    // Kept open until the date code, as the options come in between in the text order; moving it
    // into the report earlier would lose the serial number and date.
    JsonValue vendor = JsonValue::object();
    r.line("Vendor name", p0.ascii(148, 16));
    vendor.set("name", JsonValue::string(p0.ascii(148, 16)));
    r.line("Vendor OUI", p0.oui(165));
    vendor.set("oui", JsonValue::string(p0.oui(165)));
    r.line("Vendor PN", p0.ascii(168, 16));
    vendor.set("part_number", JsonValue::string(p0.ascii(168, 16)));
    // The revision has only two characters because the wavelength or attenuation bytes begin at
    // 186.
    r.line("Vendor rev", p0.ascii(184, 2));
    vendor.set("revision", JsonValue::string(p0.ascii(184, 2)));
    r.line("Option values", hexBytes(*page0, 128, 193, 3));
    bitsText(r, "Option", Tables::sff8636Options, *page0, 128);
    r.json.set("options", bitsJson(Tables::sff8636Options, *page0, 128));
    r.line("Vendor SN", p0.ascii(196, 16));
    vendor.set("serial_number", JsonValue::string(p0.ascii(196, 16)));
    r.line("Date code", p0.ascii(212, 8));
    vendor.set("date_code", JsonValue::string(p0.ascii(212, 8)));
    r.json.set("vendor", std::move(vendor));
    r.line("Maximum case temperature", format("%u degrees C", p0[190]));
    r.json.set("max_case_temperature_c", JsonValue::integer(p0[190]));

    // The revision is in lower memory, which is why the branch without page 00h can report it too.
    r.line("Revision compliance", codeText(Tables::sff8636Revision, lo[1]));
    r.json.set("revision_compliance", codeJson(Tables::sff8636Revision, lo[1]));
    r.line("Data ready", yesNo(!lo.bit(2, 0)));
    r.line("Interrupt", onOff(!lo.bit(2, 1)));
    // Paged memory has the thresholds on page 03h; a flat one has none.
    describeDiagnostics(lo, p0, flat ? nullptr : image.upper(kModuleAddress, 0x03), r);
}

} // namespace Korvel::ModuleInfo
