// The host-index-to-code maps of every family, written out independently of kFamilies so that
// a wrong entry there is caught. nullopt: the index has no entry.
#pragma once

#include "protocol/family_profile.h"

#include <cstdint>
#include <optional>

namespace Korvel::Testing {

// Pure lookups from family and host index to a code, used as the reference side of the
// comparisons. Where a map is a plain run of codes, the function adds an offset to the index and
// bounds it from above; the unsigned index needs no lower check. Past the range the result is
// nullopt, except that the pull-up and bus-line lookups answer 255 themselves. orNoSignal turns
// the optional results into the byte a request carries.
inline std::optional<std::uint8_t> expectedMode(FamilyType f, unsigned i) {
    switch (f) {
    case FamilyType::QSFP:
    case FamilyType::QSFP_DD:
        return i <= 4 ? std::optional<std::uint8_t>(i + 8) : std::nullopt;
    case FamilyType::SFP:
        return i <= 5 ? std::optional<std::uint8_t>(i + 7) : std::nullopt;
    case FamilyType::SFP_DD:
        return i <= 13 ? std::optional<std::uint8_t>(i + 7) : std::nullopt;
    case FamilyType::OSFP:
        return i == 0   ? std::optional<std::uint8_t>(12)
               : i == 1 ? std::optional<std::uint8_t>(10)
                        : std::nullopt;
    }
    return std::nullopt;
}

inline std::optional<std::uint8_t> expectedPin(FamilyType f, unsigned i) {
    // OSFP alone has pin codes apart from its mode codes: indices 0 to 3 give 10 to 13, while its
    // mode map stops after index 1.
    if (f == FamilyType::OSFP) {
        return i <= 3 ? std::optional<std::uint8_t>(i + 10) : std::nullopt;
    }
    return expectedMode(f, i);
}

// Families without the measurement give nullopt for every index.
inline std::optional<std::uint8_t> expectedPullUp(FamilyType f, unsigned i) {
    static constexpr std::uint8_t qsfp[] = {8, 9, 255, 255};
    static constexpr std::uint8_t sfp[] = {7, 10, 11, 255};
    static constexpr std::uint8_t sfpdd[] = {7, 9, 11, 14};
    const std::uint8_t* row = f == FamilyType::QSFP || f == FamilyType::QSFP_DD ? qsfp
                              : f == FamilyType::SFP                            ? sfp
                              : f == FamilyType::SFP_DD                         ? sfpdd
                                                                                : nullptr;
    if (row == nullptr) {
        return std::nullopt;
    }
    // A 255 inside a row and an index past its end read the same to the caller: SFP gives 255 for
    // 3 and for 200. The bound must come first, as each row holds four entries.
    return i < 4 ? row[i] : std::uint8_t{255};
}

inline std::uint8_t expectedBusLine(FamilyType f, unsigned line) {
    // The two lines have consecutive codes, so SFP_DD gives 21 and 22.
    const std::uint8_t base = f == FamilyType::OSFP ? 14 : f == FamilyType::SFP_DD ? 21 : 13;
    return line <= 1 ? static_cast<std::uint8_t>(base + line) : std::uint8_t{255};
}

inline std::optional<std::uint8_t> expectedVccFetchCode(FamilyType f, unsigned channel) {
    // Only the channel count varies; codes start at 5, so QSFP channels 0 to 2 give 5, 6 and 7.
    const unsigned count = f == FamilyType::OSFP                             ? 1
                           : f == FamilyType::SFP || f == FamilyType::SFP_DD ? 2
                                                                             : 3;
    return channel < count ? std::optional<std::uint8_t>(channel + 5) : std::nullopt;
}

inline std::optional<std::uint8_t> expectedAnalogue(FamilyType f, unsigned i) {
    return f == FamilyType::OSFP && i <= 3 ? std::optional<std::uint8_t>(i + 6) : std::nullopt;
}

// Codes sent for an index: the entry, or 255 where the map falls back.
inline std::uint8_t orNoSignal(std::optional<std::uint8_t> code) {
    return code.value_or(255);
}

} // namespace Korvel::Testing
