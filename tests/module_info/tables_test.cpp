// The code tables: machine keys that a script can rely on.
#include "module_info/code_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace Korvel::ModuleInfo {
namespace {

// Checks the machine keys that the code tables give to scripts. Keys must be lower-case words
// joined by single underscores, and within one table a key may stand for one name only. The first
// test runs the entries of the listed tables through lookup(), the second feeds names straight to
// machineKey(), and the third covers codes answered with general words. The tests share no state.
TEST(CodeTables, KeysAreMachineWordsAndDistinctNamesHaveDistinctKeys) {
    // Only tables listed here are checked, so a new table needs its own row.
    const std::pair<const char*, const CodeTable*> tables[] = {
        {"identifier", &Tables::identifier},
        {"connector", &Tables::connector},
        {"encoding SFF-8472", &Tables::encodingSff8472},
        {"encoding SFF-8636", &Tables::encodingSff8636},
        {"extended compliance", &Tables::extendedCompliance},
        {"host interface", &Tables::hostInterface},
        {"MMF", &Tables::mediaMmf},
        {"SMF", &Tables::mediaSmf},
        {"passive copper", &Tables::mediaPassiveCopper},
        {"active cable", &Tables::mediaActiveCable},
        {"BASE-T", &Tables::mediaBaseT},
        {"transmitter technology", &Tables::transmitterTechnology},
        {"SFF-8472 extended identifier", &Tables::sff8472ExtendedIdentifier},
        {"rate identifier", &Tables::sff8472RateIdentifier},
        {"SFF-8472 compliance", &Tables::sff8472Compliance},
        {"SFF-8636 revision", &Tables::sff8636Revision},
        {"module state", &Tables::cmisModuleState},
        {"media type", &Tables::cmisMediaType},
        {"fault cause", &Tables::cmisModuleFaultCause},
        {"data path state", &Tables::cmisDataPathState},
    };
    // regex_match needs the whole key to fit, so an underscore at either end, a doubled one or a
    // capital letter fails.
    const std::regex word("[a-z0-9]+(_[a-z0-9]+)*");
    for (const auto& [title, table] : tables) {
        SCOPED_TRACE(title);
        // Created anew for each table, so the same key may turn up in two tables with different
        // names.
        std::map<std::string, std::string> names; // key -> name
        for (const CodeName& entry : table->entries) {
            // Goes through lookup() and not straight to the entry, so the key tested is the one a
            // caller receives.
            const CodeMeaning m = lookup(*table, entry.code);
            EXPECT_TRUE(std::regex_match(m.key, word)) << m.key;
            // emplace() keeps the first name seen for a key. When the key returns, fresh is false
            // and the stored name is compared with the new one: two codes may share a key if they
            // also share the name.
            const auto [it, fresh] = names.emplace(m.key, std::string(m.name));
            EXPECT_TRUE(fresh || it->second == m.name)
                << m.key << " names both " << it->second << " and " << m.name;
        }
    }
}

TEST(CodeTables, KeysMadeFromNames) {
    // A note in parentheses is dropped, a plus sign becomes the word plus, and dots, hyphens and
    // spaces turn into underscores: 2.5GBASE-T (Cl. 126) gives 2_5gbase_t.
    const std::pair<const char*, const char*> cases[] = {
        {"400GAUI-8 C2M (Annex 120E)", "400gaui_8_c2m"}, {"10GBASE-SR (Cl. 52)", "10gbase_sr"},
        {"2.5GBASE-T (Cl. 126)", "2_5gbase_t"},          {"1.6TAUI-16-S C2M", "1_6taui_16_s_c2m"},
        {"QSFP+ or later", "qsfp_plus_or_later"},        {"ZR400-OFEC-16QAM", "zr400_ofec_16qam"},
    };
    for (const auto& [name, key] : cases) {
        EXPECT_EQ(machineKey(name), key) << name;
    }
}

TEST(CodeTables, UnknownCodesSayWhatTheyAre) {
    // 0x7F and 0x80 are neighbours with different answers in the identifier table. The vendor
    // range belongs to the table: 0xFE of the host interface table is still reserved or unknown.
    EXPECT_EQ(lookup(Tables::identifier, 0x7F).key, "unknown");
    EXPECT_EQ(lookup(Tables::identifier, 0x80).key, "vendor_specific");
    EXPECT_EQ(lookup(Tables::identifier, 0x80).name, "vendor specific");
    EXPECT_EQ(lookup(Tables::hostInterface, 0xFE).name, "reserved or unknown");
}

} // namespace
} // namespace Korvel::ModuleInfo
