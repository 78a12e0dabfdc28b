// Setting an environment variable for the length of a scope, the way a host process would:
// on Windows in the process environment block, which is what the library reads there.
#pragma once

#include <optional>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace Korvel::Testing {

inline void setVariable(const char* name, const std::optional<std::string>& value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

inline std::optional<std::string> variable(const char* name) {
#if defined(_WIN32)
    char buffer[1024];
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
    }
    return std::string(buffer, n < sizeof buffer ? n : 0);
#else
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
#endif
}

// Sets (or, with nullopt, removes) the variable and puts back what it held at the end.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value)
        : name_(name), saved_(variable(name)) {
        setVariable(name_.c_str(), value);
    }
    ~ScopedVariable() { setVariable(name_.c_str(), saved_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    void set(const std::optional<std::string>& value) { setVariable(name_.c_str(), value); }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

} // namespace Korvel::Testing
