// The module description's C interface on arbitrary page bytes and arbitrary calls: whatever a
// caller stores, describing must never read out of bounds or abort, the exact-size query must
// hold, the JSON must parse, the same image must give the same text, and the read plan must
// end once every read it asks for is answered.
#include <korvel/module.h>

#include <nlohmann/json.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "module description: %s\n", what);
    std::abort();
}

void expectResult(int result) {
    if (result != KORVEL_MODULE_OK && result != KORVEL_MODULE_BAD_ARGUMENT &&
        result != KORVEL_MODULE_TOO_MANY_PAGES) {
        broken("unexpected result code");
    }
}

// Describes with an exactly sized buffer (so that AddressSanitizer sees a byte written past
// the terminator) and checks the contract.
std::string describe(const korvel_module_image* image, int format, unsigned flags) {
    const std::int64_t n = korvel_module_describe(image, format, flags, nullptr, 0);
    if (n < 0) {
        broken("describe refused a valid image");
    }
    std::vector<char> exact(static_cast<std::size_t>(n) + 1);
    if (korvel_module_describe(image, format, flags, exact.data(), exact.size()) != n) {
        broken("the length changed between the size query and the description");
    }
    if (exact.back() != '\0' || std::strlen(exact.data()) != static_cast<std::size_t>(n)) {
        broken("not exactly the length it gave, or a NUL inside");
    }
    if (n > 0 && flags == 0) {
        std::vector<char> shorter(static_cast<std::size_t>(n));
        if (korvel_module_describe(image, format, flags, shorter.data(), shorter.size()) != n ||
            shorter[0] != '\0') {
            broken("a buffer one byte short was not left empty");
        }
    }
    return std::string(exact.data(), static_cast<std::size_t>(n));
}

void checkDescriptions(const korvel_module_image* image) {
    for (const unsigned flags : {0u, unsigned{KORVEL_MODULE_WITH_PAGES}}) {
        const std::string json = describe(image, KORVEL_MODULE_FORMAT_JSON, flags);
        const auto parsed = nlohmann::json::parse(json, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("layout") ||
            !parsed.contains("diagnostics") || !parsed["pages"].is_array()) {
            broken("the JSON is not a description");
        }
        if (describe(image, KORVEL_MODULE_FORMAT_JSON, flags) != json) {
            broken("the same image described differently");
        }
        describe(image, KORVEL_MODULE_FORMAT_TEXT, flags);
    }
}

// Answers every read the plan asks for with the fuzzer's bytes (or marks it unavailable).
void followPlan(korvel_module_image* image, FuzzedDataProvider& in) {
    korvel_module_read next;
    for (int reads = 0;; ++reads) {
        const int more = korvel_module_next_read(image, &next);
        if (more == 0) {
            return;
        }
        if (more != 1 || reads == 16) {
            broken("the read plan does not end");
        }
        if (next.length != 128 || (next.offset != 0 && next.offset != 128)) {
            broken("a planned read is not a half-page");
        }
        if (in.ConsumeBool()) {
            expectResult(korvel_module_image_mark_unavailable(image, next.address, next.bank,
                                                              next.page, next.offset, next.length));
        } else {
            std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(next.length);
            bytes.resize(next.length);
            expectResult(korvel_module_image_add(image, next.address, next.bank, next.page,
                                                 next.offset, bytes.data(), bytes.size()));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    korvel_module_image* image = korvel_module_image_new(in.ConsumeIntegralInRange(0, 3));
    if (image == nullptr) {
        broken("no image");
    }
    for (int operations = 0; in.remaining_bytes() > 0 && operations < 64; ++operations) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: {
            // Any address, bank, page and offset, also out of range, with any bytes.
            const unsigned address = in.ConsumeIntegralInRange(0, 0x110);
            const unsigned bank = in.ConsumeIntegralInRange(0, 0x110);
            const unsigned page = in.ConsumeIntegralInRange(0, 0x110);
            const unsigned offset = in.ConsumeIntegralInRange(0, 0x110);
            const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 260));
            expectResult(korvel_module_image_add(image, address, bank, page, offset, bytes.data(),
                                                 bytes.size()));
            break;
        }
        case 1:
            expectResult(korvel_module_image_mark_unavailable(
                image, in.ConsumeIntegralInRange(0, 0x110), in.ConsumeIntegralInRange(0, 0x110),
                in.ConsumeIntegralInRange(0, 0x110), in.ConsumeIntegralInRange(0, 0x110),
                in.ConsumeIntegralInRange(0, 260)));
            break;
        case 2:
            expectResult(korvel_module_image_forget_live(image));
            break;
        case 3:
            followPlan(image, in);
            break;
        default: {
            // A description in between: valid JSON whatever the image holds so far.
            const std::string json = describe(image, KORVEL_MODULE_FORMAT_JSON, 0);
            if (!nlohmann::json::accept(json)) {
                broken("the JSON does not parse");
            }
            break;
        }
        }
    }
    followPlan(image, in); // with the input spent: every planned read is answered with zeros
    checkDescriptions(image);
    korvel_module_image_free(image);
    return 0;
}
