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
// The same as a word for JSON: "complete", "short_reply", "not_done", "status_N".
std::string statusWord(std::int32_t status);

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
    // One read of `length` (1 to 255) bytes from `offset`; the library's status, with the bytes
    // that arrived (none for an address that nobody acknowledges).
    std::int32_t tryRead(std::uint8_t address, std::uint8_t offset, std::uint8_t length,
                         std::vector<std::uint8_t>& bytes) const;

    // Throws CliError (EXIT_TRANSFER_FAILED) naming the request and the status it got unless
    // the status is 1 (complete).
    static void require(std::int32_t status, const char* request);

private:
    const DriverApi& api_;
    const FamilyInfo& info_;
    AnalyzerHandle handle_ = nullptr;
    bool opened_ = false;
};

// A page (and, in CMIS memories, a bank) of a paged module memory selected for the life of
// the object: the select bytes (127; 126 and 127 with a bank, written together as CMIS asks)
// are read first, written, read back to check that the module took them, and restored by
// restore(), or by the destructor when an access between failed.
class PageSelection {
public:
    static constexpr std::uint8_t kBankSelect = 126;
    static constexpr std::uint8_t kPageSelect = 127;

    // Without page and bank nothing is selected or restored. Throws CliError when the module
    // does not take the page or bank (it keeps its old select value, as the management
    // standards ask for unsupported pages), after putting back what was selected before.
    PageSelection(const Analyzer& analyzer, std::uint8_t address, std::optional<std::uint8_t> page,
                  std::optional<std::uint8_t> bank);
    ~PageSelection();
    PageSelection(const PageSelection&) = delete;
    PageSelection& operator=(const PageSelection&) = delete;

    // Puts back the page (and bank) that were selected before; throws when that fails.
    void restore();

private:
    void write(std::uint8_t page, std::optional<std::uint8_t> bank) const;

    const Analyzer& analyzer_;
    std::uint8_t address_;
    std::optional<std::uint8_t> oldPage_, oldBank_;
    bool bank_ = false;
    bool selected_ = false;
};

} // namespace Korvel::Cli
