// korvel module: the module's identity and live diagnostics, as `ethtool -m` shows them.
#include "cli_context.h"
#include "cli_error.h"
#include "module_memory.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fmt/format.h>

namespace Korvel::Cli {
namespace {

constexpr std::uint8_t kModuleAddress = 0xA0;
constexpr std::uint8_t kDiagnosticsAddress = 0xA2; // SFF-8472 A2h
constexpr std::uint8_t kPageSelect = 127;

Page toPage(const std::vector<std::uint8_t>& bytes) {
    Page page{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), page.size()), page.begin());
    return page;
}

Page readUpperPage(const Analyzer& a, std::uint8_t page) {
    a.writeRegisters(kModuleAddress, kPageSelect, {page});
    return toPage(a.readRegisters(kModuleAddress, 128, 128));
}

} // namespace

ModuleImage readModuleImage(const Analyzer& a) {
    ModuleImage image;
    const FamilyInfo& f = a.family();
    image.lower = toPage(a.readRegisters(kModuleAddress, 0, 128));
    switch (f.layout) {
    case MemoryLayout::Sff8472:
        image.upper = toPage(a.readRegisters(kModuleAddress, 128, 128));
        // A2h exists only when byte 92 says digital diagnostics are implemented.
        if (image.lower[92] & 0x40) {
            const auto a2 = a.readRegisters(kDiagnosticsAddress, 0, 256);
            image.a2.emplace();
            std::copy(a2.begin(), a2.end(), image.a2->begin());
        }
        break;
    case MemoryLayout::Sff8636: {
        image.upper = readUpperPage(a, 0x00);
        const bool flat = (image.lower[2] & 0x04) != 0;
        if (!flat) {
            image.pages[0x03] = readUpperPage(a, 0x03);
            a.writeRegisters(kModuleAddress, kPageSelect, {0x00});
        }
        break;
    }
    case MemoryLayout::Cmis: {
        image.upper = readUpperPage(a, 0x00);
        const bool flat = (image.lower[2] & 0x80) != 0;
        if (!flat) {
            // Bank 0 throughout: byte 126 selects the bank, 127 the page.
            a.writeRegisters(kModuleAddress, 126, {0x00});
            for (const std::uint8_t page : {0x01, 0x02, 0x11}) {
                image.pages[page] = readUpperPage(a, page);
            }
            a.writeRegisters(kModuleAddress, kPageSelect, {0x00});
        }
        break;
    }
    }
    return image;
}

void addModuleCommand(CLI::App& app, Context& c) {
    auto raw = std::make_shared<bool>(false);
    auto* cmd = app.add_subcommand("module",
                                   "Read the module's identity and diagnostics (like ethtool -m)");
    cmd->add_flag("--hex", *raw, "also dump the pages that were read");
    cmd->callback([&c, raw] {
        auto a = c.analyzer();
        const ModuleImage image = readModuleImage(*a);
        const ModuleReport report = interpret(image, a->family());
        Json j = {{"family", a->family().option}};
        const Json fields = reportJson(report);
        for (const auto& [key, value] : fields.items()) {
            j[key] = value;
        }
        std::string text = formatReport(report);
        if (*raw) {
            text += "\nlower page:\n" + hexDump(image.lower.data(), 128, 0);
            text += "upper page 00h:\n" + hexDump(image.upper.data(), 128, 128);
            for (const auto& [number, page] : image.pages) {
                text += fmt::format("upper page {:02x}h:\n", number) +
                        hexDump(page.data(), page.size(), 128);
            }
            if (image.a2) {
                text += "A2h:\n" + hexDump(image.a2->data(), image.a2->size(), 0);
            }
            j["lower_hex"] = hexBytes(image.lower.data(), 128);
            j["upper_hex"] = hexBytes(image.upper.data(), 128);
        }
        c.emit(j, text);
    });
}

} // namespace Korvel::Cli
