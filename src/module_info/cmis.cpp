// CMIS (QSFP-DD, OSFP, SFP-DD, and QSFP or SFP modules that follow it): the lower memory with
// module state, flags, monitors and the application list, page 00h with the vendor data, 01h
// with what the module advertises, 02h with the thresholds and page 11h of bank 0 with the
// lanes' state, flags and monitors.
#include "module_info/layouts.h"

#include <algorithm>

namespace Korvel::ModuleInfo {
namespace {

// Lanes of the form factor an identifier names; page 11h of bank 0 holds up to eight.
unsigned lanesOf(std::uint8_t identifier) {
    // The result bounds the per-lane loop in diagnosticsOf. With eight as the largest count, the
    // last monitor pair read there is Rx power at bytes 200-201 of page 11h. An identifier not
    // listed takes the default, so eight lanes are read for it.
    switch (identifier) {
    case 0x1A: // SFP-DD
    case 0x1F:
        return 2;
    case 0x1E: // QSFP with CMIS
        return 4;
    case 0x20: // SFP with CMIS
        return 1;
    default: // QSFP-DD, OSFP
        return 8;
    }
}

// Two bytes written in decimal with a dot, so 0x02 and 0x0A give "2.10". Firmware and hardware
// revisions share it, in the text lines and in the JSON.
std::string version(std::uint8_t major, std::uint8_t minor) {
    return format("%u.%u", major, minor);
}

// Stands in when cmisMediaTable returns null, so describeApplications can dereference its table
// pointer without a check at each use. It sits at namespace scope, which keeps the pointer to it
// valid for the whole loop.
const CodeTable kNoMediaTable{};

// Page 00h byte 202: bits 7-6 the multiplier, bits 5-0 the length; 0xFF: longer than 6.3 km.
void describeCableLength(const Bytes& p0, Report& r) {
    // Example: 0x45 has multiplier code 1 and count 5, which gives 5 m; 0x0F has code 0 and count
    // 15, which gives 1.5 m.
    const std::uint8_t b = p0[202];
    static constexpr double kMultiplier[] = {0.1, 1, 10, 100};
    JsonValue j = JsonValue::object();
    // Tested before decoding, because 0xFF would otherwise decode as 63 times 100, a plain 6300 m.
    // The JSON keeps that number as the lower bound, and "longer" tells a reader that the real
    // length exceeds it.
    if (b == 0xFF) {
        r.line("Cable assembly length", "> 6.3km");
        j.set("meters", JsonValue::integer(6300));
        j.set("longer", JsonValue::boolean(true));
    } else {
        const double meters = (b & 0x3F) * kMultiplier[b >> 6];
        r.line("Cable assembly length", format("%.4fm", meters));
        j.set("meters", JsonValue::number(meters, 1));
        j.set("longer", JsonValue::boolean(false));
    }
    r.json.set("cable_assembly_length", std::move(j));
}

// Writes one of two sets of facts, chosen by the technology code: attenuation for copper,
// wavelength for the rest. The fibre lengths follow when page 01h is there. p1 may be null; p0 is
// needed in every case.
void describeMedia(const Bytes& p0, const Bytes* p1, Report& r) {
    const std::uint8_t tech = p0[212];
    r.line("Transmitter technology", codeText(Tables::transmitterTechnology, tech));
    r.json.set("transmitter_technology", codeJson(Tables::transmitterTechnology, tech));
    // Codes 0x10 and 0x11 lie between the two ranges and are not copper here, so a module with one
    // of them goes on to the wavelength branch.
    const bool copper = (tech >= 0x0A && tech <= 0x0F) || (tech >= 0x12 && tech <= 0x14);
    if (copper) {
        static constexpr AttenuationByte kAttenuation[] = {
            {204, "Attenuation at 5GHz", "db_at_5ghz"},
            {205, "Attenuation at 7GHz", "db_at_7ghz"},
            {206, "Attenuation at 12.9GHz", "db_at_12_9ghz"},
            {207, "Attenuation at 25.8GHz", "db_at_25_8ghz"}};
        attenuationLines(r, p0, kAttenuation);
        // Copper has no laser, so the key is written as null. wavelength_nm is therefore present
        // in every branch, while wavelength_tolerance_nm appears only beside a real wavelength.
        r.json.set("wavelength_nm", JsonValue());
    } else if (p1 != nullptr && p1->u16(138) != 0) {
        r.line("Laser wavelength", format("%.4fnm", p1->u16(138) * 0.05));
        r.line("Laser wavelength tolerance", format("%.4fnm", p1->u16(140) * 0.005));
        r.json.set("wavelength_nm", JsonValue::number(p1->u16(138) * 0.05, 2));
        r.json.set("wavelength_tolerance_nm", JsonValue::number(p1->u16(140) * 0.005, 3));
    } else {
        r.json.set("wavelength_nm", JsonValue());
    }
    if (p1 == nullptr) {
        return;
    }
    // Page 01h 132: bits 7-6 the SMF length multiplier (0.1 km, 1 km), bits 5-0 the length.
    const std::uint8_t smf = (*p1)[132];
    JsonValue lengths = JsonValue::object();
    // Example: 0x4A is multiplier code 1 with count 10, so 10 km; 0x14 is code 0 with count 20, so
    // 2 km. Codes 2 and 3 have no known scale, so the text shows the raw byte and the JSON gets
    // null instead of a guessed length.
    if ((smf >> 6) <= 1) {
        const double km = (smf & 0x3F) * ((smf >> 6) == 0 ? 0.1 : 1.0);
        r.line("Length (SMF)", format("%.4fkm", km));
        lengths.set("smf_km", JsonValue::number(km, 1));
    } else {
        r.line("Length (SMF)", format("0x%02x (reserved multiplier)", smf));
        lengths.set("smf_km", JsonValue());
    }
    // The step is the number of metres one count stands for: a byte of 50 means 100 m in the OM3,
    // OM4 and OM5 rows but 50 m in the OM2 row.
    static constexpr struct {
        unsigned offset;
        unsigned step;
        const char* label;
        const char* key;
    } kFibre[] = {{133, 2, "Length (OM5)", "om5_m"},
                  {134, 2, "Length (OM4)", "om4_m"},
                  {135, 2, "Length (OM3)", "om3_m"},
                  {136, 1, "Length (OM2)", "om2_m"}};
    for (const auto& f : kFibre) {
        const unsigned meters = (*p1)[f.offset] * f.step;
        r.line(f.label, format("%um", meters));
        lengths.set(f.key, JsonValue::integer(meters));
    }
    r.json.set("lengths", std::move(lengths));
}

// Walks the application descriptors, four bytes each: host interface ID, media interface ID, lane
// counts, host lane starts. A media ID has meaning only within the module's media type, so the
// table for it is picked once from byte 85 before the loop. Without page 01h the list stops after
// eight entries and the media lane starts are null.
void describeApplications(const Bytes& lo, const Bytes* p1, Report& r) {
    const std::uint8_t mediaType = lo[85];
    r.line("Media type", codeText(Tables::cmisMediaType, mediaType));
    r.json.set("media_type", codeJson(Tables::cmisMediaType, mediaType));
    const CodeTable* media = cmisMediaTable(mediaType);
    if (media == nullptr) {
        media = &kNoMediaTable;
    }
    JsonValue list = JsonValue::array();
    // A lane bitmap (bit n: the application may start on lane n + 1) as JSON and as text.
    const auto starts = [](std::uint8_t bits) {
        JsonValue lanes = JsonValue::array();
        std::string text;
        // The shift binds tighter than the mask, so each pass tests one bit. A bitmap of 0x11
        // gives lanes 1 and 5 in the JSON and "1, 5" in the text; zero gives an empty array and
        // "none".
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((bits >> lane & 1) != 0) {
                lanes.push(JsonValue::integer(lane + 1));
                text += format(text.empty() ? "%u" : ", %u", lane + 1);
            }
        }
        return std::pair{std::move(lanes), text.empty() ? std::string("none") : text};
    };
    // ApSel 1-8 in lower bytes 86-117, 9-15 in page 01h 223-250; host ID 0xFF ends the list.
    for (unsigned apsel = 1; apsel <= 15; ++apsel) {
        const Bytes* where = apsel <= 8 ? &lo : p1;
        if (where == nullptr) {
            break;
        }
        // The two ranges number their slots from different bases: ApSel 8 starts at 86 + 28 = 114
        // in the lower memory, ApSel 9 at 223 and ApSel 15 at 247 in page 01h.
        const unsigned at = apsel <= 8 ? 86 + 4 * (apsel - 1) : 223 + 4 * (apsel - 9);
        const std::uint8_t host = (*where)[at];
        // Checked before the other three bytes are used, since they mean nothing after the end
        // mark. An end mark in the lower memory also keeps the loop from going on to page 01h.
        if (host == 0xFF) {
            break;
        }
        const std::uint8_t mediaId = (*where)[at + 1];
        // One byte holds both counts, the host lanes in the high half and the media lanes in the
        // low half: 0x84 is eight host lanes on four media lanes.
        const unsigned hostLanes = (*where)[at + 2] >> 4;
        const unsigned mediaLanes = (*where)[at + 2] & 0x0F;
        auto [hostStarts, hostText] = starts((*where)[at + 3]);
        const CodeMeaning hostName = lookup(Tables::hostInterface, host);
        const CodeMeaning mediaName = lookup(*media, mediaId);
        // The names are printed by length, so the format does not rely on a terminating null after
        // them. The text is built here and extended further down once the media lane starts are
        // known.
        std::string text =
            format("%.*s on %u host lanes (starts: %s) / %.*s on %u media lanes",
                   static_cast<int>(hostName.name.size()), hostName.name.data(), hostLanes,
                   hostText.c_str(), static_cast<int>(mediaName.name.size()), mediaName.name.data(),
                   mediaLanes);
        JsonValue j = JsonValue::object();
        j.set("apsel", JsonValue::integer(apsel));
        j.set("host_interface", codeJson(Tables::hostInterface, host));
        j.set("media_interface", codeJson(*media, mediaId));
        j.set("host_lanes", JsonValue::integer(hostLanes));
        j.set("media_lanes", JsonValue::integer(mediaLanes));
        j.set("host_lane_starts", std::move(hostStarts));
        // Page 01h 176-190: where each application's media lanes may start.
        if (p1 != nullptr) {
            auto [mediaStarts, mediaText] = starts((*p1)[176 + apsel - 1]);
            text += " (starts: " + mediaText + ")";
            j.set("media_lane_starts", std::move(mediaStarts));
        } else {
            j.set("media_lane_starts", JsonValue());
        }
        r.line(format("Application %u", apsel), text);
        list.push(std::move(j));
    }
    r.json.set("applications", std::move(list));
}

// On page 11h each kind of flag has a byte of its own with one bit per lane, in the order high
// alarm, low alarm, high warning, low warning. For first 143 and lane 2 (counted from zero) this
// reads bit 2 of bytes 143 to 146.
FlagBits laneFlags(const Bytes& p11, unsigned first, unsigned lane) {
    return {p11.bit(first, lane), p11.bit(first + 1, lane), p11.bit(first + 2, lane),
            p11.bit(first + 3, lane)};
}

// Lower byte 9: the temperature flags in bits 0-3, the supply's in bits 4-7 (high alarm, low
// alarm, high warning, low warning upwards).
FlagBits moduleFlags(const Bytes& lo, unsigned shift) {
    return {lo.bit(9, shift), lo.bit(9, shift + 1), lo.bit(9, shift + 2), lo.bit(9, shift + 3)};
}

// What page 01h says the module monitors.
struct Support {
    bool temperature, voltage, bias, txPower, rxPower;
    // Factor for the bias readings and their thresholds alike: 1, 2 or 4. It stays 1 when the
    // multiplier is reserved, where bias is false and the factor is not applied.
    double biasScale;
    bool txFault, txLos, txLol, txEq, rxLos, rxLol;
};

Support supportOf(const Bytes& p1) {
    // Byte 160 bits 4-3: the bias monitor counts 2 uA times 1, 2 or 4; the fourth value is
    // reserved, which leaves the bias without a unit.
    const unsigned multiplier = (p1[160] >> 3) & 3;
    // The values fill Support by position, so their order must follow the order of its members.
    // Swapping two of the bools would still compile and would attach a monitor or flag to the
    // wrong support bit.
    return {p1.bit(159, 0),
            p1.bit(159, 1),
            p1.bit(160, 0) && multiplier < 3,
            p1.bit(160, 1),
            p1.bit(160, 2),
            multiplier < 3 ? static_cast<double>(1u << multiplier) : 1.0,
            p1.bit(157, 0),
            p1.bit(157, 1),
            p1.bit(157, 2),
            p1.bit(157, 3),
            p1.bit(158, 1),
            p1.bit(158, 2)};
}

// Gathers the values before any text is written. A monitor the module does not advertise stays
// unset, so later code can tell it from a reading of zero. Module-level readings come from the
// lower memory, lane readings from page 11h and limits from page 02h; p2 and p11 may each be null.
Diagnostics diagnosticsOf(const Bytes& lo, const Bytes& p1, const Bytes* p2, const Bytes* p11,
                          const Support& has, unsigned laneCount) {
    Diagnostics d;
    d.rxPowerAverage = p1.bit(151, 4);
    // Flags are set on every monitor built here, which is why monitorLines may dereference them
    // without a check. Thresholds stay unset when page 02h is missing.
    const auto monitor = [&](Quantity q, double value, FlagBits flags, unsigned limits,
                             double scale) {
        Monitor m;
        m.quantity = q;
        m.value = value;
        m.flags = flags;
        if (p2 != nullptr) {
            m.thresholds = levelsAt(*p2, limits, q, scale);
        }
        return m;
    };
    if (has.temperature) {
        d.temperature = monitor(Quantity::Temperature, monitorValue(lo, 14, Quantity::Temperature),
                                moduleFlags(lo, 0), 128, 1);
    }
    if (has.voltage) {
        d.voltage = monitor(Quantity::Voltage, monitorValue(lo, 16, Quantity::Voltage),
                            moduleFlags(lo, 4), 136, 1);
    }
    // Without page 11h the lane list stays empty while temperature and voltage are kept.
    // signalLines then prints nothing and the lane loops in monitorLines do not run.
    if (p11 == nullptr) {
        return d;
    }
    const Bytes& s = *p11;
    for (unsigned lane = 0; lane < laneCount; ++lane) {
        LaneDiagnostics l;
        l.number = lane + 1;
        if (has.bias) {
            // The reading and its limits take the same factor; scaling one alone would compare
            // values in different units. With multiplier code 1 both are doubled.
            l.bias = monitor(Quantity::Bias,
                             monitorValue(s, 170 + 2 * lane, Quantity::Bias) * has.biasScale,
                             laneFlags(s, 143, lane), 184, has.biasScale);
        }
        if (has.txPower) {
            l.txPower = monitor(Quantity::Power, monitorValue(s, 154 + 2 * lane, Quantity::Power),
                                laneFlags(s, 139, lane), 176, 1);
        }
        if (has.rxPower) {
            l.rxPower = monitor(Quantity::Power, monitorValue(s, 186 + 2 * lane, Quantity::Power),
                                laneFlags(s, 149, lane), 192, 1);
        }
        // An unsupported flag becomes nullopt instead of false, so "not reported" stays distinct
        // from "reported and clear".
        const auto flag = [&](bool supported, unsigned byte) {
            return supported ? std::optional<bool>(s.bit(byte, lane)) : std::nullopt;
        };
        l.txFault = flag(has.txFault, 135);
        l.txLos = flag(has.txLos, 136);
        l.txLol = flag(has.txLol, 137);
        l.txAdaptiveEqFault = flag(has.txEq, 138);
        l.rxLos = flag(has.rxLos, 147);
        l.rxLol = flag(has.rxLol, 148);
        // Two lanes share a byte, the even index in the low half. Lane index 5, shown as channel
        // 6, is the high half of byte 130. This value is set for every lane, so monitorLines can
        // read it unchecked.
        l.dataPathState = static_cast<std::uint8_t>(s[128 + lane / 2] >> (4 * (lane % 2)) & 0x0F);
        d.lanes.push_back(l);
    }
    return d;
}

void signalLines(const Diagnostics& d, Report& r) {
    if (d.lanes.empty()) {
        return;
    }
    static constexpr struct {
        std::optional<bool> LaneDiagnostics::*member;
        const char* label;
    } kSignals[] = {{&LaneDiagnostics::txFault, "Tx fault"},
                    {&LaneDiagnostics::txLos, "Tx loss of signal"},
                    {&LaneDiagnostics::txLol, "Tx loss of lock"},
                    {&LaneDiagnostics::txAdaptiveEqFault, "Tx adaptive eq fault"},
                    {&LaneDiagnostics::rxLos, "Rx loss of signal"},
                    {&LaneDiagnostics::rxLol, "Rx loss of lock"}};
    for (const auto& sig : kSignals) {
        // The first lane can speak for all of them: support is a property of the module, so
        // diagnosticsOf sets a given signal either in every lane or in none.
        if (d.lanes.front().*sig.member) {
            r.line(sig.label, laneSignalText(d.lanes, sig.member));
        }
    }
}

// Prints readings, then flags, then thresholds. The lanes are walked once per quantity so that the
// lines of one quantity stay together across channels. Expects d and has to come from the same
// page 01h, as describeCmis arranges.
void monitorLines(const Diagnostics& d, const Bytes* p2, const Support& has, Report& r) {
    if (d.temperature) {
        r.line("Module temperature", monitorText(*d.temperature));
    }
    if (d.voltage) {
        r.line("Module voltage", monitorText(*d.voltage));
    }
    for (const LaneDiagnostics& l : d.lanes) {
        if (l.bias) {
            r.line(format("Laser tx bias current (Channel %u)", l.number), monitorText(*l.bias));
        }
    }
    for (const LaneDiagnostics& l : d.lanes) {
        if (l.txPower) {
            r.line(format("Transmit avg optical power (Channel %u)", l.number),
                   monitorText(*l.txPower));
        }
    }
    for (const LaneDiagnostics& l : d.lanes) {
        if (l.rxPower) {
            // The same reading is labelled as average power or as OMA according to the bit
            // diagnosticsOf took from page 01h; the number itself is not converted.
            r.line(format(d.rxPowerAverage ? "Rcvr signal avg optical power (Channel %u)"
                                           : "Receiver signal OMA (Channel %u)",
                          l.number),
                   monitorText(*l.rxPower));
        }
    }
    for (const LaneDiagnostics& l : d.lanes) {
        const CodeMeaning state = lookup(Tables::cmisDataPathState, *l.dataPathState);
        r.line(format("Data path state (Channel %u)", l.number),
               format("0x%x (%.*s)", *l.dataPathState, static_cast<int>(state.name.size()),
                      state.name.data()));
    }
    if (d.temperature) {
        flagLines(r, "Module temperature", *d.temperature->flags, "");
    }
    if (d.voltage) {
        flagLines(r, "Module voltage", *d.voltage->flags, "");
    }
    for (const LaneDiagnostics& l : d.lanes) {
        const std::string suffix = format(" (Chan %u)", l.number);
        if (l.bias) {
            flagLines(r, "Laser bias current", *l.bias->flags, suffix);
        }
        if (l.txPower) {
            flagLines(r, "Laser tx power", *l.txPower->flags, suffix);
        }
        if (l.rxPower) {
            flagLines(r, "Laser rx power", *l.rxPower->flags, suffix);
        }
    }
    if (p2 == nullptr) {
        return;
    }
    // The lane thresholds hold for every lane.
    if (has.bias) {
        thresholdLines(r, "Laser bias current", Quantity::Bias,
                       levelsAt(*p2, 184, Quantity::Bias, has.biasScale));
    }
    if (has.txPower) {
        thresholdLines(r, "Laser output power", Quantity::Power,
                       levelsAt(*p2, 176, Quantity::Power));
    }
    if (has.temperature) {
        thresholdLines(r, "Module temperature", Quantity::Temperature,
                       levelsAt(*p2, 128, Quantity::Temperature));
    }
    if (has.voltage) {
        thresholdLines(r, "Module voltage", Quantity::Voltage,
                       levelsAt(*p2, 136, Quantity::Voltage));
    }
    if (has.rxPower) {
        thresholdLines(r, "Laser rx power", Quantity::Power, levelsAt(*p2, 192, Quantity::Power));
    }
}

// Text and JSON treat special values differently. FF.FF prints "Invalid" and 0.0 prints no line,
// but the JSON keeps both as plain numbers, "255.255" and "0.0". Without page 01h the inactive
// version and the hardware revision are null.
void describeFirmware(const Bytes& lo, const Bytes* p1, Report& r) {
    const auto shown = [&](const char* label, std::uint8_t major, std::uint8_t minor) {
        if (major == 0xFF && minor == 0xFF) {
            r.line(label, "Invalid");
        } else if (major != 0 || minor != 0) {
            r.line(label, version(major, minor));
        }
    };
    JsonValue j = JsonValue::object();
    shown("Active firmware version", lo[39], lo[40]);
    j.set("active", JsonValue::string(version(lo[39], lo[40])));
    if (p1 != nullptr) {
        shown("Inactive firmware version", (*p1)[128], (*p1)[129]);
        j.set("inactive", JsonValue::string(version((*p1)[128], (*p1)[129])));
        r.line("Hardware revision", version((*p1)[130], (*p1)[131]));
        r.json.set("hardware_revision", JsonValue::string(version((*p1)[130], (*p1)[131])));
    } else {
        j.set("inactive", JsonValue());
        r.json.set("hardware_revision", JsonValue());
    }
    r.json.set("firmware", std::move(j));
}

void describeCdb(const Bytes& p1, Report& r) {
    const std::uint8_t support = p1[163];
    // Bits 7-6 give the count. At zero the remaining fields are left out of both outputs, and the
    // JSON object holds "instances" alone.
    const unsigned instances = support >> 6;
    JsonValue j = JsonValue::object();
    r.line("CDB instances", format("%u", instances));
    j.set("instances", JsonValue::integer(instances));
    if (instances != 0) {
        // Indexed by the low four bits of byte 163, which can reach 15 while the table ends at 7;
        // the test on code below guards the lookup. Code 5 means 8 pages.
        static constexpr unsigned kEplPages[] = {0, 1, 2, 3, 4, 8, 12, 16};
        const unsigned code = support & 0x0F;
        // The byte counts units of 8 bytes beyond the first: 3 gives 32 and 255 gives 2048. The
        // LPL length is the same figure capped at 128, so those two bytes give 32 and 128.
        const unsigned eplLength = (p1[164] + 1u) * 8u;
        const unsigned lplLength = std::min(eplLength, 128u);
        const bool background = (support & 0x20) != 0;
        const bool single = p1.bit(165, 7);
        r.line("CDB background mode", background ? "Supported" : "Not supported");
        if (code < 8) {
            r.line("CDB EPL pages", format("%u", kEplPages[code]));
            j.set("epl_pages", JsonValue::integer(kEplPages[code]));
        } else {
            r.line("CDB EPL pages", format("0x%x (reserved)", code));
            j.set("epl_pages", JsonValue());
        }
        r.line("CDB Maximum EPL RW length", format("%u", eplLength));
        r.line("CDB Maximum LPL RW length", format("%u", lplLength));
        r.line("CDB trigger method", single ? "Single write" : "Multiple writes");
        j.set("background_mode", JsonValue::boolean(background));
        j.set("max_epl_rw_length", JsonValue::integer(eplLength));
        j.set("max_lpl_rw_length", JsonValue::integer(lplLength));
        j.set("trigger", JsonValue::string(single ? "single_write" : "multiple_writes"));
    }
    r.json.set("cdb", std::move(j));
}

} // namespace

// Entry point for one module image. The lower memory is required, and without it nothing is
// written. Each upper page is optional and costs only the parts that depend on it. The calls also
// fix the order of the text lines, so moving one changes the report.
void describeCmis(const ModuleImage& image, Report& r) {
    const Half* lower = image.lower(kModuleAddress);
    if (lower == nullptr) {
        return;
    }
    const Bytes lo(*lower, 0);
    const bool flat = lo.bit(2, 7);
    r.json.set("flat_memory", JsonValue::boolean(flat));
    r.line("Identifier", codeText(Tables::identifier, lo[0]));
    r.json.set("identifier", codeJson(Tables::identifier, lo[0]));
    const Half* page0 = image.upper(kModuleAddress, 0x00);
    // A flat module has no pages beyond 00h, so the others are not even looked up. All that rests
    // on them then takes the same path as a page that could not be found.
    const Half* page1 = flat ? nullptr : image.upper(kModuleAddress, 0x01);
    const Half* page2 = flat ? nullptr : image.upper(kModuleAddress, 0x02);
    const Half* page11 = flat ? nullptr : image.upper(kModuleAddress, 0x11, 0);
    const std::optional<Bytes> p1 = page1 ? std::optional<Bytes>(Bytes(*page1, 128)) : std::nullopt;

    if (page0 != nullptr) {
        const Bytes p0(*page0, 128);
        // Bits 7-5 count from zero while classes count from one, so 0 is class 1 and 7 is class 8.
        // The next byte counts quarter watts: 48 gives 12 W.
        const unsigned powerClass = (p0[200] >> 5) + 1u;
        r.line("Power class", format("%u", powerClass));
        r.json.set("power_class", JsonValue::integer(powerClass));
        r.line("Max power", format("%.4fW", p0[201] * 0.25));
        r.json.set("max_power_w", JsonValue::number(p0[201] * 0.25, 2));
        r.line("Connector", codeText(Tables::connector, p0[203]));
        r.json.set("connector", codeJson(Tables::connector, p0[203]));
        describeCableLength(p0, r);
        if (p1) {
            JsonValue cdr = JsonValue::object();
            r.line("Tx CDR bypass control", yesNo(p1->bit(161, 1)));
            r.line("Rx CDR bypass control", yesNo(p1->bit(162, 1)));
            r.line("Tx CDR", yesNo(p1->bit(161, 0)));
            r.line("Rx CDR", yesNo(p1->bit(162, 0)));
            cdr.set("tx_bypass_control", JsonValue::boolean(p1->bit(161, 1)));
            cdr.set("rx_bypass_control", JsonValue::boolean(p1->bit(162, 1)));
            cdr.set("tx", JsonValue::boolean(p1->bit(161, 0)));
            cdr.set("rx", JsonValue::boolean(p1->bit(162, 0)));
            r.json.set("cdr", std::move(cdr));
        }
        describeMedia(p0, p1 ? &*p1 : nullptr, r);
        JsonValue vendor = JsonValue::object();
        r.line("Vendor name", p0.ascii(129, 16));
        vendor.set("name", JsonValue::string(p0.ascii(129, 16)));
        r.line("Vendor OUI", p0.oui(145));
        vendor.set("oui", JsonValue::string(p0.oui(145)));
        r.line("Vendor PN", p0.ascii(148, 16));
        vendor.set("part_number", JsonValue::string(p0.ascii(148, 16)));
        r.line("Vendor rev", p0.ascii(164, 2));
        vendor.set("revision", JsonValue::string(p0.ascii(164, 2)));
        r.line("Vendor SN", p0.ascii(166, 16));
        vendor.set("serial_number", JsonValue::string(p0.ascii(166, 16)));
        r.line("Date code", p0.ascii(182, 8));
        vendor.set("date_code", JsonValue::string(p0.ascii(182, 8)));
        const std::string clei = p0.ascii(190, 10);
        // A first byte of zero counts as no CLEI code whatever follows it, and so does a field
        // that reads as empty text. The JSON then has null and the line is left out.
        if (p0[190] != 0 && !clei.empty()) {
            r.line("CLEI code", clei);
            vendor.set("clei", JsonValue::string(clei));
        } else {
            vendor.set("clei", JsonValue());
        }
        r.json.set("vendor", std::move(vendor));
    }

    // One format for every revision: the byte, and its words.
    JsonValue revision = JsonValue::object();
    revision.set("code", JsonValue::integer(lo[1]));
    // The major revision is in the high half of the byte and the minor in the low half: 0x52 gives
    // "cmis_5_2" and "CMIS Rev. 5.2".
    revision.set("key", JsonValue::string(format("cmis_%u_%u", lo[1] >> 4, lo[1] & 0x0F)));
    revision.set("name", JsonValue::string(format("CMIS Rev. %u.%u", lo[1] >> 4, lo[1] & 0x0F)));
    r.line("Revision compliance",
           format("0x%02x (CMIS Rev. %u.%u)", lo[1], lo[1] >> 4, lo[1] & 0x0F));
    r.json.set("revision_compliance", std::move(revision));
    describeApplications(lo, p1 ? &*p1 : nullptr, r);

    // Diagnostics need page 01h, which says what the module monitors.
    std::optional<Support> has;
    // Declared out here because the monitor lines are printed further down, after the module
    // state. has and d are filled in the same branch, so testing d is enough before dereferencing
    // has.
    std::optional<Diagnostics> d;
    std::optional<Bytes> p2;
    if (p1) {
        if (page2 != nullptr) {
            p2.emplace(*page2, 128);
        }
        std::optional<Bytes> p11;
        if (page11 != nullptr) {
            p11.emplace(*page11, 128);
        }
        has = supportOf(*p1);
        d = diagnosticsOf(lo, *p1, p2 ? &*p2 : nullptr, p11 ? &*p11 : nullptr, *has,
                          lanesOf(lo[0]));
        signalLines(*d, r);
    }

    // Lower byte 3: the module state in bits 3-1; bit 0 set while no interrupt is pending.
    const std::uint8_t state = (lo[3] >> 1) & 0x07;
    r.line("Module state",
           format("0x%x (%s)", state,
                  std::string(lookup(Tables::cmisModuleState, state).name).c_str()));
    r.json.set("module_state", codeJson(Tables::cmisModuleState, state));
    // State 5 is the fault state, the one in which byte 41 is reported as a cause. In the others
    // the key is still written, as null.
    if (state == 0x5) {
        r.line("Module Fault Cause", codeText(Tables::cmisModuleFaultCause, lo[41]));
        r.json.set("module_fault_cause", codeJson(Tables::cmisModuleFaultCause, lo[41]));
    } else {
        r.json.set("module_fault_cause", JsonValue());
    }
    r.line("Interrupt", onOff(!lo.bit(3, 0)));
    r.json.set("interrupt_asserted", JsonValue::boolean(!lo.bit(3, 0)));
    r.line("Module state changed", onOff(lo.bit(8, 0)));
    r.json.set("module_state_changed", JsonValue::boolean(lo.bit(8, 0)));
    r.line("LowPwrAllowRequestHW", onOff(lo.bit(26, 6)));
    r.line("LowPwrRequestSW", onOff(lo.bit(26, 4)));
    JsonValue lowPower = JsonValue::object();
    lowPower.set("allow_request_hw", JsonValue::boolean(lo.bit(26, 6)));
    lowPower.set("request_sw", JsonValue::boolean(lo.bit(26, 4)));
    r.json.set("low_power", std::move(lowPower));

    if (d) {
        monitorLines(*d, p2 ? &*p2 : nullptr, *has, r);
        r.json.set("diagnostics", diagnosticsJson(*d));
    } else {
        r.json.set("diagnostics", JsonValue());
    }
    describeFirmware(lo, p1 ? &*p1 : nullptr, r);
    if (p1) {
        // Byte 142 bits 1-0: banks 0, 0-1 or 0-3.
        static constexpr unsigned kBanks[] = {1, 2, 4, 0};
        const unsigned banks = kBanks[(*p1)[142] & 0x03];
        r.json.set("banks", banks == 0 ? JsonValue() : JsonValue::integer(banks));
        describeCdb(*p1, r);
    }
}

// Shows one signal across the lanes, in lane order, as a bracketed list of yesNo words. If no lane
// has it set, or there are no lanes, the result is "None". A lane without a value counts as not
// set, so callers that need that difference must test for it first, as signalLines does.
std::string laneSignalText(const std::vector<LaneDiagnostics>& lanes,
                           std::optional<bool> LaneDiagnostics::*member) {
    bool any = false;
    std::string out = "[";
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const bool on = (lanes[i].*member).value_or(false);
        any = any || on;
        out += i == 0 ? " " : ", ";
        out += yesNo(on);
    }
    return any ? out + " ]" : "None";
}

} // namespace Korvel::ModuleInfo
