// The korvel program as a user runs it: against the simulation library (on its virtual
// clock), against the driver library with nothing attached, and on the real captures.
#include "cli/korvel_process.h"
#include "support/captures.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Korvel::Testing;

// Tests that need these files look for them first and fail, rather than skip, when they are
// absent.
fs::path captures() {
    return Korvel::Testing::capturesDir();
}

// Only line ends at the very end go; spaces and inner line breaks stay. Callers add one "\n" back,
// so an expected file may end in "\r\n" or several newlines while the program must print exactly
// one.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

TEST(Commands, ListShowsEveryFamilyOfTheBenchWithItsIdentity) {
    const Result run = sim({"list"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json j = parsed(run);
    ASSERT_EQ(j["instruments"].size(), 5u);
    const char* names[] = {"QSFP", "QSFP-DD", "SFP", "OSFP", "SFP-DD"};
    // The rows come in a fixed order, and the families array runs parallel to the instruments, so
    // one index serves both. Each instrument is number 0 within its own family, and the serials
    // count on across families: SFP, third in the list, is 0003.
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        const Json& row = j["instruments"][i];
        EXPECT_EQ(row["name"], names[i]);
        EXPECT_EQ(row["index"], 0);
        EXPECT_EQ(row["serial"], "000" + std::to_string(i + 1));
        // The 17 characters stop just before the product number, which is not pinned here.
        EXPECT_EQ(row["instance_id"].get<std::string>().substr(0, 17), "USB\\VID_04D8&PID_");
        // Null means that no choice was made at all. Once a variable is set, the field becomes
        // true or false, as the next test checks.
        EXPECT_EQ(row["chosen"], nullptr);
        EXPECT_EQ(row["ping_status"], "complete");
        // Twenty bytes as two hex digits each with single spaces between them: 20 * 3 - 1 = 59
        // characters.
        EXPECT_EQ(row["identity"]["hex"].get<std::string>().size(), 20u * 3 - 1);
        EXPECT_EQ(j["families"][i]["count"], 1);
        EXPECT_EQ(j["families"][i]["value"], nullptr);
    }
}

// --instrument goes through the variables every host reads: exactly the family that has the
// instrument finds one, and a value that names none finds none.
TEST(Commands, InstrumentChoosesOneInstrumentThroughTheVariables) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* family; // of the instrument that answered Ping, when status is 0
        const char* error;  // part of the message otherwise
    };
    // A serial or instance id picks out one instrument among all families, and the id matches in
    // lower case too. "index:0" exists in every family, so alone it is ambiguous and counts as bad
    // input, status 1; with a family it is enough. A value that finds nothing ends with status 2.
    // The option may stand before or after the command.
    const Case cases[] = {
        {{"--instrument", "0003", "ping"}, 0, "sfp", ""},
        {{"ping", "-i", "usb\\vid_04d8&pid_466e\\0004"}, 0, "osfp", ""},
        {{"-i", "index:0", "-f", "qsfp-dd", "ping"}, 0, "qsfp-dd", ""},
        {{"-i", "index:0", "ping"}, 1, "", "several instruments attached"},
        {{"-i", "index:1", "-f", "sfp", "ping"}, 2, "", "KORVEL_INSTRUMENT_SFP=index:1 chooses"},
        {{"-i", "0009", "ping"}, 2, "", "no instrument is '0009'"},
        {{"-i", "", "ping"}, 2, "", "no instrument is ''"},
        {{"-i", "0003", "-f", "qsfp", "ping"}, 2, "", "no instrument of family QSFP attached"},
    };
    for (const Case& c : cases) {
        const Result run = sim(c.args);
        // Most rows end in "ping", so the error text is added to tell them apart.
        SCOPED_TRACE(c.args.back() + " " + run.err);
        ASSERT_EQ(run.status, c.status);
        // A refused run also leaves a JSON object on standard output, so both branches can read
        // from the same parse.
        const Json j = parsed(run);
        if (c.status == 0) {
            EXPECT_EQ(j["family"], c.family);
        } else {
            EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos);
        }
    }
    // The listing shows what the variables choose, and which choose nothing.
    const Json j = parsed(sim({"-i", "0003", "list"}));
    ASSERT_EQ(j["instruments"].size(), 5u) << "the variables hide nothing from the list";
    // Index 2 is SFP in both arrays, the order checked by the list test. The value 0003 is set for
    // every family but matches only there, so "chooses" is false for the others looked at here.
    EXPECT_EQ(j["instruments"][2]["chosen"], true);
    EXPECT_EQ(j["instruments"][0]["chosen"], false);
    EXPECT_EQ(j["families"][2]["value"], "0003");
    EXPECT_EQ(j["families"][2]["chooses"], true);
    EXPECT_EQ(j["families"][0]["chooses"], false);
    // The text form needs its flags spelled out, because the output of sim() is JSON. It marks the
    // chosen row with an arrow and says in words where the value found nothing.
    const Result text = korvel({"--sim", "--virtual-clock", "-i", "0003", "list"});
    EXPECT_NE(text.out.find("<- KORVEL_INSTRUMENT_SFP"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("KORVEL_INSTRUMENT_QSFP=0003 chooses no QSFP instrument"),
              std::string::npos)
        << text.out;
}

TEST(Commands, TextOutputOfPingIsAnXxdDump) {
    const Result run = korvel({"--sim", "--virtual-clock", "--family", "osfp", "ping"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test. It is used in this way throughout these tests.
    EXPECT_EQ(run.out.rfind("OSFP: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n00000000: "), std::string::npos) << run.out;
    // An xxd row holds 16 bytes, so a row at offset 0x10 shows that the reply is longer than that.
    EXPECT_NE(run.out.find("\n00000010: "), std::string::npos) << run.out;
}

// Every refusal: its exit status and its one line on standard error, and with --json the same
// message as an error object on standard output.
TEST(Commands, FailuresAreOneLineWithTheirExitStatus) {
    struct Case {
        std::vector<std::string> args; // after --sim --virtual-clock, unless they begin with "-"
        int status;
        const char* message; // the whole line after "korvel: ", or a part of it when ends in ...
    };
    // Nothing creates this file; the decode row at the end of the table relies on its absence.
    const fs::path missing = scratch() / "no-such-capture.csv";
    const std::string sfp = "--family=sfp", qsfp = "--family=qsfp";
    // Limits in the messages follow from the arguments: from offset 200 there are 256 - 200 = 56
    // bytes left, and 65536 blocks of 50 make 3276800 samples. An address from 0x80 up must be
    // even, so 0xA1 is refused for its low bit and 0x1A0 for its size. Address 0x38 is shown as
    // 0x70 in 8-bit form, shifted left by one.
    const Case cases[] = {
        // The command line itself.
        {{"pnig"}, 1, "unknown command 'pnig' for 'korvel' (did you mean ping?)"},
        {{"i2c", "raed"}, 1, "unknown command 'raed' for 'korvel i2c' (did you mean read?)"},
        {{"frobnicate"}, 1, "unknown command 'frobnicate' for 'korvel'; commands: list, ..."},
        {{"ping", "--jsn"}, 1, "unknown option '--jsn' for 'korvel ping' (did you mean --json?)"},
        {{"ping", "--bogus"}, 1, "unknown option '--bogus' for 'korvel ping'"},
        {{"ping", "--family"}, 1, "option '--family' needs a value (see 'korvel ping --help')"},
        {{"i2c", "read"},
         1,
         "missing ADDR for 'korvel i2c read' (usage: korvel i2c read ADDR OFFSET [LENGTH] "
         "[options])"},
        {{sfp, "ping", "extra"},
         1,
         "unexpected argument 'extra' for 'korvel ping' (usage: korvel ping [options])"},
        {{"i2c"}, 1, "'korvel i2c' needs a command: read, write, packet, pullup, dump, scan"},
        {{"-f", "sfp", "--family", "qsfp", "ping"}, 1, "option '--family' is given twice"},
        {{"--family=", "ping"}, 1, "option '--family' needs a value (see 'korvel --help')"},
        {{"-f", "sfp", "--", "ping"},
         1,
         "unexpected argument 'ping' for 'korvel' (usage: korvel [options])"},
        // Values out of their range, all in one form.
        {{"--family", "xfp", "ping"},
         1,
         "--family must be one of qsfp, qsfp-dd, sfp, osfp, sfp-dd, not 'xfp' (did you mean "
         "sfp?)"},
        {{sfp, "signal", "drive", "TX_Disable", "2"}, 1, "STATE must be 0 or 1, not '2'"},
        {{sfp, "signal", "read", "99"},
         1,
         "SIGNAL must be a signal of SFP: an index from 0 to 5 or a name (TX_Fault, TX_Disable, "
         "MOD_ABS, RS0, RX_LOS, RS1), not '99'"},
        {{sfp, "signal", "read", "TX_Disabel"},
         1,
         "... not 'TX_Disabel' (did you mean TX_Disable?)"},
        {{sfp, "signal", "mode", "RS0", "3"}, 1, "MODE must be 0 or 1, not '3'"},
        {{sfp, "master", "config", "--frequency", "0"},
         1,
         "--frequency must be a bus clock from 1 to 1000 kHz, not '0'"},
        {{sfp, "master", "config", "--frequency", "5000"},
         1,
         "--frequency must be a bus clock from 1 to 1000 kHz, not '5000'"},
        {{sfp, "slave", "eeprom", "read", "0", "4", "--bank", "2"},
         1,
         "--bank must be 0 or 1, not '2'"},
        {{qsfp, "slave", "eeprom", "read", "0", "--bank", "1"},
         1,
         "--bank applies to SFP only: the QSFP instrument's EEPROM has no banks"},
        {{qsfp, "i2c", "read", "0x50", "128", "--bank", "1"},
         1,
         "--bank needs a CMIS module (QSFP-DD, OSFP, SFP-DD); the QSFP module's memory has no "
         "banks"},
        {{sfp, "i2c", "read", "0x50", "0", "0"},
         1,
         "LENGTH must be a number from 1 to 256, not '0'"},
        {{sfp, "i2c", "read", "0x50", "200", "100"},
         1,
         "LENGTH must be at most 56 from offset 200 (offsets end at 255), not '100'"},
        {{sfp, "slave", "eeprom", "read", "0", "0"},
         1,
         "LENGTH must be a number from 1 to 256, not '0'"},
        {{sfp, "i2c", "read", "0x1A0", "0"},
         1,
         "ADDR must be a 7-bit address (0x00 to 0x7f) or an even 8-bit write address (0x80 to "
         "0xfe), not '0x1A0'"},
        {{sfp, "i2c", "read", "0xA1", "0"}, 1, "ADDR must be a 7-bit address ... not '0xA1'"},
        {{sfp, "i2c", "packet", "0x50", "--first", "2"}, 1, "--first must be 0 or 1, not '2'"},
        {{sfp, "i2c", "pullup", "2"}, 1, "LINE must be SCL (0) or SDA (1), not '2'"},
        {{sfp, "signal", "pullup", "TX_Disable"},
         1,
         "SIGNAL must be a signal whose pull-up SFP measures (TX_Fault, RS0, RX_LOS), not "
         "'TX_Disable'"},
        {{"--family", "osfp", "signal", "pullup", "0"},
         1,
         "OSFP instruments do not measure signal pull-ups"},
        {{sfp, "monitor", "vcc", "--channel", "2"},
         1,
         "--channel must be a supply channel of SFP (0 VccR, 1 VccT), not '2'"},
        {{qsfp, "level", "vcc", "21"}, 1, "LEVEL must be a number from 1 to 20, not '21'"},
        {{qsfp, "level", "i2c", "0"}, 1, "LEVEL must be a number from 1 to 20, not '0'"},
        {{sfp, "monitor", "vcc", "-n", "40000"},
         1,
         "--samples must be a number from 1 to 32750 (the byte count travels in 16 bits), not "
         "'40000'"},
        {{sfp, "monitor", "i2c", "-n", "4000000"},
         1,
         "--samples must be a number from 1 to 3276800 (65,536 blocks of 50: the block index "
         "travels in 16 bits), not '4000000'"},
        {{sfp, "monitor", "vcc", "--sample-rate", "inf"},
         1,
         "--sample-rate must be a positive sample rate in Hz, not 'inf'"},
        {{sfp, "monitor", "vcc", "--mv-per-count", "nan"},
         1,
         "--mv-per-count must be a positive number of millivolts, not 'nan'"},
        {{sfp, "monitor", "signal", "RX_LOS", "--code", "9"},
         1,
         "name one of a SIGNAL, a --code or an --analogue signal"},
        // What the module or the instrument answers.
        {{qsfp, "i2c", "read", "0x50", "128", "4", "--page", "5"},
         1,
         "page 0x05 is not selectable at 0x50 (8-bit 0xa0): byte 127 reads 0x00 after selecting "
         "it"},
        {{sfp, "i2c", "read", "0x38", "0", "4"},
         3,
         "I2C_Master_Read failed with status 2 (short reply): the device at 0x38 (8-bit 0x70) did "
         "not deliver 4 bytes (no device answers at that address, or it stopped early)"},
        // The driver library with no instrument on this machine's USB.
        {{"--family", "sfp", "ping"}, 2, "no instrument of family SFP attached"},
        {{"decode", missing.string()}, 1, "file not found..."},
    };
    for (const Case& c : cases) {
        // Each row runs twice, because the plain line on standard error must be the same with and
        // without --json.
        for (const bool json : {false, true}) {
            std::vector<std::string> args = c.args;
            // The expected status picks the library. The simulated bench has an instrument of
            // every family, so the row that expects "no instrument attached" has to run against
            // the driver library, and it holds only on a machine with no SFP instrument plugged
            // in.
            if (c.status != 2) {
                args.insert(args.begin(), {"--sim", "--virtual-clock"});
            }
            if (json) {
                // The extra options go in front, never at the end: one row contains "--", after
                // which they would be read as arguments instead of options.
                args.insert(args.begin(), "--json");
            }
            SCOPED_TRACE(joined(args));
            const Result run = korvel(args);
            EXPECT_EQ(run.status, c.status) << run.err;
            // These two checks are fatal because the line is cut out by position next, which needs
            // the prefix and the final newline to be there.
            ASSERT_EQ(run.err.rfind("korvel: ", 0), 0u) << run.err;
            // The first newline must also be the last character, which rules out both a second
            // line and a missing line end.
            ASSERT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
            // "korvel: " is 8 characters, and with the newline 9 are dropped: from "korvel: x\n",
            // 10 long, one character remains.
            const std::string line = run.err.substr(8, run.err.size() - 9);
            std::string expected = c.message;
            // Dots at the end ask for a prefix, dots at the start for a part found anywhere, and "
            // ... " in the middle for a prefix and a later part. The length is tested first so
            // that size() - 3 cannot wrap for a very short message.
            if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
                EXPECT_EQ(line.rfind(expected.substr(0, expected.size() - 3), 0), 0u) << line;
            } else if (expected.rfind("...", 0) == 0) {
                EXPECT_NE(line.find(expected.substr(3)), std::string::npos) << line;
            } else if (const auto gap = expected.find(" ... "); gap != std::string::npos) {
                EXPECT_EQ(line.rfind(expected.substr(0, gap), 0), 0u) << line;
                // The gap marker is five characters with its spaces, so the second part starts at
                // gap + 5. For 0xA1 the line must begin with "ADDR must be a 7-bit address" and
                // contain "not '0xA1'" somewhere.
                EXPECT_NE(line.find(expected.substr(gap + 5)), std::string::npos) << line;
            } else {
                EXPECT_EQ(line, expected);
            }
            if (json) {
                const Json j = parsed(run);
                // The JSON text is the standard error line without its "korvel: " prefix.
                EXPECT_EQ(j["error"], line);
                EXPECT_EQ(j["exit_status"], c.status);
                // The kind follows from the exit status alone: 1 is bad input, 2 no instrument,
                // and 3, the only other status in the table, a failed transfer.
                EXPECT_EQ(j["kind"], c.status == 1   ? "bad_input"
                                     : c.status == 2 ? "no_instrument"
                                                     : "transfer_failed");
            } else {
                // Without --json a failed run prints nothing on standard output, so a pipe or a
                // redirected file does not receive the message as data.
                EXPECT_EQ(run.out, "");
            }
        }
    }
}

TEST(Commands, JsonErrorsAreJsonToo) {
    // There is no --sim here, so this asks the driver library and needs a machine without a
    // QSFP-DD instrument attached.
    const Result run = korvel({"--json", "--family", "qsfp-dd", "ping"});
    EXPECT_EQ(run.status, 2);
    const Json j = parsed(run);
    EXPECT_EQ(j["error"], "no instrument of family QSFP-DD attached");
    EXPECT_EQ(j["exit_status"], 2);
}

// Below 0x80 the argument is taken as a 7-bit address, so 0x70 is used as it stands. It is not the
// 0x70 of the table above, which is the 8-bit form of 0x38.
TEST(Commands, UnansweredAddressReportsTheShortReplyStatus) {
    // Nothing answers at 0x70 behind the module's connector.
    const Result run =
        korvel({"--sim", "--virtual-clock", "--family", "sfp", "i2c", "read", "0x70", "0", "4"});
    EXPECT_EQ(run.status, 3) << run.out;
    EXPECT_NE(run.err.find("status 2 (short reply)"), std::string::npos) << run.err;
}

TEST(Commands, EveryCommandHasHelp) {
    // The list is kept by hand, so a new command is covered only once it has a row. The empty row
    // is the program's own help.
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
    // Each path is copied, since --help is appended to it and the table is const.
    for (auto args : paths) {
        args.push_back("--help");
        // Run without --sim: help must succeed with no instrument and no simulation.
        const Result run = korvel(args);
        // The word before --help names the command; for the program itself --help is the only
        // argument, and there is no such word.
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
    // The "written" values show what counts as data. The EEPROM write sends two bytes after its
    // offset. The I2C write takes 0x7f as the offset and has one byte left. A packet has no
    // separate offset, so there 0x7f and 0 are both data and the count is 2.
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
        // The reported value is compared as JSON, so a setting given as 0x50 must come back as the
        // number 80 and not as text.
        EXPECT_EQ(parsed(run)[c.key], c.value) << run.out;
    }
}

TEST(Commands, ReadsReportTheirValues) {
    struct Case {
        std::vector<std::string> args;
        const char* key;
    };
    // A level can be read without a number, as in the first row, or with one. A signal's name may
    // contain a slash, as in INT/RSTn.
    const Case cases[] = {
        {{"--family", "qsfp", "level", "vcc"}, "volts"},
        {{"--family", "osfp", "level", "i2c", "3"}, "volts"},
        {{"--family", "sfp", "master", "config"}, "frequency_khz"},
        {{"--family", "sfp-dd", "slave", "config"}, "parameter"},
        {{"--family", "qsfp-dd", "direction"}, "direction"},
        {{"--family", "sfp", "signal", "read", "TX_Fault"}, "state"},
        {{"--family", "sfp", "signal", "pullup", "RS0"}, "ohms"},
        {{"--family", "osfp", "i2c", "pullup", "SDA"}, "ohms"},
        {{"--family", "osfp", "signal", "mode", "INT/RSTn"}, "mode"},
        {{"--family", "sfp", "slave", "eeprom", "read", "0", "16", "--bank", "1"}, "bytes"},
        {{"--family", "qsfp", "i2c", "read", "0xA0", "0", "16"}, "bytes"},
        {{"--family", "sfp-dd", "signal", "list"}, "signals"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Result run = sim(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        // Only the presence of the key is checked. What the bench measures is not pinned here, so
        // a change in its voltages or resistances leaves this test alone.
        EXPECT_TRUE(parsed(run).contains(c.key)) << run.out;
    }
    const Json eeprom = parsed(sim({"--family", "sfp", "slave", "eeprom", "read", "0", "16"}));
    // The array must hold exactly the LENGTH asked for.
    EXPECT_EQ(eeprom["bytes"].size(), 16u);
    const Json list = parsed(sim({"--family", "sfp-dd", "signal", "list"}));
    // The number of signals belongs to the family; it changes only if the SFP-DD signal table
    // does.
    EXPECT_EQ(list["signals"].size(), 14u);
}

// Each family's module on the simulated bench (README, "Module memory"), its fields written
// out from the layouts' tables.
TEST(Commands, ModuleDescribesEachFamilysLayoutInWords) {
    struct Case {
        const char* family;
        std::vector<std::pair<const char*, Json>> fields; // JSON pointer, value
        std::size_t lanes;
        std::vector<std::string> lines; // "Label : value" of the text
    };
    // Coded fields are objects with a code, a key and a name, and a row checks whichever of them
    // says most. Bit rates carry their unit in the key: mbd for the sfp row, mbps for the qsfp
    // row. The lane count is that of the diagnostics, not of the media: the qsfp-dd module has 8
    // although its first application uses 4 media lanes.
    const Case cases[] = {
        {"sfp",
         {{"/layout", "sff8472"},
          {"/identifier/code", 0x03},
          {"/connector/key", "lc"},
          {"/transceiver/types/0/key", "10gbase_sr"},
          {"/encoding/key", "64b66b"},
          {"/bit_rate_nominal_mbd", 10300},
          {"/lengths/om3_m", 300},
          {"/wavelength_nm", 850},
          {"/vendor/part_number", "KSIM-SFP-10G-SR"},
          {"/vendor/serial_number", "KS8472SFP0001"},
          {"/revision_compliance/key", "sff8472_rev_12_3"},
          {"/diagnostics/rx_power_kind", "average"}},
         1,
         {"Transceiver type : 10G Ethernet: 10G Base-SR", "Encoding : 0x06 (64B/66B)",
          "Option : TX_DISABLE implemented", "Date code : 261222"}},
        {"qsfp",
         {{"/layout", "sff8636"},
          {"/identifier/code", 0x11},
          {"/revision_compliance/code", 0x08},
          {"/transceiver/extended/key", "100gbase_sr4"},
          {"/encoding/key", "64b66b"},
          {"/bit_rate_nominal_mbps", 25750},
          {"/transmitter_technology/key", "vcsel_850nm"},
          {"/vendor/part_number", "KSIM-QSFP28-SR4"},
          {"/vendor/serial_number", "KS8636QSFP0001"},
          {"/diagnostics/temperature/thresholds/high_alarm", 75}},
         4,
         {"Transceiver type : Extended: 100GBASE-SR4 or 25GBASE-SR",
          "Revision compliance : 0x08 (SFF-8636 Rev 2.8/2.9/2.10)"}},
        {"qsfp-dd",
         {{"/layout", "cmis"},
          {"/identifier/code", 0x18},
          {"/revision_compliance/key", "cmis_5_0"},
          {"/module_state/key", "module_ready"},
          {"/power_class", 6},
          {"/max_power_w", 12},
          {"/media_type/key", "smf"},
          {"/applications/0/host_interface/key", "400gaui_8_c2m"},
          {"/applications/0/media_interface/key", "400gbase_dr4"},
          {"/applications/0/host_lanes", 8},
          {"/applications/0/media_lanes", 4},
          {"/firmware/active", "1.0"},
          {"/vendor/serial_number", "KSCMISQDD0001"}},
         8,
         {"Module state : 0x3 (ModuleReady)", "Revision compliance : 0x50 (CMIS Rev. 5.0)"}},
        {"osfp",
         {{"/layout", "cmis"},
          {"/identifier/key", "osfp"},
          {"/vendor/part_number", "KSIM-OSFP400-DR4"},
          {"/applications/0/media_interface/name", "400GBASE-DR4 (Cl. 124)"}},
         8,
         {"Vendor SN : KSCMISOSFP0001"}},
        {"sfp-dd",
         {{"/layout", "cmis"},
          {"/identifier/code", 0x1A},
          {"/media_type/key", "mmf"},
          {"/applications/0/host_interface/key", "100gaui_2_c2m"},
          {"/applications/0/media_interface/key", "100gbase_sr2"},
          {"/applications/0/host_lanes", 2},
          {"/vendor/part_number", "KSIM-SFPDD100SR2"}},
         2,
         {"Transmitter technology : 0x00 (850 nm VCSEL)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        const Result run = sim({"--family", c.family, "module"});
        ASSERT_EQ(run.status, 0) << run.err;
        const Json j = parsed(run);
        EXPECT_EQ(j["family"], c.family);
        // All five simulated modules share this vendor name and OUI, so they are checked once here
        // and not in the rows.
        EXPECT_EQ(j["vendor"]["name"], "KORVEL-SIM");
        EXPECT_EQ(j["vendor"]["oui"], "00:00:00");
        for (const auto& [pointer, value] : c.fields) {
            // A pointer that leads nowhere yields null, so a missing field shows up as a failed
            // comparison under its own pointer and does not end the test with an exception.
            EXPECT_EQ(j.value(Json::json_pointer(pointer), Json()), value) << pointer;
        }
        // Fatal, because the lanes are looked up inside this object next.
        ASSERT_TRUE(j["diagnostics"].is_object());
        EXPECT_EQ(j["diagnostics"]["lanes"].size(), c.lanes);
        for (const Json& lane : j["diagnostics"]["lanes"]) {
            EXPECT_EQ(lane["rx_power"]["state"], "ok") << "the bench raises no flag";
        }
        // The text comes from a second run without --json, so both forms are checked against the
        // same module.
        const Result text = korvel({"--sim", "--virtual-clock", "--family", c.family, "module"});
        ASSERT_EQ(text.status, 0) << text.err;
        for (const std::string& l : c.lines) {
            // The first " : " separates label and value. Every row needs one; a colon without a
            // space before it, as in "10G Ethernet: 10G Base-SR", stays part of the value.
            const auto colon = l.find(" : ");
            std::string label = l.substr(0, colon);
            // Labels are padded to 41 columns: "Encoding" has 8 characters and gets 33 spaces. A
            // label in the table must not be longer than 41, or the unsigned subtraction wraps.
            label.append(41 - label.size(), ' ');
            // The leading tab and closing newline make this a whole line, so a value with extra
            // text behind it does not match.
            const std::string wanted = "\t" + label + l.substr(colon) + "\n";
            EXPECT_NE(text.out.find(wanted), std::string::npos) << wanted << "in\n" << text.out;
        }
    }
}

TEST(Commands, ModuleHexDumpsEveryPageItRead) {
    const Result run = korvel({"--sim", "--virtual-clock", "-f", "qsfp-dd", "module", "--hex"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The bytes agree with the decoded fields of the module test: 18 is the identifier and 50 the
    // CMIS revision 5.0. On page 00h the identifier is followed by "KORVEL-SIM " in ASCII. Upper
    // pages are numbered by their address in the module, so their dump starts at 0x80 and not at
    // 0.
    for (const char* heading :
         {"\nA0h lower memory, bytes 0-127 (read):\n00000000: 1850 ",
          "\nA0h page 00h, bytes 128-255 (read):\n00000080: 184b 4f52 5645 4c2d 5349 4d20 ",
          "\nA0h page 01h, bytes 128-255 (read):\n", "\nA0h page 02h, bytes 128-255 (read):\n",
          "\nA0h bank 0 page 11h, bytes 128-255 (read):\n"}) {
        EXPECT_NE(run.out.find(heading), std::string::npos) << heading;
    }
    const Json j = parsed(sim({"-f", "sfp", "module", "--hex"}));
    // An SFP module is read at two I2C addresses, so the pages carry their address; the third one
    // is at 0xA2.
    ASSERT_EQ(j["pages"].size(), 3u);
    EXPECT_EQ(j["pages"][2]["address"], 0xA2);
    EXPECT_EQ(j["pages"][0]["hex"].get<std::string>().substr(0, 8), "03 04 07");
}

TEST(Commands, WatchSamplesOnTheBenchClockAsCsv) {
    const fs::path log = scratch() / "watch.csv";
    // This is the real clock, unlike the one the program runs on.
    const auto start = std::chrono::steady_clock::now();
    // Three samples 10 s apart need two pauses, 20 s in all. The limit of 15 s lies below that, so
    // a run that really slept would fail.
    const Result run = korvel({"--sim", "--virtual-clock", "-f", "qsfp", "watch", "--count", "3",
                               "--interval", "10", "--csv", log.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
        << "20 s of pauses went to the virtual clock";
    EXPECT_EQ(readFile(log), run.out) << "the log holds what standard output shows";
    std::istringstream lines(run.out);
    std::string header, row;
    std::getline(lines, header);
    // Only the start of the header is pinned, through the first lane's transmit power; the line
    // after it checks the other end, at lane 4 and the flags column.
    EXPECT_EQ(header.rfind("sample,time_s,timestamp,temperature_c,temperature_state,voltage_v,"
                           "voltage_state,lane1_bias_ma,lane1_bias_state,lane1_tx_power_mw,"
                           "lane1_tx_power_dbm,lane1_tx_power_state,",
                           0),
              0u)
        << header;
    EXPECT_NE(header.find(",lane4_rx_power_state,flags"), std::string::npos) << header;
    // The trailing comma closes the time column, so 10.000 cannot match a longer number. The
    // timestamp that follows is left open.
    const char* times[] = {"1,0.000,", "2,10.000,", "3,20.000,"};
    for (const char* t : times) {
        ASSERT_TRUE(std::getline(lines, row));
        EXPECT_EQ(row.rfind(t, 0), 0u) << row;
        EXPECT_NE(row.find(",ok,"), std::string::npos) << row;
        // The flags are the last column, so a row without flags ends in the comma before the empty
        // field.
        EXPECT_EQ(row.back(), ',') << "no module flag raised: " << row;
    }
    EXPECT_FALSE(std::getline(lines, row)) << "three samples: " << row;
}

TEST(Commands, WatchJsonLinesAndRefusals) {
    // After "watch", -i is the interval and not --instrument as elsewhere in these tests. A time
    // may carry a unit, here 500ms; the bare 10 of the test before means seconds.
    const Result run = sim({"-f", "sfp-dd", "watch", "-c", "2", "-i", "500ms"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string first, second;
    ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second));
    // Every sample is a JSON document on a line of its own, so the lines are parsed one by one and
    // not the output as a whole.
    const Json a = Json::parse(first), b = Json::parse(second);
    EXPECT_EQ(a["sample"], 1);
    // The second sample is one interval after the first, 0.5 s. That number is exact in binary, so
    // equality is enough.
    EXPECT_EQ(b["time_s"], 0.5);
    EXPECT_EQ(b["family"], "sfp-dd");
    EXPECT_EQ(b["lanes"].size(), 2u);
    EXPECT_EQ(b["temperature"]["state"], "ok");
    EXPECT_EQ(b["flags"], Json::array());

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Zero and a word that is no time get the same message. The CSV path fails because its
    // directory does not exist. All three count as bad input.
    const Case bad[] = {
        {{"-f", "sfp", "watch", "-c", "1", "-i", "0"}, "--interval must be a positive time"},
        {{"-f", "sfp", "watch", "-c", "1", "-i", "soon"}, "--interval must be a positive time"},
        {{"-f", "sfp", "watch", "-c", "1", "--csv", "/nonexistent/dir/x.csv"}, "cannot open"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.args.back());
        const Result r = sim(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(Commands, MonitorWritesCsvInSecondsAndVolts) {
    const fs::path file = scratch() / "bus.csv";
    // 120 is not a multiple of 50, the block size named in the --samples refusal, so the last
    // block is needed only in part and the count must still be exact.
    const Result run = sim({"--family", "sfp", "monitor", "i2c", "-n", "120", "-o", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(parsed(run)["samples"], 120);
    const std::string csv = readFile(file);
    EXPECT_EQ(csv.rfind("time,scl,sda\n0,", 0), 0u) << csv.substr(0, 80);
    // One header line and 120 samples.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 121);
    // A successful run must leave no temporary file next to its output.
    for (const auto& entry : fs::directory_iterator(scratch())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << "temporary left: " << entry.path();
    }

    // Captured and decoded in one go. A fresh bench has seen no traffic yet: an idle bus.
    const fs::path svg = scratch() / "bus.svg";
    const Result decoded = korvel({"--sim", "--virtual-clock", "--family", "sfp", "monitor", "i2c",
                                   "-n", "2000", "--decode", "--plot", svg.string()});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    // The sample count shows that the capture reached the decoder, so the zero STARTs checked next
    // mean an idle bus and not an empty capture.
    EXPECT_NE(decoded.out.find("SFP bus: 2000 samples"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("0 STARTs, 0 STOPs"), std::string::npos) << decoded.out;
    // The closing tag comes last in an SVG, so finding it shows that the plot was written to its
    // end.
    EXPECT_NE(readFile(svg).find("</svg>"), std::string::npos);

    // Without an output file the CSV goes to standard output: a header and 50 samples, 51 lines.
    const Result vcc = korvel({"--sim", "--virtual-clock", "--family", "qsfp", "monitor", "vcc",
                               "--channel", "2", "-n", "50"});
    ASSERT_EQ(vcc.status, 0) << vcc.err;
    EXPECT_EQ(vcc.out.rfind("time,volts\n", 0), 0u);
    EXPECT_EQ(std::count(vcc.out.begin(), vcc.out.end(), '\n'), 51);

    const Json analogue =
        parsed(sim({"--family", "osfp", "monitor", "signal", "--analogue", "1", "-n", "60"}));
    EXPECT_EQ(analogue["samples"], 60);
    // In JSON form without a file the samples themselves are in the result, one array for each
    // trace.
    EXPECT_EQ(analogue["traces"][0].size(), 60u);
    const Json signal = parsed(sim({"--family", "sfp", "monitor", "signal", "RX_LOS", "-n", "50"}));
    EXPECT_EQ(signal["columns"], Json({"time", "volts"}));
}

// Every shared capture, in CSV and in sigrok form: the packet text a host would get.
void expectPacketTexts(bool large) {
    // FAIL and ASSERT return from the function they stand in, so this helper has to be void. Its
    // callers do nothing after it.
    if (!fs::exists(captures())) {
        // An unset variable gives a null pointer, which must not be streamed as a string, hence
        // the test before it is printed. The tests below do the same.
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    std::size_t checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(captures())) {
        const fs::path& expected = entry.path();
        // The walk goes by the .expected files. Each one names its captures by its stem:
        // x.expected is the text for both x.csv and x.sr.
        if (expected.extension() != ".expected") {
            continue;
        }
        for (const char* form : {".csv", ".sr"}) {
            fs::path capture = expected;
            capture.replace_extension(form);
            // The sigrok forms of the bus-quirks captures hold millions of samples.
            const bool big = std::string(form) == ".sr" && expected.parent_path() != captures();
            // A capture may exist in one form only, so an absent file is passed over. The count at
            // the end guards against passing over too many.
            if (!fs::exists(capture) || big != large) {
                continue;
            }
            SCOPED_TRACE(capture.filename().string());
            const Result run = korvel({"decode", "--packet-text", capture.string()});
            ASSERT_EQ(run.status, 0) << run.err;
            // The match is exact, including the single newline at the end.
            EXPECT_EQ(run.out, trimmed(readFile(expected)) + "\n");
            ++checked;
        }
    }
    // Without a lower bound, an empty directory or renamed files would let the test pass with
    // nothing compared.
    EXPECT_GE(checked, large ? 2u : 12u);
}

TEST(Decode, PacketTextIsExactlyTheExpectedText) {
    expectPacketTexts(false);
}

// The other half of the same walk. Each existing capture satisfies exactly one of the two calls,
// so none is decoded twice or left out.
TEST(Decode, PacketTextOfMillionSampleSigrokCaptures) {
    expectPacketTexts(true);
}

// A VCD written from the CSV form: one change per line change, nanosecond ticks.
TEST(Decode, VcdOfACaptureGivesTheSameText) {
    const fs::path csv = captures() / "pca9571_warning.csv";
    if (!fs::exists(csv)) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    std::istringstream lines(readFile(csv));
    std::string line;
    std::getline(lines, line); // header
    // "!" and the double quote are the VCD identifiers of SCL and SDA; the changes written below
    // use them in place of the names.
    std::string vcd = "$timescale 1 ns $end\n$scope module bus $end\n"
                      "$var wire 1 ! SCL $end\n$var wire 1 \" SDA $end\n"
                      "$upscope $end\n$enddefinitions $end\n";
    // -1 is neither level, so the first sample differs on both lines and writes their starting
    // values.
    int lastScl = -1, lastSda = -1;
    while (std::getline(lines, line)) {
        double t = 0, scl = 0, sda = 0;
        // A line without three numbers is skipped, which covers blank lines at the end of the
        // file.
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &t, &scl, &sda) != 3) {
            continue;
        }
        // The threshold is half of 3.3 V. Samples become 0 or 1 before they are compared, so noise
        // on a level is no change.
        const int s = scl > 1.65, d = sda > 1.65;
        if (s == lastScl && d == lastSda) {
            continue;
        }
        // Seconds become whole nanoseconds. The added half rounds to the nearest tick, since a
        // product such as 999.9999 would otherwise be cut to 999. This is right for times from
        // zero up, not for negative ones.
        vcd.append("#").append(std::to_string(static_cast<long long>(t * 1e9 + 0.5)));
        vcd.push_back('\n');
        // Lines that change in the same sample share one time stamp, and a line that keeps its
        // level is not repeated.
        if (s != lastScl) {
            vcd.append(s ? "1!\n" : "0!\n");
        }
        if (d != lastSda) {
            vcd.append(d ? "1\"\n" : "0\"\n");
        }
        lastScl = s;
        lastSda = d;
    }
    const fs::path file = scratch() / "pca9571.vcd";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program opens it.
    std::ofstream(file) << vcd;
    const Result run = korvel({"decode", "--packet-text", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The text must equal that of the CSV form, although only the edges were handed over.
    EXPECT_EQ(run.out, trimmed(readFile(captures() / "pca9571_warning.expected")) + "\n");
}

TEST(Decode, OscilloscopeCsvCentredOnTheTrigger) {
    const fs::path csv = captures() / "pca9571_warning.csv";
    if (!fs::exists(csv)) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    // Semicolons, a preamble, named columns in another order, times from -70 us.
    std::istringstream lines(readFile(csv));
    std::string line;
    // The capture's own header is read and dropped; the one written next replaces it.
    std::getline(lines, line);
    std::string scope = "Model;KV-SCOPE\nTrigger;CH1 falling\n\nSDA (V);Time (s);SCL (V)\n";
    while (std::getline(lines, line)) {
        double t = 0, scl = 0, sda = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &t, &scl, &sda) == 3) {
            char row[128];
            // The order is that of the new header: SDA, time, SCL. Nine decimals in exponent form
            // keep the times close enough for the comparison to 1 ns further down.
            std::snprintf(row, sizeof row, "%.3f;%.9e;%.3f\n", sda, t - 70e-6, scl);
            scope += row;
        }
    }
    const fs::path file = scratch() / "scope.csv";
    std::ofstream(file) << scope;
    // The column names contain spaces and brackets. Each is one element of the argument list and
    // must match the header line as a whole.
    const std::vector<std::string> columns = {"--time",  "Time (s)", "--scl",
                                              "SCL (V)", "--sda",    "SDA (V)"};
    std::vector<std::string> args = {"decode", "--packet-text", file.string()};
    args.insert(args.end(), columns.begin(), columns.end());
    const Result text = korvel(args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, trimmed(readFile(captures() / "pca9571_warning.expected")) + "\n");

    // The exported chain reads times at or below zero as no entry: the tool shifts them.
    args = {"--json", "decode", "--exports", file.string()};
    args.insert(args.end(), columns.begin(), columns.end());
    const Json centred = parsed(korvel(args));
    // The same capture with its own times, as the reference for the shifted one.
    const Json original = parsed(korvel({"--json", "decode", "--exports", csv.string()}));
    ASSERT_EQ(centred["packets"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Starts are reported on the file's own time axis, so they must lie 70 us before the
        // originals. The shift made for the decoder has to be taken back out of the result.
        EXPECT_NEAR(centred["packets"][i]["start"].get<double>(),
                    original["packets"][i]["start"].get<double>() - 70e-6, 1e-9);
        EXPECT_EQ(centred["packets"][i]["text"], original["packets"][i]["text"]);
    }
    // The first packet begins before the trigger, so a negative start must survive to the output.
    EXPECT_LT(centred["packets"][0]["start"].get<double>(), 0);
}

TEST(Decode, BadCsvNamesTheLine) {
    const fs::path file = scratch() / "bad.csv";
    std::ofstream(file) << "time,scl,sda\n0,3.3,3.3\n1e-6,3.3,high\n";
    const Result run = korvel({"decode", file.string()});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("line 3"), std::string::npos) << run.err;
}

TEST(Decode, ReportAndPlotOfARealCapture) {
    const fs::path sr = captures() / "ds3231_ex1.sr";
    if (!fs::exists(sr)) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    const fs::path plot = scratch() / "ds3231.svg";
    const Result run =
        korvel({"--json", "decode", sr.string(), "--stretch", "2us", "--plot", plot.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json j = parsed(run);
    // Of the 19 STARTs 7 are repeated, which leaves 12 that open a transfer, against 11 packets
    // and 11 STOPs: one of them has no STOP counted.
    EXPECT_EQ(j["packets"].size(), 11u);
    EXPECT_EQ(j["stop_count"], 11);
    EXPECT_EQ(j["start_count"], 19); // 7 of them repeated STARTs
    // The address travels as a byte of its own: 0x68 shifted left is d0 for a write and d1 for a
    // read. The first packet is d0 0e, repeated START, d1 1f, so index 0 is the write address and
    // index 2 the read address.
    EXPECT_EQ(j["packets"][0]["bytes"][0]["address"], 0x68);
    EXPECT_EQ(j["packets"][0]["bytes"][0]["read"], false);
    EXPECT_EQ(j["packets"][0]["bytes"][2]["repeated_start"], true);
    EXPECT_EQ(j["packets"][0]["bytes"][2]["read"], true);
    EXPECT_FALSE(j["stretches"].empty());
    const std::string svg = readFile(plot);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    // Byte labels in the plot carry the raw value with A for an acknowledge, and the address is
    // drawn again in decoded form.
    EXPECT_NE(svg.find(">d0 A<"), std::string::npos);
    EXPECT_NE(svg.find(">0x68 R<"), std::string::npos);
    // Seven of the 19 STARTs are repeated ones, each marked as such.
    std::size_t repeated = 0;
    // The position moves on by one after each hit, or the search would find the same mark for
    // ever.
    for (std::size_t at = 0; (at = svg.find(">Sr<", at)) != std::string::npos; ++at) {
        ++repeated;
    }
    EXPECT_EQ(repeated, 7u);

    // With --exports the report is by packet: the whole transfer stands on one line, with both of
    // its segments.
    const Result text = korvel({"decode", sr.string(), "--exports"});
    EXPECT_NE(text.out.find("19 STARTs, 11 STOPs"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("S 0x68 W | d0 ACK 0e ACK  Sr 0x68 R | d1 ACK 1f NACK"),
              std::string::npos)
        << text.out;
    // By default the bus decoder: one line per segment from its START.
    const Result bus = korvel({"decode", sr.string()});
    // Here a segment ends at the repeated START that follows it, so the line breaks after "Sr" and
    // the read half begins a new one.
    EXPECT_NE(bus.out.find("S  0x68 W | d0 ACK 0e ACK  Sr\n"), std::string::npos) << bus.out;
}

TEST(Decode, BusDecoderAndTimingBesideThePackets) {
    const fs::path sr = captures() / "ds3231_ex1.sr";
    if (!fs::exists(sr)) {
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    const Result run = korvel({"--json", "decode", sr.string(), "--timing"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json bus = parsed(run)["bus"];
    EXPECT_EQ(bus["start_count"], 19);
    // There is one segment for each START, repeated ones included, where the packet view has only
    // 11 entries for the same capture.
    ASSERT_EQ(bus["segments"].size(), 19u);
    EXPECT_EQ(bus["segments"][0]["address"], 0x68);
    // Segment 1 is the read half of the first transfer, which the packet view keeps inside packet
    // 0.
    EXPECT_EQ(bus["segments"][1]["repeated_start"], true);
    EXPECT_EQ(bus["segments"][1]["read"], true);
    EXPECT_NEAR(bus["timing"]["scl_frequency"].get<double>(), 250e3, 10e3);
    // About 250 kHz is under the 400 kHz of I2C fast mode but over the 100 kHz of standard mode,
    // so exactly one of these two must hold.
    EXPECT_EQ(bus["timing"]["compliant"]["fast mode"], true);
    EXPECT_EQ(bus["timing"]["compliant"]["standard mode"], false);
    const Result text = korvel({"decode", sr.string(), "--timing"});
    EXPECT_NE(text.out.find("bus decoder: 19 segments"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  tLOW "), std::string::npos) << text.out;
}

TEST(Demo, TourRunsOnTheSimulatedBench) {
    const fs::path plot = scratch() / "demo.svg";
    // No --sim is given: the tour uses the simulated bench without being told to.
    const Result run = korvel({"demo", "--plot", plot.string()});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    // These words come from different stages of the tour, so finding them all shows that it did
    // not stop early.
    for (const char* text : {"QSFP-DD", "OSFP", "SFP-DD", "TX_Disable", "decoded:", "Ping after"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    EXPECT_NE(readFile(plot).find("</svg>"), std::string::npos);

    // With --json the narration moves to standard error and standard output is JSON.
    const Result json = korvel({"--json", "demo", "--plot", ""});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json log = parsed(json);
    // One module for each of the five families.
    EXPECT_EQ(log["modules"].size(), 5u);
    EXPECT_GT(log["tx_disable"]["before_mw"].get<double>(), 0);
    // Power has to be there before the signal is driven, or the zero afterwards would prove
    // nothing.
    EXPECT_EQ(log["tx_disable"]["after_mw"].get<double>(), 0);
    EXPECT_GE(log["capture"]["starts"].get<int>(), 1);
    // A removed instrument gives "not_done", where the list test sees "complete" for one that
    // answers.
    EXPECT_EQ(log["unplugged"]["ping_status"], "not_done");
    // Two SFP instruments, each holding what was written through it alone.
    const Json& both = log["two_sfp_instruments"];
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[0]["serial"], both[1]["serial"]);
    // Both values were written to the same place in two instruments. If both writes had gone to
    // one of them, the two reads could not differ.
    EXPECT_EQ(both[0]["a2h_128"], 0xA0);
    EXPECT_EQ(both[1]["a2h_128"], 0xA1);
    // The narration is still there with --json, only on the other stream.
    EXPECT_NE(json.err.find("TX_Disable"), std::string::npos);
}

} // namespace
