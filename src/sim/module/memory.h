// The management memory behind one bus address of a virtual module: a lower half (offsets 0 to
// 127) that is always mapped, and upper pages (offsets 128 to 255) chosen by the page select
// byte and, for banked pages, the bank select byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

namespace Korvel::Sim::Module {

inline constexpr std::uint8_t kBankSelect = 126;
inline constexpr std::uint8_t kPageSelect = 127;

struct Page {
    std::array<std::uint8_t, 128> bytes{};
    // Per byte, the bits a host write may change; everything else ignores writes, as the
    // read-only bytes of a real module do.
    std::array<std::uint8_t, 128> writable{};
    // An EEPROM-like page: every byte written takes a write cycle, which the module covers by
    // stretching the clock.
    bool nonVolatile = false;

    // All offsets are those of the bus (0 to 127 in the lower half, 128 to 255 upper).
    std::uint8_t& at(std::uint8_t offset) { return bytes[offset & 0x7F]; }
    std::uint8_t at(std::uint8_t offset) const { return bytes[offset & 0x7F]; }
    void allowWrites(std::uint8_t first, std::uint8_t last, std::uint8_t mask = 0xFF);
    void putBe16(std::uint8_t offset, std::uint16_t value);
    // Space-padded ASCII, as the identity fields of the management standards are.
    void putText(std::uint8_t offset, std::size_t width, std::string_view text);
    // Low byte of the sum of the bytes first..last, the checksum the standards use.
    std::uint8_t sum(std::uint8_t first, std::uint8_t last) const;
};

// How the address pointer moves past offset 255.
enum class Wrap : std::uint8_t {
    WholeDevice, // to 0: one flat 256-byte memory (SFF-8472 A0h/A2h)
    UpperPage,   // to 128: reads stay on the selected page (SFF-8636, CMIS)
};

class DeviceMemory {
public:
    // address: 8-bit write address. paged: byte 127 selects the upper page. bankCount > 1: byte
    // 126 selects the bank of the pages from firstBankedPage on.
    DeviceMemory(std::uint8_t address, bool paged, Wrap wrap, std::uint8_t bankCount = 1,
                 std::uint8_t firstBankedPage = 0x10);

    std::uint8_t address() const { return address_; }
    Page& lower() { return lower_; }
    const Page& lower() const { return lower_; }
    // The page (created when missing) that a select of page/bank maps in.
    Page& page(std::uint8_t page, std::uint8_t bank = 0);
    const Page* findPage(std::uint8_t page, std::uint8_t bank = 0) const;
    const Page& upper() const;
    Page& upper();

    // The host's view: reads and writes through the present mapping. write() returns true when
    // the byte went to a non-volatile page.
    std::uint8_t read(std::uint8_t offset) const;
    bool write(std::uint8_t offset, std::uint8_t value);
    // The byte as the module itself sets it (monitors, status), ignoring write protection.
    std::uint8_t& raw(std::uint8_t offset);

    std::uint8_t next(std::uint8_t offset) const;
    std::uint8_t selectedPage() const { return page_; }
    std::uint8_t selectedBank() const { return bank_; }
    void resetSelection();

    std::uint8_t pointer = 0;
    // Set when a select changed the upper page; the first read from it is slow.
    bool pageSwitchPending = false;

private:
    std::uint16_t key(std::uint8_t page, std::uint8_t bank) const;
    bool banked(std::uint8_t page) const { return bankCount_ > 1 && page >= firstBankedPage_; }

    std::uint8_t address_;
    bool paged_;
    Wrap wrap_;
    std::uint8_t bankCount_;
    std::uint8_t firstBankedPage_;
    Page lower_;
    std::map<std::uint16_t, Page> pages_;
    std::uint8_t page_ = 0;
    std::uint8_t bank_ = 0;
};

} // namespace Korvel::Sim::Module
