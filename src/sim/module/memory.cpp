/*
 * Resolves bus offsets to bytes: those below 128 go to the fixed lower half, the rest to the page
 * found in a map under the selected page and bank. Host writes to the select bytes move that
 * selection, and other writes pass through per-byte masks. The selection is kept both in members
 * and in the lower-half select bytes, so the two must change together.
 */
#include "sim/module/memory.h"

#include <algorithm>

namespace Korvel::Sim::Module {

void Page::allowWrites(std::uint8_t first, std::uint8_t last, std::uint8_t mask) {
    // A wider counter than the parameters lets the loop end when last is 255.
    for (unsigned offset = first; offset <= last; ++offset) {
        writable[offset & 0x7F] = mask;
    }
}

void Page::putBe16(std::uint8_t offset, std::uint16_t value) {
    at(offset) = static_cast<std::uint8_t>(value >> 8);
    at(static_cast<std::uint8_t>(offset + 1)) = static_cast<std::uint8_t>(value & 0xFF);
}

void Page::putText(std::uint8_t offset, std::size_t width, std::string_view text) {
    // Text longer than the width is cut, and empty text fills the field with spaces.
    for (std::size_t i = 0; i < width; ++i) {
        at(static_cast<std::uint8_t>(offset + i)) =
            static_cast<std::uint8_t>(i < text.size() ? text[i] : ' ');
    }
}

std::uint8_t Page::sum(std::uint8_t first, std::uint8_t last) const {
    unsigned total = 0;
    for (unsigned offset = first; offset <= last; ++offset) {
        total += bytes[offset & 0x7F];
    }
    return static_cast<std::uint8_t>(total & 0xFF);
}

DeviceMemory::DeviceMemory(std::uint8_t address, bool paged, Wrap wrap, std::uint8_t bankCount,
                           std::uint8_t firstBankedPage)
    : address_(address), paged_(paged), wrap_(wrap), bankCount_(bankCount),
      firstBankedPage_(firstBankedPage) {
    pages_[key(0, 0)]; // upper page 00h always exists
}

std::uint16_t DeviceMemory::key(std::uint8_t page, std::uint8_t bank) const {
    // Unbanked pages ignore the bank: with banking from 10h, page 02h in bank 1 gives 0x0002, but
    // page 11h gives 0x0111.
    return static_cast<std::uint16_t>((banked(page) ? bank : 0) << 8 | page);
}

Page& DeviceMemory::page(std::uint8_t page, std::uint8_t bank) {
    return pages_[key(page, bank)];
}

const Page* DeviceMemory::findPage(std::uint8_t page, std::uint8_t bank) const {
    const auto it = pages_.find(key(page, bank));
    return it == pages_.end() ? nullptr : &it->second;
}

const Page& DeviceMemory::upper() const {
    return *findPage(page_, bank_);
}
// The selected page must already exist, since this lookup does not create it as page() does.
Page& DeviceMemory::upper() {
    return pages_.find(key(page_, bank_))->second;
}

std::uint8_t DeviceMemory::read(std::uint8_t offset) const {
    return offset < 128 ? lower_.at(offset) : upper().at(offset);
}

std::uint8_t& DeviceMemory::raw(std::uint8_t offset) {
    return offset < 128 ? lower_.at(offset) : upper().at(offset);
}

bool DeviceMemory::write(std::uint8_t offset, std::uint8_t value) {
    if (paged_ && offset == kPageSelect) {
        // A page the module does not have is not selected; the select keeps its value.
        if (findPage(value, bank_) != nullptr) {
            pageSwitchPending = pageSwitchPending || value != page_;
            page_ = value;
            lower_.at(kPageSelect) = value;
        }
        return false;
    }
    if (paged_ && bankCount_ > 1 && offset == kBankSelect) {
        if (value < bankCount_) {
            // Changing bank remaps the upper half only while a banked page is selected. An earlier
            // pending switch is kept.
            pageSwitchPending = pageSwitchPending || (value != bank_ && banked(page_));
            bank_ = value;
            lower_.at(kBankSelect) = value;
        }
        return false;
    }
    Page& target = offset < 128 ? lower_ : upper();
    const std::uint8_t mask = target.writable[offset & 0x7F];
    std::uint8_t& byte = target.at(offset);
    // Protected bits keep their old value: 0xA5 with mask 0x0F, written with 0x3C, becomes 0xAC.
    byte = static_cast<std::uint8_t>((byte & ~mask) | (value & mask));
    return mask != 0 && target.nonVolatile;
}

std::uint8_t DeviceMemory::next(std::uint8_t offset) const {
    if (offset == 255) {
        return wrap_ == Wrap::WholeDevice ? 0 : 128;
    }
    return static_cast<std::uint8_t>(offset + 1);
}

void DeviceMemory::resetSelection() {
    page_ = 0;
    bank_ = 0;
    if (paged_) {
        lower_.at(kPageSelect) = 0;
        if (bankCount_ > 1) {
            lower_.at(kBankSelect) = 0;
        }
    }
    pageSwitchPending = false;
}

} // namespace Korvel::Sim::Module
