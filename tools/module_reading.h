// Reading a module's management memory through the instrument and describing it with the
// module description of korvel-decode (<korvel/module.h>), which the Python binding shares.
#pragma once

#include "session.h"

#include <korvel/module.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace Korvel::Cli {

// An image of what was read, owned.
class ModuleImage {
public:
    explicit ModuleImage(int layoutHint);
    korvel_module_image* get() const { return image_.get(); }

    // The description as text (`ethtool -m` lines) or JSON; withPages adds every half-page.
    std::string describe(int format, bool withPages) const;
    nlohmann::ordered_json json(bool withPages = false) const;

private:
    struct Free {
        void operator()(korvel_module_image* image) const { korvel_module_image_free(image); }
    };
    std::unique_ptr<korvel_module_image, Free> image_;
};

// The layout to fall back on when the identifier byte names none: the family's own.
int layoutHintOf(const FamilyInfo& family);

// Reads every half-page the description still needs, in the order it asks for them, and puts
// page 00h and bank 0 back when it changed them. A page the module does not select (the
// select reads back otherwise) or that fails to read is marked unavailable and reported on
// standard error; only the lower memory at A0h is required (CliError without it).
void readModule(const Analyzer& analyzer, ModuleImage& image);

} // namespace Korvel::Cli
