// One analyzer of the loaded driver library, with its port open for the life of the object.
#pragma once

#include "driver_library.h"
#include "family.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvel::Cli {

// "complete", "short reply", "not done"; the number itself for anything else.
std::string statusName(std::int32_t status);

class Analyzer {
public:
    // Creates the family's analyzer; with openPort, opens its port or throws
    // "no instrument of family SFP attached".
    Analyzer(const DriverLibrary& library, std::int32_t family, bool openPort = true);
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    AnalyzerHandle handle() const { return handle_; }
    const DriverApi& api() const { return api_; }
    const FamilyInfo& family() const { return info_; }

    // Reads `length` bytes with the usual sequence: the offset written with the bus kept
    // (unless no offset is given), then a read from a repeated START to a STOP.
    std::vector<std::uint8_t> readRegisters(std::uint8_t address,
                                            std::optional<std::uint8_t> offset,
                                            std::size_t length) const;
    // Writes the offset and the bytes in one transfer.
    void writeRegisters(std::uint8_t address, std::uint8_t offset,
                        const std::vector<std::uint8_t>& bytes) const;

    // Throws CliError (EXIT_TRANSFER_FAILED) naming the request and the status it got unless
    // the status is 1 (complete).
    static void require(std::int32_t status, const char* request);

private:
    const DriverApi& api_;
    const FamilyInfo& info_;
    AnalyzerHandle handle_ = nullptr;
    bool opened_ = false;
};

} // namespace Korvel::Cli
