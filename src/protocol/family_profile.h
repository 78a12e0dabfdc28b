// What differs between the five instrument families, as constant data.
//
// Every family-specific operation reads its family's row here; an operation is written once.
// To see what is different about OSFP, read its row.
#pragma once

#include "korvel/families.h"
#include "korvel/korvel.h"
#include "protocol/command_frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Korvel {

// The public family numbers (korvel/korvel.h), by the tokens of korvel/families.h.
enum class FamilyType : std::int32_t {
#define KORVEL_FAMILY_ENUMERATOR_(number, token, text, variable) token = number,
    KORVEL_FAMILY_LIST(KORVEL_FAMILY_ENUMERATOR_)
#undef KORVEL_FAMILY_ENUMERATOR_
};
#define KORVEL_COUNT_FAMILY_(number, token, text, variable) +1
inline constexpr std::size_t kFamilyCount = 0 KORVEL_FAMILY_LIST(KORVEL_COUNT_FAMILY_);
#undef KORVEL_COUNT_FAMILY_

// A host index map of the form "index + offset for index < count". OSFP's mode map is the
// one that is not of this form; it lists its codes instead.
struct SignalMap {
    std::uint8_t offset = 0;
    std::uint8_t count = 0;
    std::array<SignalCode, 4> explicitCodes{}; // used when explicitCount > 0
    std::uint8_t explicitCount = 0;

    constexpr std::optional<SignalCode> find(std::uint8_t index) const {
        if (explicitCount > 0) {
            return index < explicitCount ? std::optional<SignalCode>(explicitCodes[index])
                                         : std::nullopt;
        }
        return index < count ? std::optional<SignalCode>(static_cast<SignalCode>(index + offset))
                             : std::nullopt;
    }
    // Indices without an entry still go out, as NO_SIGNAL_CODE.
    constexpr SignalCode operator()(std::uint8_t index) const {
        return find(index).value_or(NO_SIGNAL_CODE);
    }
    // The reverse: the host index of an instrument code, for the instrument's side.
    constexpr std::optional<std::uint8_t> indexOf(SignalCode code) const {
        const unsigned size = explicitCount > 0 ? explicitCount : count;
        for (unsigned index = 0; index < size; ++index) {
            if (find(static_cast<std::uint8_t>(index)) == code) {
                return static_cast<std::uint8_t>(index);
            }
        }
        return std::nullopt;
    }
};

// The name of the pin behind a host signal index, as the form factor names it.
struct SignalName {
    std::uint8_t index;
    std::string_view name;
    std::string_view description;
};

#define KORVEL_SIGNAL_NAME_(index, name, description) SignalName{index, name, description},
inline constexpr SignalName kQsfpPinSignals[] = {KORVEL_QSFP_PIN_SIGNALS(KORVEL_SIGNAL_NAME_)};
inline constexpr SignalName kQsfpDdPinSignals[] = {KORVEL_QSFP_DD_PIN_SIGNALS(KORVEL_SIGNAL_NAME_)};
inline constexpr SignalName kSfpPinSignals[] = {KORVEL_SFP_PIN_SIGNALS(KORVEL_SIGNAL_NAME_)};
inline constexpr SignalName kOsfpPinSignals[] = {KORVEL_OSFP_PIN_SIGNALS(KORVEL_SIGNAL_NAME_)};
inline constexpr SignalName kOsfpModeSignals[] = {KORVEL_OSFP_MODE_SIGNALS(KORVEL_SIGNAL_NAME_)};
inline constexpr SignalName kSfpDdPinSignals[] = {KORVEL_SFP_DD_PIN_SIGNALS(KORVEL_SIGNAL_NAME_)};
#undef KORVEL_SIGNAL_NAME_

#define KORVEL_SUPPLY_NAME_(channel, name) std::string_view(name),
inline constexpr std::string_view kQsfpSupplies[] = {KORVEL_QSFP_SUPPLIES(KORVEL_SUPPLY_NAME_)};
inline constexpr std::string_view kSfpSupplies[] = {KORVEL_SFP_SUPPLIES(KORVEL_SUPPLY_NAME_)};
inline constexpr std::string_view kOsfpSupplies[] = {KORVEL_OSFP_SUPPLIES(KORVEL_SUPPLY_NAME_)};
#undef KORVEL_SUPPLY_NAME_

// The management standard of the module behind the instrument.
enum class ModuleStandard : std::uint8_t { Sff8472, Sff8636, Cmis };

// Fields are lower camel case, except the six maps, which keep the names they are known by in
// the instrument's documents (VccChannelMap, ModeSignalMap, PinSignalMap, PullUpSignalMap,
// BusLineMap, AnalogueSignalMap).
struct FamilyProfile {
    FamilyType type;
    std::string_view name;   // "QSFP", "QSFP-DD", ...
    const char* vidPid;      // discovery filter, lower case
    std::uint16_t productId; // USB product id (vendor 0x04D8)
    // The environment variable that chooses one instrument of the family for discovery.
    const char* instrumentVariable;
    // VCC_Monitor: the channel codes of the fetch (absent entries leave byte 5 as the start
    // request set it), and the byte 5 of the start request when fixed (OSFP: 5).
    std::array<SignalCode, 3> VccChannelMap;
    std::uint8_t vccChannelCount;
    std::span<const std::string_view> vccChannelNames; // korvel/families.h, by channel
    std::optional<std::uint8_t> vccStartChannelByte;
    SignalMap ModeSignalMap;                   // Sig_Mode, Sig_Mode_Status
    SignalMap PinSignalMap;                    // Sig_Drive, Sig_Read
    std::array<SignalCode, 4> PullUpSignalMap; // Sig_Meas_PullUP; index 4 and above: 255
    std::array<SignalCode, 2> BusLineMap;      // I2C_Bus_Meas_PullUP
    SignalMap AnalogueSignalMap;               // Sig_Analogue_Monitor; no fallback code
    bool offersSigMonitor;
    bool offersPullUpMeasurement;
    bool offersAnalogueMonitor;
    bool slaveConfigRepeatsParameter; // QSFP sends the parameter's low byte again in byte 7
    // Banks of the emulated EEPROM that a bank byte chooses between (SFP: its A0h and A2h
    // memories); 0: the family's EEPROM requests carry no bank byte.
    std::uint8_t eepromBanks;
    // The module behind the connectors: its memory map and its lanes.
    ModuleStandard moduleStandard;
    std::uint8_t lanes;
    // The names of the pins behind PinSignalMap's and ModeSignalMap's indices (korvel/families.h).
    std::span<const SignalName> pinSignals;
    std::span<const SignalName> modeSignals;
};

inline constexpr SignalMap kNoMap{};

// One row per family, by field name, so that a row reads as what sets the family apart.
inline constexpr std::array<FamilyProfile, kFamilyCount> kFamilies = {{
    {.type = FamilyType::QSFP,
     .name = "QSFP",
     .vidPid = "vid_04d8&pid_00b2",
     .productId = 0x00B2,
     .instrumentVariable = "KORVEL_INSTRUMENT_QSFP",
     .VccChannelMap = {5, 6, 7},
     .vccChannelCount = 3,
     .vccChannelNames = kQsfpSupplies,
     .vccStartChannelByte = std::nullopt,
     .ModeSignalMap = {.offset = 8, .count = 5},
     .PinSignalMap = {.offset = 8, .count = 5},
     .PullUpSignalMap = {8, 9, 255, 255},
     .BusLineMap = {13, 14},
     .AnalogueSignalMap = kNoMap,
     .offersSigMonitor = true,
     .offersPullUpMeasurement = true,
     .offersAnalogueMonitor = false,
     .slaveConfigRepeatsParameter = true,
     .eepromBanks = 0,
     .moduleStandard = ModuleStandard::Sff8636,
     .lanes = 4,
     .pinSignals = kQsfpPinSignals,
     .modeSignals = kQsfpPinSignals},
    {.type = FamilyType::QSFP_DD,
     .name = "QSFP-DD",
     .vidPid = "vid_04d8&pid_466d",
     .productId = 0x466D,
     .instrumentVariable = "KORVEL_INSTRUMENT_QSFP_DD",
     .VccChannelMap = {5, 6, 7},
     .vccChannelCount = 3,
     .vccChannelNames = kQsfpSupplies,
     .vccStartChannelByte = std::nullopt,
     .ModeSignalMap = {.offset = 8, .count = 5},
     .PinSignalMap = {.offset = 8, .count = 5},
     .PullUpSignalMap = {8, 9, 255, 255},
     .BusLineMap = {13, 14},
     .AnalogueSignalMap = kNoMap,
     .offersSigMonitor = true,
     .offersPullUpMeasurement = true,
     .offersAnalogueMonitor = false,
     .slaveConfigRepeatsParameter = false,
     .eepromBanks = 0,
     .moduleStandard = ModuleStandard::Cmis,
     .lanes = 8,
     .pinSignals = kQsfpDdPinSignals,
     .modeSignals = kQsfpDdPinSignals},
    {.type = FamilyType::SFP,
     .name = "SFP",
     .vidPid = "vid_04d8&pid_466f",
     .productId = 0x466F,
     .instrumentVariable = "KORVEL_INSTRUMENT_SFP",
     .VccChannelMap = {5, 6, 0},
     .vccChannelCount = 2,
     .vccChannelNames = kSfpSupplies,
     .vccStartChannelByte = std::nullopt,
     .ModeSignalMap = {.offset = 7, .count = 6},
     .PinSignalMap = {.offset = 7, .count = 6},
     .PullUpSignalMap = {7, 10, 11, 255},
     .BusLineMap = {13, 14},
     .AnalogueSignalMap = kNoMap,
     .offersSigMonitor = true,
     .offersPullUpMeasurement = true,
     .offersAnalogueMonitor = false,
     .slaveConfigRepeatsParameter = false,
     .eepromBanks = 2,
     .moduleStandard = ModuleStandard::Sff8472,
     .lanes = 1,
     .pinSignals = kSfpPinSignals,
     .modeSignals = kSfpPinSignals},
    {.type = FamilyType::OSFP,
     .name = "OSFP",
     .vidPid = "vid_04d8&pid_466e",
     .productId = 0x466E,
     .instrumentVariable = "KORVEL_INSTRUMENT_OSFP",
     .VccChannelMap = {5, 0, 0},
     .vccChannelCount = 1,
     .vccChannelNames = kOsfpSupplies,
     .vccStartChannelByte = std::uint8_t{5},
     // The one mode map whose codes descend.
     .ModeSignalMap = {.explicitCodes = {12, 10}, .explicitCount = 2},
     .PinSignalMap = {.offset = 10, .count = 4},
     .PullUpSignalMap = {255, 255, 255, 255},
     .BusLineMap = {14, 15},
     .AnalogueSignalMap = {.offset = 6, .count = 4},
     .offersSigMonitor = false,
     .offersPullUpMeasurement = false,
     .offersAnalogueMonitor = true,
     .slaveConfigRepeatsParameter = false,
     .eepromBanks = 0,
     .moduleStandard = ModuleStandard::Cmis,
     .lanes = 8,
     .pinSignals = kOsfpPinSignals,
     .modeSignals = kOsfpModeSignals},
    {.type = FamilyType::SFP_DD,
     .name = "SFP-DD",
     .vidPid = "vid_04d8&pid_4670",
     .productId = 0x4670,
     .instrumentVariable = "KORVEL_INSTRUMENT_SFP_DD",
     .VccChannelMap = {5, 6, 0},
     .vccChannelCount = 2,
     .vccChannelNames = kSfpSupplies,
     .vccStartChannelByte = std::nullopt,
     .ModeSignalMap = {.offset = 7, .count = 14},
     .PinSignalMap = {.offset = 7, .count = 14},
     .PullUpSignalMap = {7, 9, 11, 14},
     .BusLineMap = {21, 22},
     .AnalogueSignalMap = kNoMap,
     .offersSigMonitor = true,
     .offersPullUpMeasurement = true,
     .offersAnalogueMonitor = false,
     .slaveConfigRepeatsParameter = false,
     .eepromBanks = 0,
     .moduleStandard = ModuleStandard::Cmis,
     .lanes = 2,
     .pinSignals = kSfpDdPinSignals,
     .modeSignals = kSfpDdPinSignals},
}};

// The table, the public family numbers and their names are one list: each row sits at its
// family's number and carries the names korvel/families.h gives it.
namespace FamilyTableCheck {
#define KORVEL_FAMILY_ROW_MATCHES_(number, token, text, variable)                                  \
    static_assert(kFamilies[number].type == FamilyType::token &&                                   \
                      static_cast<int>(FamilyType::token) == (number) &&                           \
                      kFamilies[number].name == std::string_view(text) &&                          \
                      kFamilies[number].instrumentVariable == std::string_view(variable),          \
                  "the family table differs from korvel/families.h at " text);
KORVEL_FAMILY_LIST(KORVEL_FAMILY_ROW_MATCHES_)
#undef KORVEL_FAMILY_ROW_MATCHES_
// Every host index of the pin and mode maps has a name, and every name an index.
constexpr std::size_t mapSize(const SignalMap& map) {
    return map.explicitCount > 0 ? map.explicitCount : map.count;
}
constexpr bool namesFitTheMaps() {
    for (const FamilyProfile& p : kFamilies) {
        if (p.pinSignals.size() != mapSize(p.PinSignalMap) ||
            p.modeSignals.size() != mapSize(p.ModeSignalMap) ||
            p.vccChannelNames.size() != p.vccChannelCount) {
            return false;
        }
        for (std::size_t i = 0; i < p.pinSignals.size(); ++i) {
            if (p.pinSignals[i].index != i) {
                return false;
            }
        }
    }
    return true;
}
static_assert(namesFitTheMaps(), "a family's names and its maps differ in length");
} // namespace FamilyTableCheck

constexpr const FamilyProfile& profileOf(FamilyType type) {
    return kFamilies[static_cast<std::size_t>(type)];
}

// The family whose discovery filter this is; null for any other text.
constexpr const FamilyProfile* familyOfFilter(std::string_view vidPidFilter) {
    for (const FamilyProfile& profile : kFamilies) {
        if (vidPidFilter == profile.vidPid) {
            return &profile;
        }
    }
    return nullptr;
}

// The instrument code of the family's pin of that name (korvel/families.h), if it has one.
constexpr std::optional<SignalCode> pinCode(const FamilyProfile& p, std::string_view name) {
    for (const SignalName& pin : p.pinSignals) {
        if (pin.name == name) {
            return p.PinSignalMap.find(pin.index);
        }
    }
    return std::nullopt;
}

constexpr SignalCode pullUpCode(const FamilyProfile& p, std::uint8_t index) {
    return index < p.PullUpSignalMap.size() ? p.PullUpSignalMap[index] : NO_SIGNAL_CODE;
}
constexpr SignalCode busLineCode(const FamilyProfile& p, std::uint8_t line) {
    return line < p.BusLineMap.size() ? p.BusLineMap[line] : NO_SIGNAL_CODE;
}

} // namespace Korvel
