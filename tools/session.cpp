/*
 * Creates a family's analyzer through the driver library's function table and runs I2C register
 * transfers on it. Each transfer yields a status code; readRegisters() and writeRegisters() turn
 * anything but complete into a CliError, while tryRead() hands the code back to the caller.
 * PageSelection builds on those two calls to switch a module's page and put the old one back. It
 * keeps a reference to its Analyzer, so the analyzer has to outlive it, and the port must be open
 * before the first transfer.
 */
#include "session.h"

#include "cli_context.h"
#include "cli_error.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace Korvel::Cli {

std::string statusName(std::int32_t status) {
    switch (status) {
    case KORVEL_STATUS_NOT_DONE:
        return "not done";
    case KORVEL_STATUS_COMPLETE:
        return "complete";
    case KORVEL_STATUS_SHORT_REPLY:
        return "short reply";
    // A code without a name gives its bare number: if 7 is such a code, require() reports "failed
    // with status 7 (7)".
    default:
        return fmt::format("{}", status);
    }
}

std::string statusWord(std::int32_t status) {
    switch (status) {
    case KORVEL_STATUS_NOT_DONE:
        return "not_done";
    case KORVEL_STATUS_COMPLETE:
        return "complete";
    case KORVEL_STATUS_SHORT_REPLY:
        return "short_reply";
    default:
        return fmt::format("status_{}", status);
    }
}

Analyzer::Analyzer(const DriverLibrary& library, std::int32_t family, bool openPort)
    : api_(library.api()), info_(familyInfo(family)) {
    handle_ = api_.CreateAnalyzerWrapper(family);
    if (!handle_) {
        throw CliError(fmt::format("the driver library refused family {}", info_.name),
                       EXIT_NO_LIBRARY);
    }
    // Without the port, opened_ stays false and the destructor destroys the wrapper without
    // closing a port.
    if (!openPort) {
        return;
    }
    std::string missing = fmt::format("no instrument of family {} attached", info_.name);
    if (const char* choice = std::getenv(std::string(info_.instrumentVariable).c_str())) {
        missing += fmt::format(" that {}={} chooses", info_.instrumentVariable, choice);
    }
    // A constructor that throws gets no destructor call, so this path and the next release the
    // handle themselves.
    if (api_.GetDeviceCount(handle_) != 1) {
        api_.DestroyAnalyzerWrapper(handle_);
        throw CliError(missing, EXIT_NO_INSTRUMENT);
    }
    if (api_.OpenUSBPort(handle_) != 1) {
        api_.DestroyAnalyzerWrapper(handle_);
        throw CliError(fmt::format("the port of the {} instrument did not open", info_.name),
                       EXIT_NO_INSTRUMENT);
    }
    opened_ = true;
}

Analyzer::~Analyzer() {
    // Close comes before destroy because closing still needs the handle.
    if (opened_) {
        api_.CloseUSBPort(handle_);
    }
    api_.DestroyAnalyzerWrapper(handle_);
}

std::vector<std::uint8_t> Analyzer::readRegisters(std::uint8_t address,
                                                  std::optional<std::uint8_t> offset,
                                                  std::size_t length) const {
    std::vector<std::uint8_t> bytes(length, 0);
    std::size_t done = 0;
    // A read of 200 bytes from offset 0 takes two rounds: 128 bytes from offset 0, then 72 from
    // offset 128. Without an offset no address is written, and each piece goes on from wherever
    // the device stands. A length of 0 makes no transfer and returns an empty vector.
    while (done < length) {
        // Pieces of 128 keep every read inside one page of a module's memory.
        const std::size_t piece = std::min<std::size_t>(128, length - done);
        if (offset) {
            const auto at = static_cast<std::uint8_t>(*offset + done);
            require(api_.I2C_Master_Write(handle_, address, &at, 1, 1, 0),
                    "I2C_Master_Write (offset)");
        }
        const std::int32_t status = api_.I2C_Master_Read(handle_, address, bytes.data() + done,
                                                         static_cast<std::uint8_t>(piece), 1, 1);
        // Tested ahead of require(), which would throw as well but with less to say about the
        // cause.
        if (status == KORVEL_STATUS_SHORT_REPLY) {
            throw CliError(fmt::format("I2C_Master_Read failed with status 2 (short reply): "
                                       "the device at {} did not deliver {} byte{} (no device "
                                       "answers at that address, or it stopped early)",
                                       addressText(address), piece, piece == 1 ? "" : "s"),
                           EXIT_TRANSFER_FAILED);
        }
        require(status, "I2C_Master_Read");
        done += piece;
    }
    return bytes;
}

void Analyzer::writeRegisters(std::uint8_t address, std::uint8_t offset,
                              const std::vector<std::uint8_t>& bytes) const {
    std::vector<std::uint8_t> data{offset};
    data.insert(data.end(), bytes.begin(), bytes.end());
    // The transfer length is passed as one byte and counts the offset too: 254 data bytes make
    // 255, while one more would make 256 and be cast to 0.
    if (data.size() > 255) {
        throw CliError("at most 254 data bytes fit one transfer after the offset");
    }
    require(api_.I2C_Master_Write(handle_, address, data.data(),
                                  static_cast<std::uint8_t>(data.size()), 1, 1),
            "I2C_Master_Write");
}

std::int32_t Analyzer::tryRead(std::uint8_t address, std::uint8_t offset, std::uint8_t length,
                               std::vector<std::uint8_t>& bytes) const {
    // The buffer keeps `length` entries whatever happens, zeros where nothing was stored, so
    // success shows in the returned status and not in the vector's size.
    bytes.assign(length, 0);
    const std::int32_t written = api_.I2C_Master_Write(handle_, address, &offset, 1, 1, 0);
    if (written != KORVEL_STATUS_COMPLETE) {
        return written;
    }
    return api_.I2C_Master_Read(handle_, address, bytes.data(), length, 1, 1);
}

void Analyzer::require(std::int32_t status, const char* request) {
    if (status != KORVEL_STATUS_COMPLETE) {
        throw CliError(
            fmt::format("{} failed with status {} ({})", request, status, statusName(status)),
            EXIT_TRANSFER_FAILED);
    }
}

PageSelection::PageSelection(const Analyzer& analyzer, std::uint8_t address,
                             std::optional<std::uint8_t> page, std::optional<std::uint8_t> bank)
    : analyzer_(analyzer), address_(address), bank_(bank.has_value()) {
    if (!page && !bank) {
        return;
    }
    const std::uint8_t first = bank_ ? kBankSelect : kPageSelect;
    // With a bank, two bytes are read from 126: front() is the bank and back() the page. Without
    // one, the single byte at 127 is the page.
    const auto before = analyzer_.readRegisters(address_, first, bank_ ? 2 : 1);
    oldPage_ = before.back();
    if (bank_) {
        oldBank_ = before.front();
    }
    // A bank alone keeps the page that is selected.
    const std::uint8_t wantedPage = page.value_or(*oldPage_);
    // Set before the write because restore() does nothing while it is false, and the refusal below
    // relies on restore().
    selected_ = true;
    write(wantedPage, bank);
    const auto now = analyzer_.readRegisters(address_, first, bank_ ? 2 : 1);
    std::string refused;
    // The bank is checked first, so when both bytes differ the message names the bank.
    if (bank_ && now.front() != *bank) {
        refused =
            fmt::format("bank {} is not selectable at {}: byte {} reads {} after selecting it",
                        *bank, addressText(address_), kBankSelect, now.front());
    } else if (now.back() != wantedPage) {
        refused = fmt::format(
            "page 0x{:02x} is not selectable at {}: byte {} reads 0x{:02x} after selecting it",
            wantedPage, addressText(address_), kPageSelect, now.back());
    }
    if (!refused.empty()) {
        restore();
        throw CliError(refused);
    }
}

PageSelection::~PageSelection() {
    if (!selected_) {
        return;
    }
    // An exception that leaves a destructor ends the program, so a failed restore is swallowed
    // here. A caller that needs to know calls restore() itself.
    try {
        restore();
    } catch (const std::exception&) {
        // Already failing; the first error is the one reported.
    }
}

void PageSelection::write(std::uint8_t page, std::optional<std::uint8_t> bank) const {
    if (bank) {
        // Bank 1 with page 0x11 goes out as the bytes 126, 1, 0x11 in one transfer.
        analyzer_.writeRegisters(address_, kBankSelect, {*bank, page});
    } else {
        analyzer_.writeRegisters(address_, kPageSelect, {page});
    }
}

void PageSelection::restore() {
    if (!selected_) {
        return;
    }
    // Cleared before the write, so that if it throws, the destructor does not try a second time.
    // oldBank_ is empty when no bank was asked for, and then just the page byte is written.
    selected_ = false;
    write(*oldPage_, oldBank_);
}

} // namespace Korvel::Cli
