/*
 * Files bytes under normalised keys in 128-byte halves and gives out only those that are complete.
 * add and markUnavailable both send each offset through place, which yields key and index, and
 * then entry, which finds or creates the half. half and its two shorthands test the present bits,
 * so a part-read half looks the same to them as one never stored.
 */
#include "module_info/module_image.h"

namespace Korvel::ModuleInfo {

int normaliseAddress(unsigned address) {
    if (address > 0xFF) {
        return -1;
    }
    if (address < 0x80) {
        address <<= 1;
    }
    // Clearing bit 0 folds read and write addresses together: 0xA3 and 0x51 both give 0xA2.
    return static_cast<int>(address & 0xFEu);
}

bool ModuleImage::place(unsigned address, unsigned bank, unsigned page, unsigned offset,
                        HalfKey& key, std::size_t& index) {
    const int normalised = normaliseAddress(address);
    if (normalised < 0 || bank > 0xFF || page > 0xFF || offset > 0xFF) {
        return false;
    }
    key.address = static_cast<std::uint8_t>(normalised);
    key.upper = offset >= kHalfSize;
    // Lower memory is the same whichever page is selected, so bank and page become 0 and repeated
    // reads share one entry.
    key.bank = key.upper ? static_cast<std::uint8_t>(bank) : 0;
    key.page = key.upper ? static_cast<std::uint8_t>(page) : 0;
    index = offset % kHalfSize;
    return true;
}

ModuleImage::Entry* ModuleImage::entry(const HalfKey& key) {
    auto it = halves_.find(key);
    if (it != halves_.end()) {
        return &it->second;
    }
    // At the limit, halves already stored can still be updated; only a new one is refused.
    if (halves_.size() >= kMaxHalves) {
        return nullptr;
    }
    return &halves_[key];
}

ModuleImage::Result ModuleImage::add(unsigned address, unsigned bank, unsigned page,
                                     unsigned offset, std::span<const std::uint8_t> bytes) {
    // Testing offset first keeps 256 - offset from wrapping round.
    if (offset > 255 || bytes.size() > 256 - offset) {
        return Result::BadArgument;
    }
    // Checked in full first, so that a refused call leaves the image as it was.
    HalfKey key;
    std::size_t index = 0;
    if (!bytes.empty() && !place(address, bank, page, offset, key, index)) {
        return Result::BadArgument;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Worked out per byte because a range can cross offset 128: 16 bytes from 120 put 8 at the
        // end of the lower half and 8 at the start of the upper page.
        place(address, bank, page, offset + static_cast<unsigned>(i), key, index);
        Entry* e = entry(key);
        if (e == nullptr) {
            return Result::TooManyPages;
        }
        e->bytes[index] = bytes[i];
        e->present.set(index);
        e->unavailable = false;
    }
    return Result::Ok;
}

ModuleImage::Result ModuleImage::markUnavailable(unsigned address, unsigned bank, unsigned page,
                                                 unsigned offset, std::size_t count) {
    if (offset > 255 || count > 256 - offset) {
        return Result::BadArgument;
    }
    HalfKey key;
    std::size_t index = 0;
    if (count > 0 && !place(address, bank, page, offset, key, index)) {
        return Result::BadArgument;
    }
    for (std::size_t i = 0; i < count; ++i) {
        place(address, bank, page, offset + static_cast<unsigned>(i), key, index);
        Entry* e = entry(key);
        if (e == nullptr) {
            return Result::TooManyPages;
        }
        // A complete half keeps its standing; otherwise one refused offset marks the whole half.
        if (!e->complete()) {
            e->unavailable = true;
        }
    }
    return Result::Ok;
}

void ModuleImage::forget(const HalfKey& key) {
    halves_.erase(key);
}

const Half* ModuleImage::half(const HalfKey& key) const {
    auto it = halves_.find(key);
    if (it == halves_.end() || !it->second.complete()) {
        return nullptr;
    }
    return &it->second.bytes;
}

const Half* ModuleImage::lower(std::uint8_t address) const {
    return half({address, false, 0, 0});
}

const Half* ModuleImage::upper(std::uint8_t address, std::uint8_t page, std::uint8_t bank) const {
    return half({address, true, bank, page});
}

} // namespace Korvel::ModuleInfo
