// The C interface of the module description (include/korvel/module.h) over
// src/module_info. No exception leaves it: a failed allocation is reported as
// KORVEL_MODULE_NO_MEMORY.
#include <korvel/module.h>

#include "module_info/describe.h"

#include <cstring>
#include <new>

// The opaque handle C callers hold. It keeps the image by value, so deleting the handle destroys
// the image with it.
struct korvel_module_image {
    Korvel::ModuleInfo::ModuleImage image;
};

namespace {

using Korvel::ModuleInfo::ModuleImage;

// Maps the C++ result to the C code. The switch has no default, so a compiler can warn when an
// enumerator is added; the return after it answers for a value outside the enumeration.
int resultCode(ModuleImage::Result r) {
    switch (r) {
    case ModuleImage::Result::Ok:
        return KORVEL_MODULE_OK;
    case ModuleImage::Result::BadArgument:
        return KORVEL_MODULE_BAD_ARGUMENT;
    case ModuleImage::Result::TooManyPages:
        return KORVEL_MODULE_TOO_MANY_PAGES;
    }
    return KORVEL_MODULE_BAD_ARGUMENT;
}

// Runs f and turns whatever it throws into onNoMemory. The return type is taken from f, so both
// outcomes have the same type, and noexcept keeps the promise towards C callers.
template <typename F> auto guarded(F&& f, decltype(f()) onNoMemory) noexcept -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        return onNoMemory;
    }
}

} // namespace

extern "C" {

KORVEL_MODULE_API korvel_module_image* korvel_module_image_new(int layout) {
    // The range is checked before the cast below, because a cast from int to the enumeration
    // checks nothing itself.
    if (layout < KORVEL_MODULE_LAYOUT_AUTO || layout > KORVEL_MODULE_LAYOUT_CMIS) {
        return nullptr;
    }
    // A failed allocation of the handle gives null, the same answer as a bad layout, so the caller
    // cannot tell the two apart.
    return new (std::nothrow)
        korvel_module_image{ModuleImage(static_cast<Korvel::ModuleInfo::Layout>(layout))};
}

KORVEL_MODULE_API void korvel_module_image_free(korvel_module_image* image) {
    delete image;
}

KORVEL_MODULE_API int korvel_module_image_add(korvel_module_image* image, unsigned address,
                                              unsigned bank, unsigned page, unsigned offset,
                                              const uint8_t* bytes, size_t count) {
    // Null bytes are accepted with a count of 0 and become an empty span; with any other count the
    // span would point at nothing.
    if (image == nullptr || (bytes == nullptr && count > 0)) {
        return KORVEL_MODULE_BAD_ARGUMENT;
    }
    return guarded(
        [&] {
            return resultCode(image->image.add(address, bank, page, offset,
                                               std::span<const std::uint8_t>(bytes, count)));
        },
        KORVEL_MODULE_NO_MEMORY);
}

KORVEL_MODULE_API int korvel_module_image_mark_unavailable(korvel_module_image* image,
                                                           unsigned address, unsigned bank,
                                                           unsigned page, unsigned offset,
                                                           size_t count) {
    if (image == nullptr) {
        return KORVEL_MODULE_BAD_ARGUMENT;
    }
    return guarded(
        [&] {
            return resultCode(image->image.markUnavailable(address, bank, page, offset, count));
        },
        KORVEL_MODULE_NO_MEMORY);
}

KORVEL_MODULE_API int korvel_module_image_forget_live(korvel_module_image* image) {
    if (image == nullptr) {
        return KORVEL_MODULE_BAD_ARGUMENT;
    }
    Korvel::ModuleInfo::forgetLive(image->image);
    return KORVEL_MODULE_OK;
}

// Answers 1 with the read filled in, 0 when nothing is left to read, or the bad argument code, in
// which case next is not touched.
KORVEL_MODULE_API int korvel_module_next_read(const korvel_module_image* image,
                                              korvel_module_read* next) {
    if (image == nullptr || next == nullptr) {
        return KORVEL_MODULE_BAD_ARGUMENT;
    }
    const auto planned = Korvel::ModuleInfo::nextRead(image->image);
    if (!planned) {
        // Clears the record so that a caller who ignores the 0 does not repeat the previous read.
        std::memset(next, 0, sizeof *next);
        return 0;
    }
    next->address = planned->address;
    next->bank = planned->bank;
    next->page = planned->page;
    next->offset = planned->offset;
    next->length = planned->length;
    // The two bits are independent: a read may need the page selected, the bank, both or neither.
    next->select = static_cast<uint8_t>((planned->selectPage ? KORVEL_MODULE_SELECT_PAGE : 0) |
                                        (planned->selectBank ? KORVEL_MODULE_SELECT_BANK : 0));
    return 1;
}

KORVEL_MODULE_API int64_t korvel_module_describe(const korvel_module_image* image, int format,
                                                 unsigned flags, char* buffer, size_t size) {
    // A null buffer is allowed with size 0, which asks for the length only. Any flag bit other
    // than KORVEL_MODULE_WITH_PAGES is refused instead of ignored.
    if (image == nullptr || (buffer == nullptr && size > 0) ||
        (format != KORVEL_MODULE_FORMAT_JSON && format != KORVEL_MODULE_FORMAT_TEXT) ||
        (flags & ~static_cast<unsigned>(KORVEL_MODULE_WITH_PAGES)) != 0) {
        return KORVEL_MODULE_BAD_ARGUMENT;
    }
    // The lambda names int64_t as its result because guarded takes its own return type, and that
    // of the fallback, from it.
    return guarded(
        [&]() -> int64_t {
            Korvel::ModuleInfo::DescribeOptions options;
            options.withPages = (flags & KORVEL_MODULE_WITH_PAGES) != 0;
            const auto report = Korvel::ModuleInfo::describe(image->image, options);
            const std::string text =
                format == KORVEL_MODULE_FORMAT_JSON ? report.json.dump() + "\n" : report.text;
            // Strictly greater, to leave room for the terminator: a text of 10 characters needs a
            // size of 11. With a size of 10 the buffer gets an empty string, never a cut text, and
            // the return value is still 10, so the caller can retry with one more than that.
            if (size > text.size()) {
                std::memcpy(buffer, text.data(), text.size());
                buffer[text.size()] = '\0';
            } else if (size > 0) {
                buffer[0] = '\0';
            }
            return static_cast<int64_t>(text.size());
        },
        int64_t{KORVEL_MODULE_NO_MEMORY});
}

} // extern "C"
