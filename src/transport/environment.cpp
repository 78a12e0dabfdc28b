#include "transport/environment.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace Korvel {

std::optional<std::string> readEnvironment(const char* name) {
#if defined(_WIN32)
    // A DLL linked with its own C runtime holds a copy of the environment taken when it was
    // loaded; getenv would never see what the host sets later.
    std::string value(64, '\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string(); // set, and empty
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length); // the size it needs, terminator included
    }
#else
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

} // namespace Korvel
