/*
 * Lists attached instruments and steers discovery to one of them through environment variables.
 * Listing takes one of two paths, the simulated library's exported list or the platform's device
 * discovery, and both end in the same AttachedInstrument records or a CliError. Choosing writes
 * the variable named by a family's row, and a scoped object can restore the former value. The
 * environment belongs to the whole process, so a change reaches all code that reads the variable
 * afterwards.
 */
#include "instrument_list.h"

#include "cli_error.h"
#include "transport/instrument_listing.h"
#include "transport/library_device_layer.h"

#include <korvel/sim.h>

#include <cstdlib>
#include <fmt/format.h>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace Korvel::Cli {

namespace {

std::vector<AttachedInstrument> fromSimulatedBench(const DriverLibrary& library) {
    // The function is looked up by name at run time; decltype takes its signature from the header,
    // so the cast follows the declaration.
    const auto list = reinterpret_cast<decltype(&::korvel_sim_list_instruments)>(
        library.symbol("korvel_sim_list_instruments"));
    if (list == nullptr) {
        throw CliError(fmt::format("{} cannot list its instruments", library.path()),
                       EXIT_NO_LIBRARY);
    }
    std::vector<KorvelInstrumentInfo> entries;
    // A null buffer of size 0 asks for the count alone.
    std::int32_t count = list(nullptr, 0);
    // Instruments may come between the two calls: ask again until the list fits.
    while (count > static_cast<std::int32_t>(entries.size())) {
        entries.resize(static_cast<std::size_t>(count));
        count = list(entries.data(), count);
    }
    if (count < 0) {
        throw CliError("the simulated bench refused to list its instruments", EXIT_NO_INSTRUMENT);
    }
    // Drops unused entries when the last call returned fewer than the buffer holds.
    entries.resize(static_cast<std::size_t>(count));
    std::vector<AttachedInstrument> out;
    for (const KorvelInstrumentInfo& e : entries) {
        out.push_back({e.familyType, e.index, e.interfaceIndex, e.serial, e.instanceId,
                       e.devicePath,
                       e.chosen < 0 ? std::nullopt : std::optional<bool>(e.chosen == 1)});
    }
    return out;
}

std::vector<AttachedInstrument> fromPlatform() {
    std::vector<ListedInstrument> listed;
    if (!listInstruments(libraryDeviceLayer(), listed)) {
        throw CliError("the platform refused to list the USB devices", EXIT_NO_INSTRUMENT);
    }
    std::vector<AttachedInstrument> out;
    for (const ListedInstrument& e : listed) {
        out.push_back({static_cast<std::int32_t>(e.family), static_cast<std::int32_t>(e.index),
                       static_cast<std::int32_t>(e.interfaceIndex), e.serial, e.instanceId,
                       e.devicePath, e.chosen});
    }
    return out;
}

} // namespace

std::vector<AttachedInstrument> attachedInstruments(Context& context) {
    DriverLibrary& library = context.library();
    return library.simulated() ? fromSimulatedBench(library) : fromPlatform();
}

std::optional<std::string> instrumentVariable(const FamilyInfo& family) {
    const char* value = std::getenv(std::string(family.instrumentVariable).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void setInstrumentVariable(const FamilyInfo& family, const std::optional<std::string>& value) {
    const std::string name(family.instrumentVariable);
#if defined(_WIN32)
    // An empty string removes the variable from the C runtime's table, which std::getenv reads;
    // the Win32 call removes it with a null pointer instead.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
    SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

void chooseInstrument(const std::string& value) {
    for (const FamilyInfo& family : families()) {
        setInstrumentVariable(family, value);
    }
}

FamilyChoice::FamilyChoice(const FamilyInfo& family, const std::string& value)
    : family_(family), saved_(instrumentVariable(family)) {
    setInstrumentVariable(family_, value);
}

FamilyChoice::~FamilyChoice() {
    setInstrumentVariable(family_, saved_);
}

} // namespace Korvel::Cli
