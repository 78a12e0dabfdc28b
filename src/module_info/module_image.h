// The bytes read from a module's management memory, as a set of 128-byte halves: for each
// two-wire address its lower memory (offsets 0-127) and the upper pages (offsets 128-255) by
// bank and page. A flat memory (SFF-8472 A0h, A2h) has its upper half as page 0 of bank 0.
// The bytes come from outside and are arbitrary; the image keeps which of them were read, so
// that nothing unread is ever described as data.
#pragma once

#include <array>
#include <bitset>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

namespace Korvel::ModuleInfo {

enum class Layout : std::uint8_t { Unknown = 0, Sff8472 = 1, Sff8636 = 2, Cmis = 3 };

inline constexpr std::size_t kHalfSize = 128;
// A description needs a handful of halves; the bound keeps a caller's mistakes from growing
// the image without end.
inline constexpr std::size_t kMaxHalves = 1024;

using Half = std::array<std::uint8_t, kHalfSize>;

struct HalfKey {
    std::uint8_t address = 0; // 8-bit write address, 0xA0
    bool upper = false;
    std::uint8_t bank = 0; // 0 for lower halves
    std::uint8_t page = 0;
    auto operator<=>(const HalfKey&) const = default;
};

class ModuleImage {
public:
    enum class Result { Ok, BadArgument, TooManyPages };

    explicit ModuleImage(Layout hint = Layout::Unknown) : hint_(hint) {}

    // The layout to use when the identifier byte names none that is known.
    Layout hint() const { return hint_; }

    // Stores bytes at offsets [offset, offset + size) of the address, 0-255; those below 128
    // belong to its lower memory whatever bank and page say. Addresses below 0x80 are taken as
    // 7-bit (0x50 is 0xA0); the read bit is ignored.
    Result add(unsigned address, unsigned bank, unsigned page, unsigned offset,
               std::span<const std::uint8_t> bytes);
    // Records that these offsets were asked for and could not be read (the page is not
    // selectable, the module did not answer), so that the plan does not ask again.
    Result markUnavailable(unsigned address, unsigned bank, unsigned page, unsigned offset,
                           std::size_t count);
    void forget(const HalfKey& key);

    // A half whose 128 bytes were all read, else null.
    const Half* lower(std::uint8_t address) const;
    const Half* upper(std::uint8_t address, std::uint8_t page, std::uint8_t bank = 0) const;
    const Half* half(const HalfKey& key) const;

    struct Entry {
        Half bytes{};
        std::bitset<kHalfSize> present;
        bool unavailable = false;
        bool complete() const { return present.all(); }
    };
    // Whether the half was read, tried in vain, or not asked for at all.
    bool known(const HalfKey& key) const { return halves_.count(key) != 0; }
    const std::map<HalfKey, Entry>& halves() const { return halves_; }

private:
    // Normalised key and the index of the offset within its half, or false.
    static bool place(unsigned address, unsigned bank, unsigned page, unsigned offset, HalfKey& key,
                      std::size_t& index);
    Entry* entry(const HalfKey& key);

    Layout hint_;
    std::map<HalfKey, Entry> halves_;
};

// The 8-bit address for a 7-bit or 8-bit one, or -1 when it is neither.
int normaliseAddress(unsigned address);

} // namespace Korvel::ModuleInfo
