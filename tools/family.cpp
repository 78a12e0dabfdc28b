/*
 * Builds one read-only row per instrument family from the driver's profile table and answers
 * look-ups on it. The first call to any public function here creates the table, which then serves
 * every later call. Rows hold views into strings and pin arrays owned by the same table object, so
 * that object must stay where it was built. Searches are linear over the rows, by numeric type or
 * by spelled name.
 */
#include "family.h"

#include "protocol/family_profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

namespace Korvel::Cli {
namespace {

MemoryLayout layoutOf(ModuleStandard standard) {
    switch (standard) {
    case ModuleStandard::Sff8472:
        return MemoryLayout::Sff8472;
    case ModuleStandard::Sff8636:
        return MemoryLayout::Sff8636;
    case ModuleStandard::Cmis:
        return MemoryLayout::Cmis;
    }
    return MemoryLayout::Cmis;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

unsigned mapSize(const SignalMap& map) {
    // A non-zero explicitCount takes precedence over count.
    return map.explicitCount > 0 ? map.explicitCount : map.count;
}

// What the tool knows of each family, read from the driver's family table; the command line
// spells a family as its name in lower case ("qsfp-dd").
struct Table {
    // Owns the characters behind each row's option view; moving or copying a Table would leave
    // those views on the old object.
    std::array<std::string, kFamilyCount> options;
    // Sig_Meas_PullUP index -> the pin it measures: the pin whose code the pull-up map names.
    std::array<std::array<std::uint8_t, 4>, kFamilyCount> pullUpPins{};
    std::array<FamilyInfo, kFamilyCount> rows;

    Table() {
        for (std::size_t i = 0; i < kFamilyCount; ++i) {
            const FamilyProfile& p = kFamilies[i];
            options[i] = lower(p.name);
            std::size_t pullUps = 0;
            for (const SignalCode code : p.PullUpSignalMap) {
                // Entries with no code, or whose code has no pin, are skipped, so pullUps counts
                // just the pins stored and is the length of the span below.
                if (const auto pin = p.PinSignalMap.indexOf(code); code != NO_SIGNAL_CODE && pin) {
                    pullUpPins[i][pullUps++] = *pin;
                }
            }
            rows[i] = FamilyInfo{static_cast<std::int32_t>(p.type),
                                 options[i],
                                 p.name,
                                 layoutOf(p.moduleStandard),
                                 p.lanes,
                                 p.vccChannelCount,
                                 mapSize(p.AnalogueSignalMap),
                                 p.offersSigMonitor,
                                 p.offersPullUpMeasurement,
                                 static_cast<unsigned>(pullUps),
                                 p.pinSignals,
                                 p.modeSignals,
                                 p.PinSignalMap(0),
                                 std::span<const std::uint8_t>(pullUpPins[i].data(), pullUps),
                                 p.vccChannelNames,
                                 p.eepromBanks,
                                 p.instrumentVariable};
        }
    }
};

const Table& table() {
    // Built in place on first use, so references and views handed out stay valid until static
    // destruction.
    static const Table instance;
    return instance;
}

} // namespace

std::span<const FamilyInfo> families() {
    return table().rows;
}

const FamilyInfo& familyInfo(std::int32_t type) {
    for (const FamilyInfo& info : families()) {
        if (info.type == type) {
            return info;
        }
    }
    // An unknown type throws here, whereas parseFamily reports unknown text with nullopt.
    throw std::out_of_range("family type");
}

std::optional<std::int32_t> parseFamily(std::string_view text) {
    // Folding the input first makes "QSFP-DD" and "Qsfp-dd" both match the option "qsfp-dd".
    const std::string wanted = lower(text);
    for (const FamilyInfo& info : families()) {
        if (wanted == info.option || wanted == lower(info.name)) {
            return info.type;
        }
    }
    return std::nullopt;
}

std::string familyChoices() {
    std::string out;
    for (const FamilyInfo& info : families()) {
        // The separator goes before every entry but the first, so none trails.
        out += out.empty() ? "" : ", ";
        out += info.option;
    }
    return out;
}

} // namespace Korvel::Cli
