// The one place the library reads its environment: the variables that choose an instrument.
#pragma once

#include <optional>
#include <string>

namespace Korvel {

// The value of the process's environment variable `name` as it stands now; nullopt when it is
// not set. On Windows it reads the process environment block, not a C runtime's copy, so that
// a value the host set after the library was loaded (by SetEnvironmentVariable, or through its
// own C runtime) is seen.
std::optional<std::string> readEnvironment(const char* name);

} // namespace Korvel
