// The management memory of a transceiver module, interpreted the way `ethtool -m` shows it:
// identity (SFF-8024 codes, vendor fields, date code) and live diagnostics (temperature,
// supply, per-lane bias and optical power, alarm and warning flags, thresholds), for the three
// layouts the five families use: SFF-8472 (SFP), SFF-8636 (QSFP) and CMIS (QSFP-DD, OSFP,
// SFP-DD). Pure functions on bytes already read, so that they can be tested on any image.
#pragma once

#include "family.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Korvel::Cli {

using Page = std::array<std::uint8_t, 128>;

// What was read from the module. `lower` is bytes 0-127 of the first address (SFP: A0h bytes
// 0-127), `upper` the upper page 00h (SFP: A0h bytes 128-255). `pages` holds further upper pages
// by number (SFF-8636 03h; CMIS 01h, 02h, 11h); `a2` the SFP diagnostics at A2h.
struct ModuleImage {
    Page lower{};
    Page upper{};
    std::map<std::uint8_t, Page> pages;
    std::optional<std::array<std::uint8_t, 256>> a2;
};

struct AlarmFlags {
    bool highAlarm = false;
    bool lowAlarm = false;
    bool highWarning = false;
    bool lowWarning = false;
};

struct Thresholds {
    double highAlarm = 0;
    double lowAlarm = 0;
    double highWarning = 0;
    double lowWarning = 0;
};

struct LaneDiagnostics {
    std::optional<double> biasMilliamps;
    std::optional<double> txPowerMilliwatts;
    std::optional<double> rxPowerMilliwatts;
    std::optional<AlarmFlags> biasFlags, txPowerFlags, rxPowerFlags;
    std::optional<bool> txFault, txLos, rxLos;
};

struct Diagnostics {
    std::optional<double> temperatureCelsius;
    std::optional<double> supplyVolts;
    std::optional<AlarmFlags> temperatureFlags, supplyFlags;
    std::vector<LaneDiagnostics> lanes;
    std::optional<Thresholds> temperatureLimits, supplyLimits, biasLimits, txPowerLimits,
        rxPowerLimits;
    bool rxPowerIsAverage = true; // else OMA
};

struct ModuleReport {
    MemoryLayout layout = MemoryLayout::Sff8472;
    std::uint8_t identifier = 0;
    std::optional<std::uint8_t> extendedIdentifier;
    std::uint8_t connector = 0;
    std::string revision; // SFF-8636 / CMIS revision compliance
    std::string vendorName, vendorOui, vendorPartNumber, vendorRevision, vendorSerialNumber;
    std::string dateCode;
    std::optional<double> wavelengthNm;
    bool flatMemory = false;
    std::optional<Diagnostics> diagnostics; // absent when the module offers none
};

std::string_view identifierName(std::uint8_t code);
std::string_view connectorName(std::uint8_t code);
std::string_view layoutName(MemoryLayout layout);

ModuleReport interpretSff8472(const ModuleImage& image);
ModuleReport interpretSff8636(const ModuleImage& image);
ModuleReport interpretCmis(const ModuleImage& image, unsigned lanes);
ModuleReport interpret(const ModuleImage& image, const FamilyInfo& family);

// Lines in the form of `ethtool -m`: a tab, the label padded to 41 columns, " : ", the value.
std::string formatReport(const ModuleReport& report);
nlohmann::ordered_json reportJson(const ModuleReport& report);

// "0.5000 mW / -3.01 dBm"; "-inf dBm" for no light.
std::string formatPower(double milliwatts);
std::string formatTemperature(double celsius); // "31.47 degrees C / 88.65 degrees F"

} // namespace Korvel::Cli
