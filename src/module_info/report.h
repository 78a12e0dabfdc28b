// One module description as it is written: the text lines `ethtool -m` users read ("Field :
// value", one a line) and the JSON tree for scripts beside them, filled by the same decoding
// code so that the two never disagree.
#pragma once

#include "module_info/code_tables.h"
#include "module_info/json_value.h"
#include "module_info/module_image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel::ModuleInfo {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

struct Report {
    std::string text;
    JsonValue json = JsonValue::object();

    // A tab, the label padded to 41 columns, " : ", the value.
    void line(std::string_view label, std::string_view value);
};

// The bytes of one half with the memory map's offsets: base 0 for a lower half, 128 for an
// upper one. An offset outside the half reads as 0 (the decoders use fixed offsets).
class Bytes {
public:
    Bytes(const Half& half, unsigned base) : half_(half), base_(base) {}
    std::uint8_t operator[](unsigned offset) const;
    bool bit(unsigned offset, unsigned bit) const {
        return (static_cast<unsigned>((*this)[offset]) >> bit & 1u) != 0;
    }
    std::uint16_t u16(unsigned offset) const; // big-endian
    std::int16_t s16(unsigned offset) const;
    // Space-padded ASCII: trailing spaces (and NULs) dropped, other unprintable bytes as '_'.
    std::string ascii(unsigned offset, unsigned length) const;
    std::string oui(unsigned offset) const; // "00:1b:21"

private:
    const Half& half_;
    unsigned base_;
};

// {"code": 7, "key": "lc", "name": "LC"} and "0x07 (LC)".
JsonValue codeJson(const CodeTable& table, unsigned code);
std::string codeText(const CodeTable& table, unsigned code);
// The set bits of a bit table in its order, as JSON entries and text lines under `label`.
JsonValue bitsJson(std::span<const BitName> bits, const Half& half, unsigned base);
void bitsText(Report& report, std::string_view label, std::span<const BitName> bits,
              const Half& half, unsigned base);
std::string hexBytes(const Half& half, unsigned base, unsigned first, unsigned count);

std::string yesNo(bool value);
std::string onOff(bool value);

// A copper cable's attenuation, one byte of whole dB per frequency: a text line each and the
// JSON object "attenuation" with one key each.
struct AttenuationByte {
    unsigned offset;
    const char* label;
    const char* key;
};
void attenuationLines(Report& report, const Bytes& bytes, std::span<const AttenuationByte> table);

// --- Diagnostics: the shape every layout fills, written to JSON by one function -------------

enum class Quantity : std::uint8_t { Temperature, Voltage, Bias, Power };

struct FlagBits {
    bool highAlarm = false;
    bool lowAlarm = false;
    bool highWarning = false;
    bool lowWarning = false;
};

struct Levels {
    double highAlarm = 0;
    double lowAlarm = 0;
    double highWarning = 0;
    double lowWarning = 0;
};

struct Monitor {
    Quantity quantity = Quantity::Temperature;
    double value = 0; // degrees C, V, mA or mW
    std::optional<FlagBits> flags;
    std::optional<Levels> thresholds;
};

struct LaneDiagnostics {
    unsigned number = 1;
    std::optional<Monitor> bias, txPower, rxPower;
    std::optional<bool> txFault, txLos, txLol, txAdaptiveEqFault, rxLos, rxLol;
    std::optional<std::uint8_t> dataPathState; // CMIS
};

struct Diagnostics {
    bool rxPowerAverage = true;             // else OMA
    std::optional<std::string> calibration; // SFF-8472: "internal" or "external"
    std::optional<Monitor> temperature, voltage;
    std::vector<LaneDiagnostics> lanes;
};

// Where a value stands against its thresholds: "high_alarm", "high_warning", "low_warning",
// "low_alarm" or "ok"; empty without thresholds.
std::string_view thresholdState(const Monitor& monitor);
JsonValue diagnosticsJson(const Diagnostics& diagnostics);

// Text values as `ethtool -m` writes them.
std::string temperatureText(double celsius); // "41.25 degrees C / 106.25 degrees F"
std::string voltageText(double volts);       // "3.2910 V"
std::string biasText(double milliamps);      // "6.500 mA"
std::string powerText(double milliwatts);    // "0.8000 mW / -0.97 dBm"
std::string monitorText(const Monitor& monitor);
std::string levelText(Quantity quantity, double value);

// "<what> high alarm<suffix> : On" for the four flags, and the four threshold lines.
void flagLines(Report& report, std::string_view what, const FlagBits& flags,
               std::string_view suffix);
void thresholdLines(Report& report, std::string_view what, Quantity quantity, const Levels& levels);

// Four 16-bit thresholds at `offset` (high alarm, low alarm, high warning, low warning).
Levels levelsAt(const Bytes& bytes, unsigned offset, Quantity quantity, double scale = 1);
// A monitor's raw 16-bit word in its unit.
double monitorValue(const Bytes& bytes, unsigned offset, Quantity quantity);

} // namespace Korvel::ModuleInfo
