// The tool's own habits, run as a user runs them on the simulated bench: capture rates and
// whole blocks, the bus scan, register writes that are read back, pages, what it writes when
// the output fails, text that is not UTF-8, help and versions.
#include "cli/korvel_process.h"
#include "support/captures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace {

using namespace Korvel::Testing;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

TEST(Monitor, EachCaptureKindHasItsOwnRate) {
    struct Case {
        std::vector<std::string> args;
        const char* capture;
        double rate;
    };
    const Case cases[] = {
        {{"-f", "sfp", "monitor", "i2c", "-n", "100"}, "bus", 2e6},
        {{"-f", "qsfp", "monitor", "vcc", "-n", "100"}, "vcc", 1e5},
        {{"-f", "sfp", "monitor", "signal", "RX_LOS", "-n", "100"}, "signal", 1e5},
        {{"-f", "osfp", "monitor", "signal", "--analogue", "0", "-n", "100"}, "analogue", 1e5},
        {{"-f", "qsfp", "monitor", "vcc", "-n", "100", "--sample-rate", "50k"}, "vcc", 5e4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Json j = parsed(sim(c.args));
        EXPECT_EQ(j["capture"], c.capture);
        EXPECT_EQ(j["sample_rate"], c.rate);
        ASSERT_EQ(j["time"].size(), 100u);
        EXPECT_DOUBLE_EQ(j["time"][99].get<double>(), 99 / c.rate);
        // The CSV says the same in its time column.
        const Result csv = simText(c.args);
        ASSERT_EQ(csv.status, 0) << csv.err;
        const auto rows = lines(csv.out);
        ASSERT_EQ(rows.size(), 101u);
        EXPECT_DOUBLE_EQ(std::stod(rows[2]), 1 / c.rate) << rows[2];
    }
}

TEST(Monitor, SamplesAreWholeBlocksTrimmedToTheCount) {
    // The instrument fetches 50 samples a block: 49 asked for must still be 49 samples that
    // a block delivered (about 3.29 V each), never words the capture left untouched.
    for (const int n : {1, 49, 50, 51, 120}) {
        SCOPED_TRACE(n);
        const Json j = parsed(sim({"-f", "sfp", "monitor", "vcc", "-n", std::to_string(n)}));
        ASSERT_EQ(j["samples"], n);
        const auto& volts = j["traces"][0];
        ASSERT_EQ(volts.size(), static_cast<std::size_t>(n));
        for (const auto& v : volts) {
            EXPECT_NEAR(v.get<double>(), 3.29, 0.02);
        }
    }
}

TEST(Monitor, VoltsAreRoundedToTheResolutionOfAWord) {
    const Result run = simText({"-f", "qsfp", "monitor", "vcc", "-n", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Millivolt words: three decimals, nothing beyond.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\n0,3\\.[0-9]{3}\n"))) << run.out;
    const Result half =
        simText({"-f", "qsfp", "monitor", "vcc", "-n", "3", "--mv-per-count", "0.5"});
    EXPECT_TRUE(std::regex_search(half.out, std::regex("\n0,1\\.[0-9]{4}\n"))) << half.out;
}

TEST(I2c, ScanShowsWhoAnswersAsAGrid) {
    struct Case {
        const char* family;
        std::vector<int> answered;
        const char* row;
    };
    const Case cases[] = {
        {"sfp", {0x50, 0x51}, "50: 50 51 -- -- -- -- -- -- -- -- -- -- -- -- -- --"},
        {"qsfp", {0x50}, "50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --"},
        {"osfp", {0x50}, "50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        const Json j = parsed(sim({"-f", c.family, "i2c", "scan"}));
        std::vector<int> got;
        for (const auto& row : j["answered"]) {
            got.push_back(row["address_7bit"]);
            EXPECT_EQ(row["address"], row["address_7bit"].get<int>() << 1);
        }
        EXPECT_EQ(got, c.answered);
        EXPECT_EQ(j["first"], 0x08);
        EXPECT_EQ(j["last"], 0x77);
        const Result text = simText({"-f", c.family, "i2c", "scan"});
        const auto rows = lines(text.out);
        ASSERT_GE(rows.size(), 9u);
        EXPECT_EQ(rows[0], "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f");
        EXPECT_EQ(rows[1], "00:                         -- -- -- -- -- -- -- --");
        EXPECT_EQ(rows[6], c.row);
    }
}

TEST(I2c, AddressesInBothForms) {
    // 7-bit 0x50 and 8-bit 0xA0 are the same device.
    const Json seven = parsed(sim({"-f", "sfp", "i2c", "read", "0x50", "20", "10"}));
    const Json eight = parsed(sim({"-f", "sfp", "i2c", "read", "0xA0", "20", "10"}));
    EXPECT_EQ(seven["bytes"], eight["bytes"]);
    EXPECT_EQ(seven["address"], 0xA0);
    EXPECT_EQ(seven["address_7bit"], 0x50);
    EXPECT_EQ(seven["hex"], "4b 4f 52 56 45 4c 2d 53 49 4d"); // KORVEL-SIM
}

TEST(I2c, WritesAreReadBack) {
    struct Case {
        std::vector<std::string> args;
        const char* verify;
        std::size_t differences;
    };
    const Case cases[] = {
        // A0h byte 0 (identifier) is read-only: the module acknowledges and ignores it.
        {{"-f", "sfp", "i2c", "write", "0x50", "0", "0x05"}, "differs", 1},
        // A2h 128 on is user EEPROM.
        {{"-f", "sfp", "i2c", "write", "0x51", "128", "1", "2", "3"}, "matched", 0},
        {{"-f", "sfp", "i2c", "write", "0x50", "0", "0x05", "--no-verify"}, "skipped", 0},
        // CMIS page 03h is user EEPROM; the page select is put back afterwards.
        {{"-f", "qsfp-dd", "i2c", "write", "0x50", "130", "0x5a", "--page", "3"}, "matched", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Result run = sim(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        const Json j = parsed(run);
        EXPECT_EQ(j["verify"], c.verify);
        EXPECT_EQ(j.value("differences", Json::array()).size(), c.differences);
        EXPECT_EQ(run.err.find("warning") != std::string::npos, c.differences > 0) << run.err;
    }
    const Result text = simText({"-f", "sfp", "i2c", "write", "0xA0", "0", "5"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "korvel: warning: 0x00 reads 0x03 after writing 0x05 (read-only or "
                        "changed by the device)\n");
}

TEST(I2c, PagesAreSelectedAndPutBack) {
    // QSFP page 03h holds the thresholds from 128 on; page 00h the serial ID there.
    const Json thresholds =
        parsed(sim({"-f", "qsfp", "i2c", "read", "0x50", "128", "4", "--page", "3"}));
    const Json serialId = parsed(sim({"-f", "qsfp", "i2c", "read", "0x50", "128", "4"}));
    EXPECT_EQ(thresholds["page"], 3);
    EXPECT_EQ(serialId["page"], nullptr);
    EXPECT_NE(thresholds["bytes"], serialId["bytes"]);
    EXPECT_EQ(serialId["bytes"][0], 0x11); // the identifier again in page 00h

    // The dump shows the page it was asked for; byte 127 reads that page while it is selected.
    const Json dump = parsed(sim({"-f", "qsfp-dd", "i2c", "dump", "0x50", "--page", "0x11"}));
    ASSERT_EQ(dump["bytes"].size(), 256u);
    EXPECT_EQ(dump["bytes"][127], 0x11);
    const Result grid = simText({"-f", "sfp", "i2c", "dump", "0xA0"});
    const auto rows = lines(grid.out);
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows[0], "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef");
    EXPECT_EQ(rows[2], "10: 08 03 0a 1e 4b 4f 52 56 45 4c 2d 53 49 4d 20 20    ????KORVEL-SIM  ");
}

TEST(Output, FailedWritesEndWithAMessageAndStatus5) {
    struct Case {
        std::vector<std::string> args;
        RunOptions options;
        const char* message;
    };
    const fs::path cut = scratch() / "cut.csv";
    const fs::path limited = scratch() / "limited.csv";
    const Case cases[] = {
        {{"--json", "-f", "sfp", "ping"},
         {"/dev/full", ""},
         "cannot write standard output: No space left on device"},
        {{"-f", "sfp", "ping"},
         {"/dev/full", ""},
         "cannot write standard output: No space left on device"},
        {{"view", (capturesDir() / "ds3231_ex1.sr").string(), "-o", "-"},
         {"/dev/full", ""},
         "cannot write standard output: No space left on device"},
        // A file-size limit of 8 blocks cuts a 40,000-line CSV.
        {{"-f", "sfp", "monitor", "i2c", "-n", "40000"},
         {cut.string(), "ulimit -f 8;"},
         "cannot write standard output: File too large"},
        {{"-f", "sfp", "monitor", "i2c", "-n", "40000", "-o", limited.string()},
         {"", "ulimit -f 8;"},
         "cannot write ..."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--sim", "--virtual-clock"});
        SCOPED_TRACE(joined(args));
        const Result run = korvel(args, c.options);
        EXPECT_EQ(run.status, 5);
        const std::string message = c.message;
        if (message.size() > 3 && message.compare(message.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(run.err.rfind("korvel: " + message.substr(0, message.size() - 3), 0), 0u)
                << run.err;
        } else {
            EXPECT_EQ(run.err, "korvel: " + message + "\n");
        }
    }
    // An output file is written whole or not at all: nothing of it, and no temporary file.
    EXPECT_FALSE(fs::exists(limited));
    for (const auto& entry : fs::directory_iterator(scratch())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

TEST(Output, JsonIsValidUtf8WhateverTheInput) {
    // A family name and a file name that are not UTF-8: the JSON parser refuses anything else.
    const std::string bad = "\xff\xfe";
    const Result family = korvel({"--sim", "--json", "-f", bad, "ping"});
    EXPECT_EQ(family.status, 1);
    const Json error = parsed(family);
    EXPECT_NE(error["error"].get<std::string>().find("\xef\xbf\xbd\xef\xbf\xbd"), std::string::npos)
        << error;

    const fs::path file = scratch() / ("supply-" + bad + ".csv");
    const Result written = sim({"-f", "sfp", "monitor", "vcc", "-n", "10", "-o", file.string()});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_TRUE(fs::exists(file));
    const Json j = parsed(written);
    EXPECT_NE(j["file"].get<std::string>().find("supply-\xef\xbf\xbd\xef\xbf\xbd.csv"),
              std::string::npos);
    // A character cut off at the end of a text is replaced too, not passed on half.
    const Result cut = korvel({"--sim", "--json", "-f", "sfp\xc3", "ping"});
    EXPECT_NO_THROW(Json::parse(cut.out)) << cut.out;
}

TEST(Help, BareKorvelShowsHelpAndVersionNamesBothVersions) {
    const Result bare = korvel({});
    EXPECT_EQ(bare.status, 0);
    EXPECT_NE(bare.out.find("Usage: korvel"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("i2c"), std::string::npos);

    const Result text = korvel({"--sim", "--version"});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto rows = lines(text.out);
    ASSERT_EQ(rows.size(), 3u) << text.out;
    EXPECT_TRUE(std::regex_match(rows[0], std::regex("korvel [0-9]+\\.[0-9]+\\.[0-9]+")));
    EXPECT_TRUE(std::regex_match(
        rows[1], std::regex("simulation library [0-9.]+: /.*libkorvel-sim\\.so\\.[0-9.]+")))
        << rows[1];
    EXPECT_TRUE(std::regex_match(
        rows[2], std::regex("decode library [0-9.]+: /.*libkorvel-decode\\.so\\.[0-9.]+")))
        << rows[2];

    const Json j = parsed(korvel({"--version", "--json"}));
    EXPECT_EQ(j["tool"]["name"], "korvel");
    EXPECT_EQ(j["library"]["role"], "driver");
    const std::string file = j["library"]["file"];
    EXPECT_EQ(file.substr(file.size() - j["library"]["version"].get<std::string>().size()),
              j["library"]["version"].get<std::string>());
    EXPECT_NE(file.find("libkorvel.so."), std::string::npos) << file;
}

} // namespace

namespace {

TEST(Completion, BashOffersTheCommandTable) {
    const Result script = korvel({"completion", "bash"});
    ASSERT_EQ(script.status, 0) << script.err;
    const fs::path file = scratch() / "korvel.bash";
    std::ofstream(file) << script.out;
    // Completes one line as bash would: the words so far, the last one being completed.
    const fs::path driver = scratch() / "complete.sh";
    std::ofstream(driver) << "source \"$1\"\n"
                             "read -ra COMP_WORDS <<< \"$2\"\n"
                             "[[ \"$2\" == *' ' ]] && COMP_WORDS+=('')\n"
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "_korvel\n"
                             "echo \"${COMPREPLY[*]}\"\n";
    struct Case {
        const char* line;
        const char* words;
    };
    const Case cases[] = {
        {"korvel i2c ", "read write packet pullup dump scan"},
        {"korvel i2c d", "dump"},
        {"korvel --family s", "sfp sfp-dd"},
        {"korvel -f sfp signal drive ", "TX_Fault TX_Disable MOD_ABS RS0 RX_LOS RS1"},
        {"korvel signal read --family=qsfp Mod", "ModSelL ModPrsL"},
        {"korvel -f osfp signal mode ", "LPWn/PRSn INT/RSTn"},
        {"korvel i2c pullup ", "SCL SDA"},
        {"korvel -f sfp signal drive TX_Disable ", ""},
        {"korvel monitor vcc --ch", "--channel"},
        {"korvel i2c read --p", "--page"},
        // The command's own flags, the global ones, then the options that take a value.
        {"korvel monitor i2c -n 100 --", "--help --decode --sim --json --virtual-clock --version "
                                         "--samples --out --sample-rate --mv-per-count --option "
                                         "--plot --view --family --instrument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string command = "bash " + shellQuote(driver.string()) + " " +
                                    shellQuote(file.string()) + " " + shellQuote(c.line) + " >" +
                                    shellQuote((scratch() / "words").string());
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::string words = readFile(scratch() / "words");
        words.pop_back(); // the newline
        EXPECT_EQ(words, c.words);
    }
}

} // namespace
