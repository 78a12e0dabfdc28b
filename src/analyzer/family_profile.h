// What differs between the five instrument families, as constant data.
//
// Every family-specific operation reads its family's row here; an operation is written once.
// To see what is different about OSFP, read its row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Korvel {

enum class FamilyType : std::int32_t { QSFP = 0, QSFP_DD = 1, SFP = 2, OSFP = 3, SFP_DD = 4 };
inline constexpr std::size_t FAMILY_COUNT = 5;

using SignalCode = std::uint8_t;
inline constexpr SignalCode NO_SIGNAL_CODE = 255;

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
};

struct FamilyProfile {
    FamilyType type;
    std::string_view name;     // "QSFP", "QSFP-DD", ...
    const char* vidPid;        // discovery filter, lower case
    std::uint16_t productId;   // USB product id (vendor 0x04D8)
    // VCC_Monitor: the channel codes of the fetch (absent entries leave byte 5 as the start
    // request set it), and the byte 5 of the start request when fixed (OSFP: 5).
    std::array<SignalCode, 3> vccChannelCodes;
    std::uint8_t vccChannelCount;
    std::optional<std::uint8_t> vccStartChannelByte;
    SignalMap modeSignals;     // Sig_Mode, Sig_Mode_Status
    SignalMap pinSignals;      // Sig_Drive, Sig_Read
    std::array<SignalCode, 4> pullUpSignals; // Sig_Meas_PullUP; index 4 and above: 255
    std::array<SignalCode, 2> busLines;      // I2C_Bus_Meas_PullUP
    SignalMap analogueSignals; // Sig_Analogue_Monitor; no fallback code
    bool offersSigMonitor;
    bool offersPullUpMeasurement;
    bool offersAnalogueMonitor;
    bool slaveConfigRepeatsParameter; // QSFP sends the parameter's low byte again in byte 7
    bool eepromHasBank;               // SFP addresses its EEPROM with a bank byte
    // Shared implementations the operation table groups the family with (for documentation
    // and tests only: behaviour follows from the fields above).
};

inline constexpr SignalMap kNoMap{};

inline constexpr std::array<FamilyProfile, FAMILY_COUNT> kFamilies = {{
    {FamilyType::QSFP, "QSFP", "vid_04d8&pid_00b2", 0x00B2, {5, 6, 7}, 3, std::nullopt,
     {8, 5}, {8, 5}, {8, 9, 255, 255}, {13, 14}, kNoMap, true, true, false, true, false},
    {FamilyType::QSFP_DD, "QSFP-DD", "vid_04d8&pid_466d", 0x466D, {5, 6, 7}, 3, std::nullopt,
     {8, 5}, {8, 5}, {8, 9, 255, 255}, {13, 14}, kNoMap, true, true, false, false, false},
    {FamilyType::SFP, "SFP", "vid_04d8&pid_466f", 0x466F, {5, 6, 0}, 2, std::nullopt,
     {7, 6}, {7, 6}, {7, 10, 11, 255}, {13, 14}, kNoMap, true, true, false, false, true},
    {FamilyType::OSFP, "OSFP", "vid_04d8&pid_466e", 0x466E, {5, 0, 0}, 1, std::uint8_t{5},
     {0, 0, {12, 10}, 2}, {10, 4}, {255, 255, 255, 255}, {14, 15}, {6, 4}, false, false, true,
     false, false},
    {FamilyType::SFP_DD, "SFP-DD", "vid_04d8&pid_4670", 0x4670, {5, 6, 0}, 2, std::nullopt,
     {7, 14}, {7, 14}, {7, 9, 11, 14}, {21, 22}, kNoMap, true, true, false, false, false},
}};

constexpr const FamilyProfile& profileOf(FamilyType type) {
    return kFamilies[static_cast<std::size_t>(type)];
}

constexpr SignalCode pullUpCode(const FamilyProfile& p, std::uint8_t index) {
    return index < p.pullUpSignals.size() ? p.pullUpSignals[index] : NO_SIGNAL_CODE;
}
constexpr SignalCode busLineCode(const FamilyProfile& p, std::uint8_t line) {
    return line < p.busLines.size() ? p.busLines[line] : NO_SIGNAL_CODE;
}

} // namespace Korvel
