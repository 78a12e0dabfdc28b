// The C interface's contract: exact sizes, refusals, what is never described, polling.
#include "module_info/module_fixture.h"

namespace Korvel::Testing {
namespace {

// A minimal QSFP memory that several tests share. Byte 0 and byte 128 both hold the identifier
// 0x11, and the temperature word at 22 counts 1/256 °C, so 30 * 256 reads as 30 °C.
FakeMemory smallQsfp() {
    FakeMemory m;
    m.put(0, 0x11);
    m.put16(22, 30 * 256);
    m.put(128, 0x11);
    m.putText(168, 16, "PN");
    // An entry with no bytes set still counts as a page that exists, so Image::load answers the
    // read with zeros. Without it the half would be marked unavailable, and the dump test below
    // expects page 03h as "read".
    m.upper[{0, 3}] = {};
    return m;
}

TEST(ModuleApi, DescribeGivesItsExactSizeFirst) {
    Image image;
    image.load({{0xA0, smallQsfp()}});
    for (const int format : {KORVEL_MODULE_FORMAT_JSON, KORVEL_MODULE_FORMAT_TEXT}) {
        SCOPED_TRACE(format);
        // A null buffer with size 0 only asks for the length. The result leaves out the
        // terminator, so a caller has to allocate n + 1 bytes.
        const std::int64_t n = korvel_module_describe(image.get(), format, 0, nullptr, 0);
        ASSERT_GT(n, 0);
        const auto size = static_cast<std::size_t>(n);
        // One byte short of the terminator: nothing but an empty string, and the same length.
        std::string small(size, 'x');
        EXPECT_EQ(korvel_module_describe(image.get(), format, 0, small.data(), size), n);
        EXPECT_EQ(small[0], '\0');
        EXPECT_EQ(small[1], 'x') << "wrote past the empty string";
        // Exactly enough, with a guard byte after it.
        std::string exact(size + 2, '#');
        // The size passed is one less than the string holds, which leaves the last '#' outside the
        // buffer as the guard. For a length of 10 the string has 12 bytes, 11 are offered, the
        // terminator lands at index 10 and index 11 must stay '#'.
        EXPECT_EQ(korvel_module_describe(image.get(), format, 0, exact.data(), size + 1), n);
        EXPECT_EQ(exact[size], '\0');
        EXPECT_EQ(exact[size + 1], '#');
        EXPECT_EQ(std::strlen(exact.c_str()), size);
        EXPECT_EQ(exact.substr(0, size), image.describe(format)) << "same every time";
    }
}

TEST(ModuleApi, RefusesBadArgumentsAndLeavesTheImageAsItWas) {
    Image image;
    // As long as a whole 256-byte address space, so the longest length passed below (57) stays
    // inside the array and only the offset and length can be the reason for the refusal.
    const std::uint8_t bytes[256] = {0x11};
    struct Case {
        const char* name;
        int result;
    };
    // The calls run here, in order and against one image, while the array is being filled; the
    // loop afterwards only compares results. The range cases sit just beyond the limit: 200 + 57
    // ends at offset 256, one past the last byte, and offset 256 is refused even with a length of
    // 0.
    const Case cases[] = {
        {"null image", korvel_module_image_add(nullptr, 0xA0, 0, 0, 0, bytes, 1)},
        {"null bytes", korvel_module_image_add(image.get(), 0xA0, 0, 0, 0, nullptr, 1)},
        {"past offset 255", korvel_module_image_add(image.get(), 0xA0, 0, 0, 200, bytes, 57)},
        {"offset 256", korvel_module_image_add(image.get(), 0xA0, 0, 0, 256, bytes, 0)},
        {"address 0x100", korvel_module_image_add(image.get(), 0x100, 0, 0, 0, bytes, 1)},
        {"bank 256", korvel_module_image_add(image.get(), 0xA0, 256, 0, 128, bytes, 1)},
        {"page 256", korvel_module_image_add(image.get(), 0xA0, 0, 256, 128, bytes, 1)},
        {"unavailable past 255",
         korvel_module_image_mark_unavailable(image.get(), 0xA0, 0, 0, 255, 2)},
        {"forget on null", korvel_module_image_forget_live(nullptr)},
        {"plan of null", korvel_module_next_read(nullptr, nullptr)},
        {"describe null image",
         static_cast<int>(korvel_module_describe(nullptr, 0, 0, nullptr, 0))},
        {"describe null buffer with a size",
         static_cast<int>(korvel_module_describe(image.get(), 0, 0, nullptr, 4))},
        {"unknown format", static_cast<int>(korvel_module_describe(image.get(), 2, 0, nullptr, 0))},
        {"unknown flag", static_cast<int>(korvel_module_describe(image.get(), 0, 2, nullptr, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, KORVEL_MODULE_BAD_ARGUMENT);
    }
    // Checked after all the cases, so a page left behind by any one of the refused calls would
    // show up here.
    EXPECT_EQ(image.json()["pages"].size(), 0u) << "a refused add stored nothing";
    // An unknown layout hint is reported by a null image, as there is no result code to return.
    // Freeing null has to do nothing; the test passes by getting past the call.
    EXPECT_EQ(korvel_module_image_new(4), nullptr);
    korvel_module_image_free(nullptr);
}

TEST(ModuleApi, SevenBitAddressesAreTheirEightBitForm) {
    Image a, b;
    const FakeMemory m = smallQsfp();
    // 0x50 shifted left by one gives 0xA0. In the next call 0xA1 is the same address with the read
    // bit set, and that bit is dropped, so both images must file the bytes under 0xA0.
    ASSERT_EQ(korvel_module_image_add(a.get(), 0x50, 0, 0, 0, m.lower.data(), 128), 0);
    ASSERT_EQ(korvel_module_image_add(b.get(), 0xA1, 0, 0, 0, m.lower.data(), 128), 0);
    EXPECT_EQ(a.json()["pages"][0]["address"], 0xA0);
    EXPECT_EQ(b.json()["pages"][0]["address"], 0xA0);
}

TEST(ModuleApi, BytesNotReadAreNeverDescribed) {
    // The hint supplies the layout, so the test does not depend on byte 0, which has to be
    // described as null while the half is incomplete.
    Image image(KORVEL_MODULE_LAYOUT_SFF8636);
    const FakeMemory m = smallQsfp();
    // All of the lower memory but its last byte: not a half that was read.
    ASSERT_EQ(korvel_module_image_add(image.get(), 0xA0, 0, 0, 0, m.lower.data(), 127), 0);
    Json j = image.json(KORVEL_MODULE_WITH_PAGES);
    EXPECT_TRUE(j["identifier"].is_null());
    EXPECT_TRUE(j["diagnostics"].is_null());
    EXPECT_EQ(j["pages"][0]["status"], "incomplete");
    EXPECT_EQ(j["pages"][0]["hex"].get<std::string>().substr(0, 6), "11 00 ");
    // Each byte takes two digits and a space, except that the last has no space: 128 * 3 - 1 = 383
    // characters. Byte 127 therefore starts at 127 * 3 = 381, and "--" stands for a byte that was
    // not read, unlike the "00" of one that was.
    EXPECT_EQ(j["pages"][0]["hex"].get<std::string>().substr(381), "--");
    korvel_module_read next;
    ASSERT_EQ(korvel_module_next_read(image.get(), &next), 1);
    EXPECT_EQ(next.offset, 0) << "the lower memory is asked for again";
    const std::string dump = image.text(KORVEL_MODULE_WITH_PAGES);
    EXPECT_NE(dump.find("\nA0h lower memory, bytes 0-127 (incomplete):\n"), std::string::npos);
    // The row at 70h covers bytes 112 to 127 in pairs, so the missing byte 127 is the second half
    // of the last pair.
    EXPECT_NE(dump.find("\n00000070: 0000 0000 0000 0000 0000 0000 0000 00--  "), std::string::npos)
        << dump;
}

TEST(ModuleApi, AnImageHoldsABoundedNumberOfPages) {
    Image image;
    const std::uint8_t byte = 0;
    int result = KORVEL_MODULE_OK;
    unsigned stored = 0;
    for (unsigned bank = 0; bank < 256 && result == KORVEL_MODULE_OK; ++bank) {
        for (unsigned page = 0; page < 256 && result == KORVEL_MODULE_OK; ++page) {
            // One byte at offset 128 is enough to open a page, and each bank and page pair is new,
            // so each successful add uses up one more place. The limit of 1024 is reached after
            // banks 0 to 3 (4 * 256), and the add for bank 4, page 0 is the one refused.
            result = korvel_module_image_add(image.get(), 0xA0, bank, page, 128, &byte, 1);
            // The comparison adds 1 or 0, so the refused add that ends both loops is not counted.
            stored += result == KORVEL_MODULE_OK;
        }
    }
    EXPECT_EQ(result, KORVEL_MODULE_TOO_MANY_PAGES);
    EXPECT_EQ(stored, 1024u);
}

TEST(ModuleApi, ForgetLiveAsksForTheLiveHalvesAgain) {
    struct Case {
        const char* name;
        std::map<unsigned, FakeMemory> memories;
        std::vector<PlannedRead> again;
    };
    FakeMemory sfp, a2, cmis;
    // Bit 6 of byte 92 says the module has digital diagnostics, which is why the plan goes on to
    // address A2h. The A2h memory itself can stay all zeros, because only the reads are compared.
    sfp.put(0, 0x03), sfp.put(1, 0x04), sfp.put(92, 0x40), sfp.put(94, 0x08);
    sfp.upper[{0, 0}] = {};
    cmis.put(0, 0x19);
    // Byte 2 stays 0, so the memory is paged and the plan wants these upper pages. Each one must
    // exist, if only as zeros, to be stored as read on the first load.
    for (const unsigned page : {0x00u, 0x01u, 0x02u, 0x11u}) {
        cmis.upper[{0, page}] = {};
    }
    constexpr unsigned kBoth = KORVEL_MODULE_SELECT_PAGE | KORVEL_MODULE_SELECT_BANK;
    const Case cases[] = {
        {"SFF-8472: A2h", {{0xA0, sfp}, {0xA2, a2}}, {{0xA2, 0, 0, 0, 128, 0}}},
        {"SFF-8636: lower memory", {{0xA0, smallQsfp()}}, {{0xA0, 0, 0, 0, 128, 0}}},
        {"CMIS: lower memory and page 11h",
         {{0xA0, cmis}},
         {{0xA0, 0, 0, 0, 128, 0}, {0xA0, 0, 0x11, 128, 128, kBoth}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        image.load(c.memories);
        ASSERT_EQ(korvel_module_image_forget_live(image.get()), KORVEL_MODULE_OK);
        // The first load left nothing to ask for, so this one returns just the halves that
        // forget_live dropped. Static halves such as page 00h must not appear again, or a polling
        // host would reread them each time.
        EXPECT_EQ(image.load(c.memories), c.again);
    }
}

TEST(ModuleApi, TheHintDecidesOnlyForAnUnknownIdentifier) {
    struct Case {
        std::uint8_t identifier;
        int hint;
        const char* layout;
    };
    // The first two rows give a hint that contradicts a known identifier, and the identifier wins.
    // 0x00 and 0xFF name no known module, so there the hint decides, and with AUTO the layout
    // stays unknown.
    const Case cases[] = {
        {0x11, KORVEL_MODULE_LAYOUT_CMIS, "sff8636"},
        {0x18, KORVEL_MODULE_LAYOUT_SFF8636, "cmis"},
        {0x03, KORVEL_MODULE_LAYOUT_AUTO, "sff8472"},
        {0x00, KORVEL_MODULE_LAYOUT_SFF8636, "sff8636"},
        {0x00, KORVEL_MODULE_LAYOUT_AUTO, "unknown"},
        {0xFF, KORVEL_MODULE_LAYOUT_CMIS, "cmis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        Image image(c.hint);
        FakeMemory m;
        m.put(0, c.identifier);
        ASSERT_EQ(korvel_module_image_add(image.get(), 0xA0, 0, 0, 0, m.lower.data(), 128), 0);
        EXPECT_EQ(image.json()["layout"], c.layout);
    }
}

TEST(ModuleApi, PagesAreDumpedPageByPage) {
    Image image;
    image.load({{0xA0, smallQsfp()}});
    const std::string text = image.text(KORVEL_MODULE_WITH_PAGES);
    // Each heading is matched together with the start of its first row, which ties the bytes to
    // the right page. Rows of an upper page are numbered from 80h, the offset in the memory map,
    // not from 0.
    for (const char* heading : {"\nA0h lower memory, bytes 0-127 (read):\n00000000: 1100 ",
                                "\nA0h page 00h, bytes 128-255 (read):\n00000080: 1100 ",
                                "\nA0h page 03h, bytes 128-255 (read):\n00000080: 0000 "}) {
        EXPECT_NE(text.find(heading), std::string::npos) << heading << "in\n" << text;
    }
    const Json j = image.json(KORVEL_MODULE_WITH_PAGES);
    // Pages come in the order lower memory, 00h, 03h, so the indexes below depend on the plan
    // asking for no other page of this module.
    ASSERT_EQ(j["pages"].size(), 3u);
    EXPECT_EQ(j["pages"][1]["page"], 0);
    EXPECT_EQ(j["pages"][1]["offset"], 128);
    EXPECT_EQ(j["pages"][2]["page"], 3);
    EXPECT_EQ(j["pages"][2]["hex"].get<std::string>().size(), 128u * 3 - 1);
    EXPECT_FALSE(image.json()["pages"][0].contains("hex")) << "bytes only when asked";
}

} // namespace
} // namespace Korvel::Testing
