// A module's memory written byte by byte in a test, read into an image through the C
// interface the way the tool and the binding read a real one: the plan says which half-page
// comes next, the fake module answers it (or lacks it).
#pragma once

#include <korvel/module.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace Korvel::Testing {

using Json = nlohmann::json;
using Bytes128 = std::array<std::uint8_t, 128>;

// One address's memory: offsets 0-127, and the upper halves by (bank, page).
struct FakeMemory {
    Bytes128 lower{};
    std::map<std::pair<unsigned, unsigned>, Bytes128> upper; // (bank, page)

    // Offsets as the memory map gives them: 0-127 lower, 128-255 the upper page.
    void put(unsigned offset, std::uint8_t value, unsigned page = 0, unsigned bank = 0) {
        if (offset < 128) {
            lower[offset] = value;
        } else {
            upper[{bank, page}][offset - 128] = value;
        }
    }
    void put16(unsigned offset, std::uint16_t value, unsigned page = 0, unsigned bank = 0) {
        put(offset, static_cast<std::uint8_t>(value >> 8), page, bank);
        put(offset + 1, static_cast<std::uint8_t>(value), page, bank);
    }
    // Space-padded ASCII, as the vendor fields are.
    void putText(unsigned offset, std::size_t width, const char* text, unsigned page = 0) {
        for (std::size_t i = 0; i < width; ++i) {
            put(offset + static_cast<unsigned>(i),
                i < std::strlen(text) ? static_cast<std::uint8_t>(text[i]) : ' ', page);
        }
    }
};

struct PlannedRead {
    unsigned address, bank, page, offset, length, select;
    bool operator==(const PlannedRead&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PlannedRead& r) {
    return out << "{0x" << std::hex << r.address << std::dec << " bank " << r.bank << " page "
               << r.page << " offset " << r.offset << " length " << r.length << " select "
               << r.select << "}";
}

class Image {
public:
    explicit Image(int hint = KORVEL_MODULE_LAYOUT_AUTO) : image_(korvel_module_image_new(hint)) {}
    ~Image() { korvel_module_image_free(image_); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    korvel_module_image* get() const { return image_; }

    // Reads what the plan asks for from the fake module's memories (by 8-bit address), as a
    // host does; a half the module lacks is marked unavailable. Returns the reads made.
    std::vector<PlannedRead> load(const std::map<unsigned, FakeMemory>& memories) {
        std::vector<PlannedRead> reads;
        korvel_module_read next;
        while (korvel_module_next_read(image_, &next) == 1) {
            reads.push_back(
                {next.address, next.bank, next.page, next.offset, next.length, next.select});
            if (reads.size() > 16) {
                ADD_FAILURE() << "the plan does not end";
                break;
            }
            const auto m = memories.find(next.address);
            const Bytes128* half = nullptr;
            if (m != memories.end()) {
                if (next.offset == 0) {
                    half = &m->second.lower;
                } else if (auto u = m->second.upper.find({next.bank, next.page});
                           u != m->second.upper.end()) {
                    half = &u->second;
                }
            }
            if (half == nullptr) {
                EXPECT_EQ(korvel_module_image_mark_unavailable(image_, next.address, next.bank,
                                                               next.page, next.offset, next.length),
                          KORVEL_MODULE_OK);
            } else {
                EXPECT_EQ(korvel_module_image_add(image_, next.address, next.bank, next.page,
                                                  next.offset, half->data(), half->size()),
                          KORVEL_MODULE_OK);
            }
        }
        return reads;
    }

    std::string describe(int format, unsigned flags = 0) const {
        const std::int64_t n = korvel_module_describe(image_, format, flags, nullptr, 0);
        EXPECT_GE(n, 0);
        std::string text(static_cast<std::size_t>(n < 0 ? 0 : n) + 1, '\0');
        EXPECT_EQ(korvel_module_describe(image_, format, flags, text.data(), text.size()), n);
        text.resize(text.size() - 1);
        return text;
    }
    Json json(unsigned flags = 0) const {
        return Json::parse(describe(KORVEL_MODULE_FORMAT_JSON, flags));
    }
    std::string text(unsigned flags = 0) const {
        return describe(KORVEL_MODULE_FORMAT_TEXT, flags);
    }

private:
    korvel_module_image* image_;
};

// The ethtool-style line "\t<label padded to 41> : <value>\n".
inline std::string line(const std::string& label, const std::string& value) {
    std::string out = "\t" + label;
    out.append(label.size() < 41 ? 41 - label.size() : 0, ' ');
    return out + " : " + value + "\n";
}

// The value a JSON pointer names, or null when the path is missing.
inline Json at(const Json& j, const std::string& pointer) {
    const Json::json_pointer p(pointer);
    return j.contains(p) ? j.at(p) : Json();
}

} // namespace Korvel::Testing
