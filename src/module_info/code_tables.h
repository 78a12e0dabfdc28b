// The code tables of the module memory layouts: SFF-8024 (identifier, connector, encoding,
// extended compliance, the interface IDs of CMIS applications), SFF-8472, SFF-8636 and CMIS.
// Each entry has the standard's words for a text line and a machine key for JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Korvel::ModuleInfo {

struct CodeName {
    std::uint16_t code;
    const char* key; // null: made from the name (see machineKey)
    const char* name;
};

struct CodeTable {
    std::span<const CodeName> entries;
    // Codes from vendorFrom on are the vendor's own (0: the table has no vendor range).
    std::uint16_t vendorFrom = 0;
};

// One bit of a bit field: bit `bit` of byte `byte` (the byte's offset in the memory map).
struct BitName {
    std::uint8_t byte;
    std::uint8_t bit;
    const char* key;
    const char* name;
};

// What a code stands for; unknown codes give "reserved or unknown" / "vendor specific".
struct CodeMeaning {
    std::string key;
    std::string_view name;
    bool known;
};
CodeMeaning lookup(const CodeTable& table, unsigned code);

// The key a name gives when its entry has none: lower case letters and digits, words joined
// by '_', a bracketed note left out, '+' spelt "plus" ("400GAUI-8 C2M (Annex 120E)" gives
// "400gaui_8_c2m").
std::string machineKey(std::string_view name);

namespace Tables {
// SFF-8024
extern const CodeTable identifier;
extern const CodeTable connector;
extern const CodeTable encodingSff8472;
extern const CodeTable encodingSff8636;
extern const CodeTable extendedCompliance;
extern const CodeTable hostInterface;
extern const CodeTable mediaMmf;
extern const CodeTable mediaSmf;
extern const CodeTable mediaPassiveCopper;
extern const CodeTable mediaActiveCable;
extern const CodeTable mediaBaseT;
extern const CodeTable transmitterTechnology; // CMIS byte 212; SFF-8636 byte 147 bits 7-4

// SFF-8472
extern const CodeTable sff8472ExtendedIdentifier;
extern const CodeTable sff8472RateIdentifier;
extern const CodeTable sff8472Compliance;
extern const CodeTable sff8472PassiveCableCompliance;
extern const CodeTable sff8472ActiveCableCompliance;
extern const std::span<const BitName> sff8472Transceiver;
extern const std::span<const BitName> sff8472Options;         // in display order
extern const std::span<const BitName> sff8472EnhancedOptions; // byte 93

// SFF-8636
extern const CodeTable sff8636Revision;
extern const std::span<const BitName> sff8636Transceiver;
extern const std::span<const BitName> sff8636Options; // bytes 194-195

// CMIS
extern const CodeTable cmisModuleState;
extern const CodeTable cmisMediaType;
extern const CodeTable cmisModuleFaultCause;
extern const CodeTable cmisDataPathState;
} // namespace Tables

// The media interface table a CMIS media type byte (lower byte 85) selects; null for none.
const CodeTable* cmisMediaTable(std::uint8_t mediaType);

} // namespace Korvel::ModuleInfo
