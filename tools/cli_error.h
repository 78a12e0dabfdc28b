// One failure of a command: a one-line message and the exit status it ends the program with.
#pragma once

#include <stdexcept>
#include <string>

namespace Korvel::Cli {

enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_BAD_INPUT = 1,       // unknown family, unreadable file, malformed argument
    EXIT_NO_INSTRUMENT = 2,   // nothing attached, or the port did not open
    EXIT_TRANSFER_FAILED = 3, // the instrument did not complete a request
    EXIT_NO_LIBRARY = 4,      // the driver library could not be loaded
    EXIT_OUTPUT_FAILED = 5,   // standard output or an output file could not be written
};

// The machine word for an exit status, as the JSON error object carries it.
constexpr const char* exitKind(int status) {
    switch (status) {
    case EXIT_OK:
        return "ok";
    case EXIT_NO_INSTRUMENT:
        return "no_instrument";
    case EXIT_TRANSFER_FAILED:
        return "transfer_failed";
    case EXIT_NO_LIBRARY:
        return "no_library";
    case EXIT_OUTPUT_FAILED:
        return "output_failed";
    default:
        return "bad_input";
    }
}

class CliError : public std::runtime_error {
public:
    CliError(const std::string& message, int exitStatus = EXIT_BAD_INPUT)
        : std::runtime_error(message), exitStatus_(exitStatus) {}
    int exitStatus() const { return exitStatus_; }

private:
    int exitStatus_;
};

} // namespace Korvel::Cli
