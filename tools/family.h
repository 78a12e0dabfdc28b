// The instrument families as the command line names them, and what the tool knows of the
// module behind each: its management layout, its lane count and its sideband signals. All of it
// is read from the driver's family table (src/protocol/family_profile.h), whose names come
// from korvel/families.h.
#pragma once

#include "protocol/family_profile.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Korvel::Cli {

enum class MemoryLayout { Sff8472, Sff8636, Cmis };

// index, name, description
using SignalName = ::Korvel::SignalName;

struct FamilyInfo {
    std::int32_t type;       // the familyType of CreateAnalyzerWrapper
    std::string_view option; // "qsfp-dd"
    std::string_view name;   // "QSFP-DD"
    MemoryLayout layout;
    unsigned lanes;
    unsigned vccChannels;                     // VCC_Monitor channels 0 .. vccChannels - 1
    unsigned analogueSignals;                 // Sig_Analogue_Monitor indices (OSFP only)
    bool offersSignalMonitor;                 // Sig_Monitor
    bool offersSignalPullUp;                  // Sig_Meas_PullUP
    unsigned pullUpSignals;                   // Sig_Meas_PullUP indices with a measurement point
    std::span<const SignalName> pinSignals;   // Sig_Drive / Sig_Read indices
    std::span<const SignalName> modeSignals;  // Sig_Mode indices
    std::uint8_t firstPinCode;                // instrument code of pin index 0, for Sig_Monitor
    std::span<const std::uint8_t> pullUpPins; // pin index of each Sig_Meas_PullUP index
    std::span<const std::string_view> vccChannelNames; // supply name of each VCC_Monitor channel
    unsigned eepromBanks; // I2C_Slave_EEPROM banks (SFP: A0h and A2h); 0: no bank argument
    std::string_view instrumentVariable; // KORVEL_INSTRUMENT_..., which chooses an instrument
};

// I2C_Bus_Meas_PullUP's lines 0 and 1.
inline constexpr std::array<std::string_view, 2> kBusLineNames{"SCL", "SDA"};

std::span<const FamilyInfo> families();
const FamilyInfo& familyInfo(std::int32_t type);
// Accepts the option spelling and the display name, case ignored; nullopt when unknown.
std::optional<std::int32_t> parseFamily(std::string_view text);
std::string familyChoices(); // "qsfp, qsfp-dd, sfp, osfp, sfp-dd"

} // namespace Korvel::Cli
