// The korvel program as a user runs it: against the simulation library (on its virtual
// clock), against the driver library with nothing attached, and on the real captures.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        if (c == '\'') {
            q.append("'\\''");
        } else {
            q.push_back(c);
        }
    }
    q.push_back('\'');
    return q;
}

// One folder per test process: ctest runs the tests of this program side by side.
fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("korvel-cli-test-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

class RemoveScratch : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch(), ignored);
    }
};
[[maybe_unused]] ::testing::Environment* const removeScratch =
    ::testing::AddGlobalTestEnvironment(new RemoveScratch);

Result korvel(const std::vector<std::string>& args) {
    const fs::path out = scratch() / "stdout";
    const fs::path err = scratch() / "stderr";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chains of string "+".
    std::string command = quote(KORVEL_CLI_EXE);
    for (const std::string& a : args) {
        command.append(" ").append(quote(a));
    }
    command.append(" >").append(quote(out.string()));
    command.append(" 2>").append(quote(err.string())).append(" </dev/null");
    Result run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

// The simulated bench on its virtual clock, with JSON output.
Result sim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--sim", "--virtual-clock", "--json"});
    return korvel(args);
}

Json parsed(const Result& run) {
    try {
        return Json::parse(run.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON (" << e.what() << "):\n" << run.out << "\nstderr: " << run.err;
        return {};
    }
}

TEST(Commands, ListShowsEveryFamilyOfTheBenchWithItsIdentity) {
    const Result run = sim({"list"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json j = parsed(run);
    ASSERT_EQ(j["instruments"].size(), 5u);
    const char* names[] = {"QSFP", "QSFP-DD", "SFP", "OSFP", "SFP-DD"};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        const Json& row = j["instruments"][i];
        EXPECT_EQ(row["name"], names[i]);
        EXPECT_EQ(row["attached"], true);
        EXPECT_EQ(row["ping_status"], 1);
        EXPECT_EQ(row["identity"]["hex"].get<std::string>().size(), 20u * 3 - 1);
    }
}

TEST(Commands, TextOutputOfPingIsAnXxdDump) {
    const Result run = korvel({"--sim", "--virtual-clock", "--family", "osfp", "ping"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("OSFP: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n00000000: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n00000010: "), std::string::npos) << run.out;
}

TEST(Commands, FailuresAreOneLineWithTheirExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const fs::path missing = scratch() / "no-such-capture.csv";
    const Case cases[] = {
        {{"--sim", "--family", "xfp", "ping"}, 1, "unknown family 'xfp'"},
        // The driver library with no instrument on this machine's USB.
        {{"--family", "sfp", "ping"}, 2, "no instrument of family SFP attached"},
        {{"--sim", "decode", missing.string()}, 1, "file not found"},
        {{"--sim", "--virtual-clock", "--family", "sfp", "i2c", "read", "0x1A0", "0"},
         1,
         "ADDR must be a number from 0 to 255"},
        {{"--sim", "--virtual-clock", "--family", "osfp", "signal", "pullup", "0"},
         1,
         "OSFP instruments do not measure signal pull-ups"},
        {{"--sim", "--virtual-clock", "--family", "sfp", "monitor", "vcc", "--channel", "2"},
         1,
         "SFP instruments have supply channels 0 to 1"},
        {{"--sim", "--virtual-clock", "--family", "qsfp", "level", "vcc", "21"},
         1,
         "LEVEL must be a number from 0 to 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Result run = korvel(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line: " << run.err;
    }
}

TEST(Commands, JsonErrorsAreJsonToo) {
    const Result run = korvel({"--json", "--family", "qsfp-dd", "ping"});
    EXPECT_EQ(run.status, 2);
    const Json j = parsed(run);
    EXPECT_EQ(j["error"], "no instrument of family QSFP-DD attached");
    EXPECT_EQ(j["exit_status"], 2);
}

TEST(Commands, UnansweredAddressReportsTheShortReplyStatus) {
    // Nothing answers at 0x70 behind the module's connector.
    const Result run =
        korvel({"--sim", "--virtual-clock", "--family", "sfp", "i2c", "read", "0x70", "0", "4"});
    EXPECT_EQ(run.status, 3) << run.out;
    EXPECT_NE(run.err.find("status 2 (short reply)"), std::string::npos) << run.err;
}

TEST(Commands, EveryCommandHasHelp) {
    const std::vector<std::vector<std::string>> paths = {
        {},
        {"list"},
        {"ping"},
        {"i2c", "read"},
        {"i2c", "write"},
        {"i2c", "packet"},
        {"i2c", "pullup"},
        {"module"},
        {"monitor", "i2c"},
        {"monitor", "vcc"},
        {"monitor", "signal"},
        {"signal", "list"},
        {"signal", "mode"},
        {"signal", "drive"},
        {"signal", "read"},
        {"signal", "pullup"},
        {"level", "vcc"},
        {"level", "i2c"},
        {"master", "config"},
        {"slave", "config"},
        {"slave", "eeprom", "read"},
        {"slave", "eeprom", "write"},
        {"direction"},
        {"decode"},
        {"demo"},
    };
    for (auto args : paths) {
        args.push_back("--help");
        const Result run = korvel(args);
        SCOPED_TRACE(args.size() > 1 ? args[args.size() - 2] : "korvel");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Usage:"), std::string::npos);
    }
}

TEST(Commands, SettingsAreSentAndReportedBack) {
    struct Case {
        std::vector<std::string> args;
        const char* key;
        Json value;
    };
    const Case cases[] = {
        {{"--family", "qsfp", "master", "config", "--frequency", "400"}, "frequency_khz", 400},
        {{"--family", "qsfp", "slave", "config", "--setting", "0x50"}, "setting", 0x50},
        {{"--family", "sfp", "direction", "1"}, "direction", 1},
        {{"--family", "sfp-dd", "signal", "drive", "LPMode", "1"}, "state", 1},
        {{"--family", "qsfp", "signal", "mode", "ResetL", "1"}, "mode", 1},
        {{"--family", "sfp", "slave", "eeprom", "write", "0x10", "0xab", "0xcd"}, "written", 2},
        {{"--family", "sfp", "i2c", "write", "0xA0", "0x7f", "0"}, "written", 1},
        {{"--family", "qsfp", "i2c", "packet", "0xA0", "0x7f", "0", "--last", "1"}, "written", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Result run = sim(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(parsed(run)[c.key], c.value) << run.out;
    }
}

TEST(Commands, ReadsReportTheirValues) {
    struct Case {
        std::vector<std::string> args;
        const char* key;
    };
    const Case cases[] = {
        {{"--family", "qsfp", "level", "vcc"}, "volts"},
        {{"--family", "osfp", "level", "i2c", "3"}, "volts"},
        {{"--family", "sfp", "master", "config"}, "frequency_khz"},
        {{"--family", "sfp-dd", "slave", "config"}, "parameter"},
        {{"--family", "qsfp-dd", "direction"}, "direction"},
        {{"--family", "sfp", "signal", "read", "TX_Fault"}, "state"},
        {{"--family", "sfp", "signal", "pullup", "1"}, "reading"},
        {{"--family", "osfp", "i2c", "pullup", "1"}, "reading"},
        {{"--family", "osfp", "signal", "mode", "INT/RSTn"}, "mode"},
        {{"--family", "sfp", "slave", "eeprom", "read", "0", "16", "--bank", "1"}, "bytes"},
        {{"--family", "qsfp", "i2c", "read", "0xA0", "0", "16"}, "bytes"},
        {{"--family", "sfp-dd", "signal", "list"}, "signals"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Result run = sim(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(parsed(run).contains(c.key)) << run.out;
    }
    const Json eeprom = parsed(sim({"--family", "sfp", "slave", "eeprom", "read", "0", "16"}));
    EXPECT_EQ(eeprom["bytes"].size(), 16u);
    const Json list = parsed(sim({"--family", "sfp-dd", "signal", "list"}));
    EXPECT_EQ(list["signals"].size(), 14u);
}

TEST(Commands, ModuleReadsEachFamilysLayout) {
    struct Case {
        const char* family;
        const char* layout;
        std::size_t lanes;
    };
    const Case cases[] = {
        {"sfp", "SFF-8472", 1}, {"qsfp", "SFF-8636", 4}, {"qsfp-dd", "CMIS", 8},
        {"osfp", "CMIS", 8},    {"sfp-dd", "CMIS", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        const Result run = sim({"--family", c.family, "module"});
        ASSERT_EQ(run.status, 0) << run.err;
        const Json j = parsed(run);
        EXPECT_EQ(j["layout"], c.layout);
        EXPECT_EQ(j["family"], c.family);
        if (!j["diagnostics"].is_null() && !j["flat_memory"].get<bool>()) {
            EXPECT_EQ(j["diagnostics"]["lanes"].size(), c.lanes);
        }
        const Result text = korvel({"--sim", "--virtual-clock", "--family", c.family, "module"});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("\tIdentifier                                : 0x"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\tVendor SN"), std::string::npos);
    }
}

TEST(Commands, MonitorWritesCsvInSecondsAndVolts) {
    const fs::path file = scratch() / "bus.csv";
    const Result run = sim({"--family", "sfp", "monitor", "i2c", "-n", "120", "-o", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(parsed(run)["samples"], 120);
    const std::string csv = readFile(file);
    EXPECT_EQ(csv.rfind("time,scl,sda\n0,", 0), 0u) << csv.substr(0, 80);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 121);
    for (const auto& entry : fs::directory_iterator(scratch())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << "temporary left: " << entry.path();
    }

    // Captured and decoded in one go. A fresh bench has seen no traffic yet: an idle bus.
    const fs::path svg = scratch() / "bus.svg";
    const Result decoded = korvel({"--sim", "--virtual-clock", "--family", "sfp", "monitor", "i2c",
                                   "-n", "2000", "--decode", "--plot", svg.string()});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_NE(decoded.out.find("SFP bus: 2000 samples"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("0 STARTs, 0 STOPs"), std::string::npos) << decoded.out;
    EXPECT_NE(readFile(svg).find("</svg>"), std::string::npos);

    const Result vcc = korvel({"--sim", "--virtual-clock", "--family", "qsfp", "monitor", "vcc",
                               "--channel", "2", "-n", "50"});
    ASSERT_EQ(vcc.status, 0) << vcc.err;
    EXPECT_EQ(vcc.out.rfind("time,volts\n", 0), 0u);
    EXPECT_EQ(std::count(vcc.out.begin(), vcc.out.end(), '\n'), 51);

    const Json analogue =
        parsed(sim({"--family", "osfp", "monitor", "signal", "--analogue", "1", "-n", "60"}));
    EXPECT_EQ(analogue["samples"], 60);
    EXPECT_EQ(analogue["traces"][0].size(), 60u);
    const Json signal = parsed(sim({"--family", "sfp", "monitor", "signal", "RX_LOS", "-n", "50"}));
    EXPECT_EQ(signal["columns"], Json({"time", "volts"}));
}

// The decode command's tests are in decode_command_test.cpp.

TEST(Demo, TourRunsOnTheSimulatedBench) {
    const fs::path plot = scratch() / "demo.svg";
    const Result run = korvel({"demo", "--plot", plot.string()});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    for (const char* text : {"QSFP-DD", "OSFP", "SFP-DD", "TX_Disable", "decoded:", "Ping after"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    EXPECT_NE(readFile(plot).find("</svg>"), std::string::npos);

    // With --json the narration moves to standard error and standard output is JSON.
    const Result json = korvel({"--json", "demo", "--plot", ""});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json log = parsed(json);
    EXPECT_EQ(log["modules"].size(), 5u);
    EXPECT_GT(log["tx_disable"]["before_mw"].get<double>(), 0);
    EXPECT_EQ(log["tx_disable"]["after_mw"].get<double>(), 0);
    EXPECT_GE(log["capture"]["starts"].get<int>(), 1);
    EXPECT_EQ(log["unplugged"]["ping_status"], 0);
    EXPECT_NE(json.err.find("TX_Disable"), std::string::npos);
}

} // namespace
