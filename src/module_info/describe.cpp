/*
 * Chooses a management layout from the identifier byte, plans the reads a module needs, and turns
 * the resulting image into a report of text and JSON. nextRead names one half at a time; the
 * caller stores its bytes or marks it unavailable and asks again until nothing comes back, then
 * calls describe. forgetLive drops halves so that the same loop reads them afresh. All state sits
 * in the ModuleImage, and layoutOf steers each of these steps, so the lower half of A0h has to
 * come first.
 */
#include "module_info/describe.h"

#include "module_info/layouts.h"

namespace Korvel::ModuleInfo {

Layout layoutOf(const ModuleImage& image) {
    // Null also when just some of the 128 bytes were read, so the hint decides even if byte 0
    // itself is there.
    const Half* lower = image.lower(kModuleAddress);
    if (lower != nullptr) {
        // SFF-8024 identifiers: which management layout the module follows.
        switch ((*lower)[0]) {
        case 0x02:
        case 0x03:
            return Layout::Sff8472;
        case 0x0C:
        case 0x0D:
        case 0x11:
            return Layout::Sff8636;
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1E:
        case 0x1F:
        case 0x20:
            return Layout::Cmis;
        default:
            break;
        }
    }
    return image.hint();
}

std::string_view layoutKey(Layout layout) {
    switch (layout) {
    case Layout::Sff8472:
        return "sff8472";
    case Layout::Sff8636:
        return "sff8636";
    case Layout::Cmis:
        return "cmis";
    case Layout::Unknown:
        break;
    }
    return "unknown";
}

namespace {

std::string_view layoutTitle(Layout layout) {
    switch (layout) {
    case Layout::Sff8472:
        return "SFF-8472";
    case Layout::Sff8636:
        return "SFF-8636";
    case Layout::Cmis:
        return "CMIS";
    case Layout::Unknown:
        break;
    }
    return "unknown";
}

// "A0h lower memory, bytes 0-127", "A0h page 03h, bytes 128-255", "A0h bank 0 page 11h, ...";
// the flat memories of SFF-8472 are just "A2h bytes 0-127".
std::string halfTitle(const HalfKey& key, Layout layout) {
    // Only page 0 of bank 0 counts as flat: upper page 02h at A2h is titled "A2h page 02h, bytes
    // 128-255" in SFF-8472 too.
    const bool flat = layout == Layout::Sff8472 && key.bank == 0 && key.page == 0;
    if (!key.upper) {
        return flat ? format("%02Xh bytes 0-127", key.address)
                    : format("%02Xh lower memory, bytes 0-127", key.address);
    }
    if (flat) {
        return format("%02Xh bytes 128-255", key.address);
    }
    if (layout == Layout::Cmis && key.page >= 0x10) {
        return format("%02Xh bank %u page %02Xh, bytes 128-255", key.address, key.bank, key.page);
    }
    return format("%02Xh page %02Xh, bytes 128-255", key.address, key.page);
}

// A half with 100 bytes read and the rest refused is "unavailable"; "incomplete" is left for a
// part-read half without that mark. The views are of string literals, so describe can pass their
// data() to %s.
std::string_view statusOf(const ModuleImage::Entry& e) {
    if (e.complete()) {
        return "read";
    }
    return e.unavailable ? "unavailable" : "incomplete";
}

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, const ModuleImage::Entry& e, unsigned i) {
    if (e.present[i]) {
        out += kHexDigits[e.bytes[i] >> 4];
        out += kHexDigits[e.bytes[i] & 0x0F];
    } else {
        out += "--";
    }
}

// The dump xxd prints, with the memory map's offsets; "--" for bytes not read.
std::string dumpHalf(const ModuleImage::Entry& e, unsigned base) {
    std::string out;
    // Eight rows of 68 characters: 10 for offset and colon, 40 for sixteen bytes in spaced pairs,
    // 1 space, 16 of ASCII and the newline.
    out.reserve(8 * 68);
    for (unsigned row = 0; row < kHalfSize; row += 16) {
        out += format("%08x: ", base + row);
        std::string ascii;
        for (unsigned k = 0; k < 16; ++k) {
            const unsigned i = row + k;
            appendHex(out, e, i);
            const std::uint8_t b = e.bytes[i];
            ascii += !e.present[i] ? ' ' : (b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
            if (k % 2 == 1) {
                out += ' ';
            }
        }
        out += ' ';
        out += ascii;
        out += '\n';
    }
    return out;
}

std::string hexOf(const ModuleImage::Entry& e) {
    std::string out;
    out.reserve(kHalfSize * 3);
    for (unsigned i = 0; i < kHalfSize; ++i) {
        if (i > 0) {
            out += ' ';
        }
        appendHex(out, e, i);
    }
    return out;
}

JsonValue pagesJson(const ModuleImage& image, bool withBytes) {
    JsonValue list = JsonValue::array();
    // Map order follows HalfKey's members: by address, then lower before upper, then bank, then
    // page. Incomplete and unavailable halves are listed too, told apart by status.
    for (const auto& [key, entry] : image.halves()) {
        JsonValue j = JsonValue::object();
        j.set("address", JsonValue::integer(key.address));
        j.set("memory", JsonValue::string(key.upper ? "upper" : "lower"));
        j.set("bank", JsonValue::integer(key.bank));
        j.set("page", JsonValue::integer(key.page));
        j.set("offset", JsonValue::integer(key.upper ? 128 : 0));
        j.set("status", JsonValue::string(statusOf(entry)));
        if (withBytes) {
            j.set("hex", JsonValue::string(hexOf(entry)));
        }
        list.push(std::move(j));
    }
    return list;
}

} // namespace

Report describe(const ModuleImage& image, const DescribeOptions& options) {
    Report r;
    const Layout layout = layoutOf(image);
    r.json.set("layout", JsonValue::string(layoutKey(layout)));
    r.json.set("standard", JsonValue::string(layoutTitle(layout)));
    const Half* lower = image.lower(kModuleAddress);
    // A hint can name a layout while this half is missing, so the test comes before the switch,
    // whose Unknown case dereferences the pointer. Both keys are still written, as null.
    if (lower == nullptr) {
        r.json.set("identifier", JsonValue());
        r.json.set("diagnostics", JsonValue());
    } else {
        switch (layout) {
        case Layout::Sff8472:
            describeSff8472(image, r);
            break;
        case Layout::Sff8636:
            describeSff8636(image, r);
            break;
        case Layout::Cmis:
            describeCmis(image, r);
            break;
        case Layout::Unknown:
            r.line("Identifier", codeText(Tables::identifier, (*lower)[0]));
            r.json.set("identifier", codeJson(Tables::identifier, (*lower)[0]));
            r.json.set("diagnostics", JsonValue());
            break;
        }
    }
    r.json.set("pages", pagesJson(image, options.withPages));
    if (options.withPages) {
        for (const auto& [key, entry] : image.halves()) {
            r.text += '\n' + halfTitle(key, layout) + format(" (%s):\n", statusOf(entry).data());
            r.text += dumpHalf(entry, key.upper ? 128 : 0);
        }
    }
    return r;
}

namespace {

// The halves each layout needs, in reading order; `condition` says whether one is needed
// given what the earlier ones hold.
struct Need {
    HalfKey key;
    bool select;
};

// Skips halves that are complete or marked unavailable and plans the first of the others. A half
// with 64 of its bytes stored is asked for again in full, so a caller that neither completes nor
// marks it keeps getting the same plan.
std::optional<PlannedRead> firstMissing(const ModuleImage& image, std::span<const Need> needs,
                                        bool banked) {
    for (const Need& n : needs) {
        // known() comes first because at() throws for a key the map does not hold.
        if (image.known(n.key) &&
            (image.half(n.key) != nullptr || image.halves().at(n.key).unavailable)) {
            continue;
        }
        PlannedRead r;
        r.address = n.key.address;
        r.bank = n.key.bank;
        r.page = n.key.page;
        r.offset = n.key.upper ? 128 : 0;
        r.length = kHalfSize;
        r.selectPage = n.select;
        r.selectBank = n.select && banked;
        return r;
    }
    return std::nullopt;
}

// Bank and page must be 0 here, as ModuleImage::place stores them for lower halves; other values
// would never match.
constexpr HalfKey lowerOf(std::uint8_t address) {
    return {address, false, 0, 0};
}
constexpr HalfKey pageOf(std::uint8_t page, std::uint8_t bank = 0) {
    return {kModuleAddress, true, bank, page};
}

} // namespace

std::optional<PlannedRead> nextRead(const ModuleImage& image) {
    const Need lower[] = {{lowerOf(kModuleAddress), false}};
    if (auto r = firstMissing(image, lower, false)) {
        return r;
    }
    const Half* lo = image.lower(kModuleAddress);
    if (lo == nullptr) {
        return std::nullopt; // the module gave nothing to go on
    }
    switch (layoutOf(image)) {
    case Layout::Sff8472: {
        // A2h holds diagnostics when byte 92 says they are implemented and byte 94 names the
        // revision they follow; with an address change required it is not reachable as is.
        const bool diagnostics =
            ((*lo)[92] & 0x40) != 0 && ((*lo)[92] & 0x04) == 0 && (*lo)[94] != 0;
        // The conditional half stands last so that first(1) can drop it. With byte 94 nonzero,
        // 0x68 in byte 92 keeps A2h in the plan, while 0x6C drops it because bit 2 is set.
        const Need flat[] = {{pageOf(0x00), false}, {lowerOf(kDiagnosticsAddress), false}};
        return firstMissing(image, std::span(flat).first(diagnostics ? 2 : 1), false);
    }
    case Layout::Sff8636: {
        // Bit 2 of byte 2 set means flat memory: 0x04 there plans page 00h alone, 0x02 adds page
        // 03h.
        const bool paged = ((*lo)[2] & 0x04) == 0;
        const Need pages[] = {{pageOf(0x00), true}, {pageOf(0x03), true}};
        return firstMissing(image, std::span(pages).first(paged ? 2 : 1), false);
    }
    case Layout::Cmis: {
        // CMIS keeps its flat memory flag in bit 7 of byte 2; when it is set, only page 00h is
        // planned.
        const bool paged = ((*lo)[2] & 0x80) == 0;
        const Need pages[] = {{pageOf(0x00), true},
                              {pageOf(0x01), true},
                              {pageOf(0x02), true},
                              {pageOf(0x11, 0), true}};
        return firstMissing(image, std::span(pages).first(paged ? 4 : 1), true);
    }
    case Layout::Unknown:
        break;
    }
    return std::nullopt;
}

void forgetLive(ModuleImage& image) {
    // layoutOf runs once, before any erasing: dropping the A0h lower half takes the identifier
    // with it, and until it is read again the hint decides the layout. Erasing also removes an
    // unavailable mark, so a half that failed earlier is tried again.
    switch (layoutOf(image)) {
    case Layout::Sff8472:
        image.forget(lowerOf(kDiagnosticsAddress));
        break;
    case Layout::Sff8636:
        image.forget(lowerOf(kModuleAddress));
        break;
    case Layout::Cmis:
        image.forget(lowerOf(kModuleAddress));
        image.forget(pageOf(0x11, 0));
        break;
    case Layout::Unknown:
        image.forget(lowerOf(kModuleAddress));
        break;
    }
}

} // namespace Korvel::ModuleInfo
