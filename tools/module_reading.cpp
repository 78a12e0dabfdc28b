/*
 * Fills a module image in a request loop: the library names the next block it needs, readModule()
 * fetches it through the analyzer, and the bytes, or a mark that they are unavailable, go back
 * into the same image, which then settles the next request. That image is the state both sides
 * share, so describe() and json() render what has been added by then. Losing the lower memory at
 * A0h ends the loop with an exception, while a failure elsewhere costs only that block.
 */
#include "module_reading.h"

#include "cli_error.h"
#include "output.h"

#include <cstdio>
#include <fmt/format.h>

namespace Korvel::Cli {

namespace {
// The two select bytes are adjacent, so a two-byte write starting at 126 sets bank and page
// together.
constexpr std::uint8_t kBankSelect = 126;
constexpr std::uint8_t kPageSelect = 127;
} // namespace

ModuleImage::ModuleImage(int layoutHint) : image_(korvel_module_image_new(layoutHint)) {
    if (!image_) {
        throw std::bad_alloc();
    }
}

std::string ModuleImage::describe(int format, bool withPages) const {
    const unsigned flags = withPages ? unsigned{KORVEL_MODULE_WITH_PAGES} : 0u;
    // With a null buffer the call only measures. The length leaves out the terminator, so n = 100
    // needs a buffer of 101 bytes, cut back to 100 at the end.
    const std::int64_t n = korvel_module_describe(image_.get(), format, flags, nullptr, 0);
    if (n < 0) {
        throw CliError(fmt::format("the module description failed ({})", n));
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    if (korvel_module_describe(image_.get(), format, flags, text.data(), text.size()) != n) {
        throw CliError("the module description changed between two calls");
    }
    text.resize(static_cast<std::size_t>(n));
    return text;
}

nlohmann::ordered_json ModuleImage::json(bool withPages) const {
    return nlohmann::ordered_json::parse(describe(KORVEL_MODULE_FORMAT_JSON, withPages));
}

int layoutHintOf(const FamilyInfo& family) {
    switch (family.layout) {
    case MemoryLayout::Sff8472:
        return KORVEL_MODULE_LAYOUT_SFF8472;
    case MemoryLayout::Sff8636:
        return KORVEL_MODULE_LAYOUT_SFF8636;
    case MemoryLayout::Cmis:
        return KORVEL_MODULE_LAYOUT_CMIS;
    }
    // Reached only by a value outside the enumerators handled above.
    return KORVEL_MODULE_LAYOUT_AUTO;
}

void readModule(const Analyzer& a, ModuleImage& image) {
    korvel_module_read next{};
    // The plan moves on after every answer; the bound only keeps a fault of it from looping.
    constexpr int kMostReads = 32;
    int reads = 0;
    bool selected = false;
    bool bankSelected = false;
    std::uint8_t selectAddress = 0;
    while (korvel_module_next_read(image.get(), &next) == 1) {
        // The 32nd request is still served; the 33rd throws.
        if (++reads > kMostReads) {
            throw CliError("the module description asked for more pages than any layout has");
        }
        const bool lowerOfA0 = next.address == 0xA0 && next.offset == 0;
        // Marking the block counts as an answer, which lets the plan move on instead of asking for
        // it again.
        const auto unavailable = [&](const std::string& why) {
            if (lowerOfA0) {
                throw CliError(
                    fmt::format("the module's memory at 0xA0 could not be read: {}", why),
                    EXIT_TRANSFER_FAILED);
            }
            writeStderr(fmt::format("korvel: {:02X}h page {:02X}h{} not read: {}\n", next.address,
                                    next.page,
                                    (next.select & KORVEL_MODULE_SELECT_BANK) != 0
                                        ? fmt::format(" of bank {}", next.bank)
                                        : std::string(),
                                    why));
            korvel_module_image_mark_unavailable(image.get(), next.address, next.bank, next.page,
                                                 next.offset, next.length);
        };
        try {
            // Tested before the page flag, since this branch writes the page as well.
            if ((next.select & KORVEL_MODULE_SELECT_BANK) != 0) {
                // Bank and page in one write, so that the module never maps a page of the
                // wrong bank in between.
                a.writeRegisters(next.address, kBankSelect, {next.bank, next.page});
                // Noted before the read-back, because a selection that is then rejected may still
                // have changed the select bytes.
                selected = bankSelected = true;
                selectAddress = next.address;
                const auto back = a.readRegisters(next.address, kBankSelect, 2);
                if (back[0] != next.bank || back[1] != next.page) {
                    unavailable("the module does not offer it");
                    continue;
                }
            } else if ((next.select & KORVEL_MODULE_SELECT_PAGE) != 0) {
                a.writeRegisters(next.address, kPageSelect, {next.page});
                selected = true;
                selectAddress = next.address;
                // Without this check, bytes of whichever page is still mapped would be stored
                // under the requested number.
                if (a.readRegisters(next.address, kPageSelect, 1)[0] != next.page) {
                    unavailable("the module does not offer it");
                    continue;
                }
            }
            const auto bytes = a.readRegisters(next.address, next.offset, next.length);
            korvel_module_image_add(image.get(), next.address, next.bank, next.page, next.offset,
                                    bytes.data(), bytes.size());
        } catch (const CliError& e) {
            // For the lower memory at A0h this throws again, out of the handler, and so leaves
            // readModule().
            unavailable(e.what());
        }
    }
    if (selected) {
        // Page 00h (and bank 0), as a host expects to find the module.
        if (bankSelected) {
            a.writeRegisters(selectAddress, kBankSelect, {0, 0});
        } else {
            a.writeRegisters(selectAddress, kPageSelect, {0});
        }
    }
}

} // namespace Korvel::Cli
