/*
 * Builds one module description in two forms at once, aligned text lines and a JSON tree, both
 * collected in a Report that the caller owns. Bytes translates memory-map offsets into positions
 * in one half of module memory. The table helpers then turn codes and bits read through it into
 * names. Readings go through monitorValue into Monitor objects, which the text functions print
 * singly and diagnosticsJson writes as a whole. Both forms start from the same converted double,
 * so a missing or non-finite value has to be handled separately in each.
 */
#include "module_info/report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace Korvel::ModuleInfo {

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    // The first vsnprintf call, which only measures, uses up args. The second needs its own copy
    // taken beforehand, since reusing args would be undefined behaviour.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string out;
    // A negative n is a formatting error and 0 is an empty result; both return an empty string.
    if (n > 0) {
        // vsnprintf also writes a terminating NUL, so the buffer is one byte longer than the text
        // and is trimmed afterwards. "Yes" gives n = 3, a buffer of 4 and a final size of 3.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), pattern, again);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return out;
}

void Report::line(std::string_view label, std::string_view value) {
    text += '\t';
    text += label;
    // The sizes are unsigned, so without this test a 42-character label would wrap the subtraction
    // into a huge pad count. Longer labels are kept whole and just push the colon right;
    // "Connector" (9 characters) gets 32 spaces.
    if (label.size() < 41) {
        text.append(41 - label.size(), ' ');
    }
    text += " : ";
    text += value;
    text += '\n';
}

std::uint8_t Bytes::operator[](unsigned offset) const {
    // The subtraction wraps when offset lies below the base, hence the separate comparison on the
    // next line. With base 128, offset 130 reads index 2, while offset 5 reads as 0.
    const unsigned index = offset - base_;
    return offset >= base_ && index < kHalfSize ? half_[index] : 0;
}

std::uint16_t Bytes::u16(unsigned offset) const {
    // Both bytes go through operator[], so a word that straddles the end of the half gets 0 for
    // its missing low byte. Bytes 0x19 0x80 give 0x1980, or 6528.
    return static_cast<std::uint16_t>((*this)[offset] << 8 | (*this)[offset + 1]);
}

std::int16_t Bytes::s16(unsigned offset) const {
    // Reinterprets the word as two's complement: 0xFF00 becomes -256.
    return static_cast<std::int16_t>(u16(offset));
}

std::string Bytes::ascii(unsigned offset, unsigned length) const {
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        const std::uint8_t c = (*this)[offset + i];
        // NULs become spaces first so that the trim below removes NUL and space padding alike. A
        // NUL inside the text stays as a space, and leading spaces are kept.
        out += c == 0 ? ' ' : (c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '_');
    }
    const auto end = out.find_last_not_of(' ');
    // A field with nothing but padding has no last character to find and becomes an empty string.
    return end == std::string::npos ? std::string() : out.substr(0, end + 1);
}

std::string Bytes::oui(unsigned offset) const {
    return format("%02x:%02x:%02x", (*this)[offset], (*this)[offset + 1], (*this)[offset + 2]);
}

JsonValue codeJson(const CodeTable& table, unsigned code) {
    // The result is an ordinary object, so a caller may add keys to it, as describeTechnology
    // does.
    const CodeMeaning m = lookup(table, code);
    JsonValue j = JsonValue::object();
    j.set("code", JsonValue::integer(code));
    j.set("key", JsonValue::string(m.key));
    j.set("name", JsonValue::string(m.name));
    return j;
}

std::string codeText(const CodeTable& table, unsigned code) {
    // The name is a string_view with no promise of a terminating NUL, so its length is passed as
    // the precision of %.*s, which must be an int.
    return format("0x%02x (%.*s)", code, static_cast<int>(lookup(table, code).name.size()),
                  lookup(table, code).name.data());
}

JsonValue bitsJson(std::span<const BitName> bits, const Half& half, unsigned base) {
    const Bytes b(half, base);
    JsonValue list = JsonValue::array();
    for (const BitName& n : bits) {
        // The table holds memory-map offsets, so base has to match the half. Offset 3 read with
        // base 128 is outside it, counts as 0 and silently drops the entry.
        if (b.bit(n.byte, n.bit)) {
            JsonValue j = JsonValue::object();
            j.set("key", JsonValue::string(n.key));
            j.set("name", JsonValue::string(n.name));
            list.push(std::move(j));
        }
    }
    return list;
}

void bitsText(Report& report, std::string_view label, std::span<const BitName> bits,
              const Half& half, unsigned base) {
    const Bytes b(half, base);
    for (const BitName& n : bits) {
        if (b.bit(n.byte, n.bit)) {
            // Each set bit gets its own line under the same label; with no bit set nothing is
            // written.
            report.line(label, n.name);
        }
    }
}

std::string hexBytes(const Half& half, unsigned base, unsigned first, unsigned count) {
    const Bytes b(half, base);
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        out += format(i == 0 ? "0x%02x" : " 0x%02x", b[first + i]);
    }
    return out;
}

std::string yesNo(bool value) {
    return value ? "Yes" : "No";
}

std::string onOff(bool value) {
    return value ? "On" : "Off";
}

void attenuationLines(Report& r, const Bytes& bytes, std::span<const AttenuationByte> table) {
    JsonValue attenuation = JsonValue::object();
    for (const AttenuationByte& a : table) {
        r.line(a.label, format("%udb", bytes[a.offset]));
        attenuation.set(a.key, JsonValue::integer(bytes[a.offset]));
    }
    r.json.set("attenuation", std::move(attenuation));
}

// ---------------------------------------------------------------------------------------------

std::string_view thresholdState(const Monitor& m) {
    if (!m.thresholds) {
        return {};
    }
    const Levels& t = *m.thresholds;
    // Alarms are tested before warnings because a value past the alarm level is normally past the
    // warning level too. With a high alarm of 75 and a high warning of 70, 80 gives high_alarm and
    // 72 gives high_warning. The comparisons are strict, so exactly 70 is still ok.
    if (m.value > t.highAlarm) {
        return "high_alarm";
    }
    if (m.value < t.lowAlarm) {
        return "low_alarm";
    }
    if (m.value > t.highWarning) {
        return "high_warning";
    }
    if (m.value < t.lowWarning) {
        return "low_warning";
    }
    return "ok";
}

namespace {

struct Unit {
    const char* name;
    int decimals; // what one step of the 16-bit word resolves
};

// The decimals are just enough to keep neighbouring raw steps apart in JSON: 1/256 degree is about
// 0.0039 and needs three, 0.1 uW is 0.0001 mW and needs four.
Unit unitOf(Quantity q) {
    switch (q) {
    case Quantity::Temperature:
        return {"degC", 3}; // 1/256 degree
    case Quantity::Voltage:
        return {"V", 4}; // 100 uV
    case Quantity::Bias:
        return {"mA", 3}; // 2 uA
    case Quantity::Power:
        return {"mW", 4}; // 0.1 uW
    }
    return {"", 4};
}

std::optional<double> dbm(double milliwatts) {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // power, for which no logarithm exists.
    if (!(milliwatts > 0) || !std::isfinite(milliwatts)) {
        return std::nullopt;
    }
    // 1 mW is 0 dBm and 0.5 mW is about -3.01 dBm.
    return 10 * std::log10(milliwatts);
}

// Four bools in a row can be swapped without a compile error; the order is that of FlagBits:
// alarms before warnings, high before low.
JsonValue fourJson(bool a, bool b, bool c, bool d) {
    JsonValue j = JsonValue::object();
    j.set("high_alarm", JsonValue::boolean(a));
    j.set("low_alarm", JsonValue::boolean(b));
    j.set("high_warning", JsonValue::boolean(c));
    j.set("low_warning", JsonValue::boolean(d));
    return j;
}

JsonValue monitorJson(const std::optional<Monitor>& m) {
    if (!m) {
        return {};
    }
    const Unit unit = unitOf(m->quantity);
    JsonValue j = JsonValue::object();
    j.set("value", JsonValue::number(m->value, unit.decimals));
    j.set("unit", JsonValue::string(unit.name));
    if (m->quantity == Quantity::Power) {
        const auto d = dbm(m->value);
        // Power that has no dBm value keeps the key with a default JsonValue, where powerText
        // prints "-inf dBm" for zero.
        j.set("dbm", d ? JsonValue::number(*d, 2) : JsonValue());
    }
    j.set("flags", m->flags ? fourJson(m->flags->highAlarm, m->flags->lowAlarm,
                                       m->flags->highWarning, m->flags->lowWarning)
                            : JsonValue());
    if (m->thresholds) {
        const Levels& t = *m->thresholds;
        JsonValue limits = JsonValue::object();
        limits.set("high_alarm", JsonValue::number(t.highAlarm, unit.decimals));
        limits.set("low_alarm", JsonValue::number(t.lowAlarm, unit.decimals));
        limits.set("high_warning", JsonValue::number(t.highWarning, unit.decimals));
        limits.set("low_warning", JsonValue::number(t.lowWarning, unit.decimals));
        j.set("thresholds", std::move(limits));
    } else {
        j.set("thresholds", JsonValue());
    }
    const std::string_view state = thresholdState(*m);
    // An empty state means there were no thresholds to compare with, which differs from "ok".
    j.set("state", state.empty() ? JsonValue() : JsonValue::string(state));
    return j;
}

// Keeps a signal that was not reported distinct from one reported as false.
JsonValue optionalBool(const std::optional<bool>& v) {
    return v ? JsonValue::boolean(*v) : JsonValue();
}

} // namespace

JsonValue diagnosticsJson(const Diagnostics& d) {
    JsonValue j = JsonValue::object();
    j.set("rx_power_kind", JsonValue::string(d.rxPowerAverage ? "average" : "oma"));
    if (d.calibration) {
        j.set("calibration", JsonValue::string(*d.calibration));
    }
    j.set("temperature", monitorJson(d.temperature));
    j.set("voltage", monitorJson(d.voltage));
    JsonValue lanes = JsonValue::array();
    for (const LaneDiagnostics& l : d.lanes) {
        JsonValue lane = JsonValue::object();
        lane.set("lane", JsonValue::integer(l.number));
        lane.set("bias", monitorJson(l.bias));
        lane.set("tx_power", monitorJson(l.txPower));
        lane.set("rx_power", monitorJson(l.rxPower));
        lane.set("tx_fault", optionalBool(l.txFault));
        lane.set("tx_los", optionalBool(l.txLos));
        lane.set("tx_lol", optionalBool(l.txLol));
        lane.set("tx_adaptive_eq_fault", optionalBool(l.txAdaptiveEqFault));
        lane.set("rx_los", optionalBool(l.rxLos));
        lane.set("rx_lol", optionalBool(l.rxLol));
        // This key is left out entirely when unset, as calibration is above, whereas the other
        // lane keys are written even without a value.
        if (l.dataPathState) {
            lane.set("data_path_state", codeJson(Tables::cmisDataPathState, *l.dataPathState));
        }
        lanes.push(std::move(lane));
    }
    j.set("lanes", std::move(lanes));
    return j;
}

std::string temperatureText(double celsius) {
    if (!std::isfinite(celsius)) {
        return "invalid";
    }
    return format("%.2f degrees C / %.2f degrees F", celsius, celsius * 1.8 + 32);
}

std::string voltageText(double volts) {
    return std::isfinite(volts) ? format("%.4f V", volts) : "invalid";
}

std::string biasText(double milliamps) {
    return std::isfinite(milliamps) ? format("%.3f mA", milliamps) : "invalid";
}

std::string powerText(double milliwatts) {
    // Externally calibrated Rx power is computed from floats taken straight from module memory, so
    // NaN or infinity can arrive here.
    if (!std::isfinite(milliwatts)) {
        return "invalid";
    }
    // Non-finite input has already returned, so an empty result here means zero or negative power.
    const auto d = dbm(milliwatts);
    return d ? format("%.4f mW / %.2f dBm", milliwatts, *d)
             : format("%.4f mW / -inf dBm", milliwatts);
}

// Live values and thresholds share this dispatch, so a reading and its limits print in the same
// format.
std::string levelText(Quantity quantity, double value) {
    switch (quantity) {
    case Quantity::Temperature:
        return temperatureText(value);
    case Quantity::Voltage:
        return voltageText(value);
    case Quantity::Bias:
        return biasText(value);
    case Quantity::Power:
        return powerText(value);
    }
    return {};
}

std::string monitorText(const Monitor& m) {
    return levelText(m.quantity, m.value);
}

void flagLines(Report& report, std::string_view what, const FlagBits& f, std::string_view suffix) {
    // The parts become for example "Laser bias current high alarm (Chan 2)". The temporary string
    // lives until line has copied its characters.
    const auto label = [&](const char* which) {
        return std::string(what) + ' ' + which + std::string(suffix);
    };
    report.line(label("high alarm"), onOff(f.highAlarm));
    report.line(label("low alarm"), onOff(f.lowAlarm));
    report.line(label("high warning"), onOff(f.highWarning));
    report.line(label("low warning"), onOff(f.lowWarning));
}

void thresholdLines(Report& report, std::string_view what, Quantity quantity, const Levels& t) {
    const auto label = [&](const char* which) {
        return std::string(what) + ' ' + which + " threshold";
    };
    report.line(label("high alarm"), levelText(quantity, t.highAlarm));
    report.line(label("low alarm"), levelText(quantity, t.lowAlarm));
    report.line(label("high warning"), levelText(quantity, t.highWarning));
    report.line(label("low warning"), levelText(quantity, t.lowWarning));
}

double monitorValue(const Bytes& b, unsigned offset, Quantity quantity) {
    switch (quantity) {
    case Quantity::Temperature:
        // Temperature is the one signed word: 0xE700 is -6400 counts, or -25.0 degrees. Read
        // unsigned, it would come out 256 degrees too high.
        return b.s16(offset) / 256.0;
    case Quantity::Voltage:
        return b.u16(offset) * 1e-4;
    case Quantity::Bias:
        // Counts of 2 uA expressed in mA: 3250 becomes 6.5.
        return b.u16(offset) * 2e-3;
    case Quantity::Power:
        return b.u16(offset) * 1e-4;
    }
    return 0;
}

Levels levelsAt(const Bytes& b, unsigned offset, Quantity quantity, double scale) {
    // The values fill Levels by position, so the order of reads must follow its members. Offset
    // 176 reads the words at 176, 178, 180 and 182.
    return {monitorValue(b, offset, quantity) * scale,
            monitorValue(b, offset + 2, quantity) * scale,
            monitorValue(b, offset + 4, quantity) * scale,
            monitorValue(b, offset + 6, quantity) * scale};
}

} // namespace Korvel::ModuleInfo
