#include "family.h"

#include <korvel/korvel.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace Korvel::Cli {
namespace {

// The instrument reaches each form factor's low-speed pins in connector order; the maps of the
// driver library fix only index and code, the names are the form factors' own.
constexpr std::array<SignalName, 5> kQsfpPins{{
    {0, "ModSelL", "module select (host drives low to address the module)"},
    {1, "ResetL", "module reset (active low)"},
    {2, "LPMode", "low-power mode"},
    {3, "ModPrsL", "module present (module pulls low)"},
    {4, "IntL", "interrupt (module pulls low)"},
}};

constexpr std::array<SignalName, 5> kQsfpDdPins{{
    {0, "ModSelL", "module select"},
    {1, "ResetL", "module reset (active low)"},
    {2, "LPMode", "low-power mode / InitMode"},
    {3, "ModPrsL", "module present (module pulls low)"},
    {4, "IntL", "interrupt (module pulls low)"},
}};

constexpr std::array<SignalName, 6> kSfpPins{{
    {0, "TX_Fault", "transmitter fault (module output)"},
    {1, "TX_Disable", "transmitter disable (host output)"},
    {2, "MOD_ABS", "module absent (grounded in the module)"},
    {3, "RS0", "rate select 0"},
    {4, "RX_LOS", "receiver loss of signal (module output)"},
    {5, "RS1", "rate select 1"},
}};

constexpr std::array<SignalName, 14> kSfpDdPins{{
    {0, "TxFault0", "lane 0 transmitter fault"},
    {1, "TxDisable0", "lane 0 transmitter disable"},
    {2, "ModPrsL", "module present"},
    {3, "RS0", "rate select 0"},
    {4, "RxLOS0", "lane 0 receiver loss of signal"},
    {5, "RS1", "rate select 1"},
    {6, "IntL", "interrupt"},
    {7, "TxFault1", "lane 1 transmitter fault"},
    {8, "TxDisable1", "lane 1 transmitter disable"},
    {9, "RxLOS1", "lane 1 receiver loss of signal"},
    {10, "LPMode", "low-power mode"},
    {11, "ResetL", "module reset"},
    {12, "ePPS", "precision time pulse"},
    {13, "Reserved", "reserved pin"},
}};

// OSFP has two multi-level low-speed lines; each carries one host and one module signal.
constexpr std::array<SignalName, 4> kOsfpPins{{
    {0, "INT", "interrupt (module side of INT/RSTn)"},
    {1, "RSTn", "reset (host side of INT/RSTn)"},
    {2, "PRSn", "present (module side of LPWn/PRSn)"},
    {3, "LPWn", "low power (host side of LPWn/PRSn)"},
}};

constexpr std::array<SignalName, 2> kOsfpModes{{
    {0, "LPWn/PRSn", "mode of the LPWn/PRSn line"},
    {1, "INT/RSTn", "mode of the INT/RSTn line"},
}};

// Sig_Meas_PullUP index -> the pin it measures (the driver library maps both to the same
// instrument code).
constexpr std::array<std::uint8_t, 2> kQsfpPullUps{0, 1};        // ModSelL, ResetL
constexpr std::array<std::uint8_t, 3> kSfpPullUps{0, 3, 4};      // TX_Fault, RS0, RX_LOS
constexpr std::array<std::uint8_t, 4> kSfpDdPullUps{0, 2, 4, 7}; // TxFault0, ModPrsL, RxLOS0,
                                                                 // TxFault1

constexpr std::array<std::string_view, 3> kQsfpSupplies{"VccRx", "Vcc1", "VccTx"};
constexpr std::array<std::string_view, 2> kSfpSupplies{"VccR", "VccT"};
constexpr std::array<std::string_view, 1> kOsfpSupplies{"Vcc"};

constexpr std::array<FamilyInfo, 5> kFamilies{{
    {KORVEL_FAMILY_QSFP, "qsfp", "QSFP", MemoryLayout::Sff8636, 4, 3, 0, true, true, 2, kQsfpPins,
     kQsfpPins, 8, kQsfpPullUps, kQsfpSupplies, 0},
    {KORVEL_FAMILY_QSFP_DD, "qsfp-dd", "QSFP-DD", MemoryLayout::Cmis, 8, 3, 0, true, true, 2,
     kQsfpDdPins, kQsfpDdPins, 8, kQsfpPullUps, kQsfpSupplies, 0},
    {KORVEL_FAMILY_SFP, "sfp", "SFP", MemoryLayout::Sff8472, 1, 2, 0, true, true, 3, kSfpPins,
     kSfpPins, 7, kSfpPullUps, kSfpSupplies, 2},
    {KORVEL_FAMILY_OSFP,
     "osfp",
     "OSFP",
     MemoryLayout::Cmis,
     8,
     1,
     4,
     false,
     false,
     0,
     kOsfpPins,
     kOsfpModes,
     10,
     {},
     kOsfpSupplies,
     0},
    {KORVEL_FAMILY_SFP_DD, "sfp-dd", "SFP-DD", MemoryLayout::Cmis, 2, 2, 0, true, true, 4,
     kSfpDdPins, kSfpDdPins, 7, kSfpDdPullUps, kSfpSupplies, 0},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

std::span<const FamilyInfo> families() {
    return kFamilies;
}

const FamilyInfo& familyInfo(std::int32_t type) {
    for (const FamilyInfo& info : kFamilies) {
        if (info.type == type) {
            return info;
        }
    }
    throw std::out_of_range("family type");
}

std::optional<std::int32_t> parseFamily(std::string_view text) {
    const std::string wanted = lower(text);
    for (const FamilyInfo& info : kFamilies) {
        if (wanted == info.option || wanted == lower(info.name)) {
            return info.type;
        }
    }
    return std::nullopt;
}

std::string familyChoices() {
    std::string out;
    for (const FamilyInfo& info : kFamilies) {
        out += out.empty() ? "" : ", ";
        out += info.option;
    }
    return out;
}

} // namespace Korvel::Cli
