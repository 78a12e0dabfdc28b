// korvel module: the module's identity and live diagnostics, as `ethtool -m` shows them,
// described by korvel-decode's module description (the same as the Python binding's).
#include "cli_context.h"
#include "module_reading.h"

#include <CLI/CLI.hpp>

namespace Korvel::Cli {

void addModuleCommand(CLI::App& app, Context& c) {
    auto hex = std::make_shared<bool>(false);
    auto* cmd = app.add_subcommand("module",
                                   "Read the module's identity and diagnostics (like ethtool -m)");
    cmd->add_flag("--hex", *hex, "also dump every page that was read, page by page");
    cmd->callback([&c, hex] {
        auto a = c.analyzer();
        ModuleImage image(layoutHintOf(a->family()));
        readModule(*a, image);
        if (!c.json) {
            c.emit({}, image.describe(KORVEL_MODULE_FORMAT_TEXT, *hex));
            return;
        }
        Json j = {{"family", a->family().option}};
        const Json description = image.json(*hex);
        for (const auto& [key, value] : description.items()) {
            j[key] = value;
        }
        c.emit(j, {});
    });
}

} // namespace Korvel::Cli
