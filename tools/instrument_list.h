// Several instruments of one family: listing them all, and choosing one.
//
// The driver library finds an instrument per family; the family's variable KORVEL_INSTRUMENT_...
// (a serial number, an instance identifier or index:N) makes its discovery see only the one it
// names. The tool chooses through the same variables, so that --instrument does exactly what
// the variable does for an unchanged host program.
#pragma once

#include "cli_context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvel::Cli {

struct AttachedInstrument {
    std::int32_t family;
    std::int32_t index;          // among the family's instruments: what index:N names
    std::int32_t interfaceIndex; // among every instrument, in discovery order
    std::string serial;
    std::string instanceId;
    std::string devicePath;
    std::optional<bool> chosen; // by the family's variable; nullopt while it is not set
};

// Every attached instrument in discovery order: the simulated bench's own list with --sim,
// else the platform's discovery, run by the tool itself since no export of the driver library
// lists instruments.
std::vector<AttachedInstrument> attachedInstruments(Context& context);

// The value of the family's variable, or nullopt when it is not set.
std::optional<std::string> instrumentVariable(const FamilyInfo& family);
// Sets (or, with nullopt, removes) the family's variable in this process.
void setInstrumentVariable(const FamilyInfo& family, const std::optional<std::string>& value);

// --instrument: every family's variable names the instrument, so that exactly its family
// finds one.
void chooseInstrument(const std::string& value);

// Sets the family's variable for the life of the object and puts back what it held.
class FamilyChoice {
public:
    FamilyChoice(const FamilyInfo& family, const std::string& value);
    ~FamilyChoice();
    FamilyChoice(const FamilyChoice&) = delete;
    FamilyChoice& operator=(const FamilyChoice&) = delete;

private:
    const FamilyInfo& family_;
    std::optional<std::string> saved_;
};

} // namespace Korvel::Cli
