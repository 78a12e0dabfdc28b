// Capture-file readers: the layouts that instruments write, and one-line errors for the rest.
#include "capture/capture.h"
#include "capture/capture_lines.h"

#include "capture/channel_choice.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

namespace cap = Korvel::Capture;

// One CSV text and the three columns expected from it. Empty options leave the choice of columns
// to the reader.
struct CsvCase {
    const char* name;
    const char* text;
    cap::ReadOptions options;
    std::vector<double> times, scl, sda;
};

// Names only the two lines, so the time column is still left to the reader.
cap::ReadOptions byName(const char* scl, const char* sda) {
    cap::ReadOptions o;
    o.scl.name = scl;
    o.sda.name = sda;
    return o;
}

// Column numbers count from 0: byIndex(3, 0, 2) on the row "1,2,3,4" takes 4 as the time, 1 as SCL
// and 3 as SDA.
cap::ReadOptions byIndex(int time, int scl, int sda) {
    cap::ReadOptions o;
    o.time.index = time;
    o.scl.index = scl;
    o.sda.index = sda;
    return o;
}

TEST(CsvReader, Layouts) {
    // Without a header the columns are time, SCL and SDA in that order; with one, the names
    // decide, whatever the order. In a file separated by semicolons a comma is the decimal mark,
    // so "0,25" is 0.25. Lines before the row of names are skipped.
    const CsvCase cases[] = {
        {"plain header",
         "time,scl,sda\n0,3.3,3.3\n1e-6,0,3.3\n",
         {},
         {0, 1e-6},
         {3.3, 0},
         {3.3, 3.3}},
        {"no header, CRLF, blank lines", "0,1,2\r\n\r\n1,0,2\r\n", {}, {0, 1}, {1, 0}, {2, 2}},
        {"columns found by their names",
         "Time [s],Channel 0 (SDA),Channel 1 (SCL)\n0.5,0,1\n",
         {},
         {0.5},
         {1},
         {0}},
        {"scope preamble, semicolons, decimal commas",
         "Model;XYZ\nUnit;s;V;V\nTime;SDA;SCL\n0,25;3,3;0,1\n",
         {},
         {0.25},
         {0.1},
         {3.3}},
        {"chosen by name, case ignored", "t,a,b,c\n1,2,3,4\n", byName("C", "A"), {1}, {4}, {2}},
        {"chosen by index", "1,2,3,4\n", byIndex(3, 0, 2), {4}, {1}, {3}},
        {"quoted fields and plus signs",
         "\"time\",\"scl\",\"sda\"\n\"+1\",\"2\",3\n",
         {},
         {1},
         {2},
         {3}},
    };
    for (const CsvCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cap::Capture got = cap::parseCsv(c.text, c.options);
        EXPECT_EQ(got.kind, cap::CaptureKind::Analog);
        // Compared exactly: the reader must give the same double as the literal in the table.
        EXPECT_EQ(got.times, c.times);
        EXPECT_EQ(got.scl, c.scl);
        EXPECT_EQ(got.sda, c.sda);
    }
}

TEST(CsvReader, ErrorsNameTheLine) {
    const struct {
        const char* text;
        cap::ReadOptions options;
        const char* message;
    } cases[] = {
        {"time,scl,sda\n0,1,1\n1,x,1\n", {}, "line 3 of the CSV is not numeric: field 2 is 'x'"},
        {"time,scl,sda\n0,1,1\n\n1,1\n", {}, "line 4 of the CSV has 2 fields, 3 needed"},
        {"time,scl,sda\n", {}, "the CSV holds no samples"},
        {"time,scl,sda\n0,1,1\n", byName("CLK", "sda"),
         "no CSV column named CLK for SCL; there are 3: time, scl, sda"},
        {"0,1,1\n1,1,nan-ish\n", {}, "line 2 of the CSV is not numeric: field 3 is 'nan-ish'"},
        {"0,1\n", byName("CLK", "sda"), "no CSV column named CLK for SCL; none is named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            cap::parseCsv(c.text, c.options);
            // Reached only when the parser returned normally. ADD_FAILURE records the failure and
            // does not throw, so the handler below is not entered by it.
            ADD_FAILURE() << "no error";
        } catch (const cap::CaptureError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CaptureReaders, MissingFileIsOneLine) {
    // One path for each kind of file, as the missing file must be reported in the same words
    // whatever its extension.
    for (const char* path : {"/no/such/file.csv", "/no/such/file.sr", "/no/such/file.vcd"}) {
        try {
            cap::readCapture(path);
            ADD_FAILURE() << path;
        } catch (const cap::CaptureError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("file not found: ") + path);
        }
    }
}

TEST(VcdReader, WiresByNameAndChangesAtTheirTicks) {
    // The wires are known by their code characters: ! is clk, the double quote is i2c_sda and # is
    // i2c_scl. The clk wire comes first and SDA before SCL, so taking the first wires in order
    // would give the wrong lines. The eight-bit bus has values of its own that must not count as a
    // line.
    const char* text = "$date today $end\n$timescale 10 ns $end\n$scope module top $end\n"
                       "$var wire 1 ! clk $end\n$var wire 1 \" i2c_sda $end\n"
                       "$var wire 1 # i2c_scl $end\n$var wire 8 $ bus $end\n"
                       "$upscope $end\n$enddefinitions $end\n"
                       "#0\n$dumpvars\n1#\n1\"\n0!\nb00000000 $\n$end\n"
                       "#100\n0\"\n1!\n#150\n0#\n#200\nz#\nz\"\n";
    const cap::Capture c = cap::parseVcd(text);
    EXPECT_EQ(c.kind, cap::CaptureKind::Changes);
    EXPECT_DOUBLE_EQ(c.tickSeconds, 10e-9);
    // Bit 0 is SCL and bit 1 is SDA, so 3 means both high. The values dumped at tick 0 become the
    // initial state and not a change.
    EXPECT_EQ(c.initialLines, 3);
    // clk also changes at tick 100, but it is neither of the two lines and adds nothing. The two
    // wires released at tick 200 make a single change.
    ASSERT_EQ(c.changes.size(), 3U);
    EXPECT_EQ(c.changes[0].tick, 100U); // SDA falls: a START
    EXPECT_EQ(c.changes[0].lines, 1);
    EXPECT_EQ(c.changes[1].tick, 150U);
    EXPECT_EQ(c.changes[1].lines, 0);
    EXPECT_EQ(c.changes[2].tick, 200U); // released lines read as pulled up
    EXPECT_EQ(c.changes[2].lines, 3);
    EXPECT_EQ(c.endTick, 200U);
    const auto trace = cap::linesFromCapture(c);
    ASSERT_EQ(trace.changes.size(), 3U);
    // Tick 100 at 10 ns a tick is 1 us.
    EXPECT_DOUBLE_EQ(trace.changes[0].time, 1e-6);
}

TEST(VcdReader, Errors) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"$var wire 1 ! scl $end\n", "the VCD ends before $enddefinitions"},
        {"$var wire 1 ! scl $end $enddefinitions $end\n",
         "the VCD declares fewer than two one-bit wires"},
        {"$timescale 3 parsecs $end", "the VCD has an unreadable $timescale: 3parsecs"},
        {"$var wire 1 ! scl $end $var wire 1 # sda $end $enddefinitions $end\n#10\n1!\n#5\n",
         "line 4 of the VCD goes back in time"},
        {"$var wire 1 ! scl $end $var wire 1 # sda $end $enddefinitions $end\n#1\nq!\n",
         "line 3 of the VCD is not a value change: q!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            cap::parseVcd(c.text);
            ADD_FAILURE() << "no error";
        } catch (const cap::CaptureError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A sigrok session written here, so that chunk order, wide samples, analog channels and damaged
// archives can be tested without shipping files.
class SigrokFile {
public:
    // The process id keeps test processes that run at the same time from using one path. Within a
    // process, two objects alive together need different names.
    explicit SigrokFile(const std::string& name)
        : path_((std::filesystem::temp_directory_path() /
                 (name + "-" + std::to_string(::getpid()) + ".sr"))
                    .string()) {}
    // Removes the archive at the end of the scope, also when an ASSERT left the test early. If
    // close() was never called there is no file, and remove() does nothing.
    ~SigrokFile() { std::filesystem::remove(path_); }

    // Only collects the entry; nothing is on disk before close().
    void add(const std::string& name, const std::string& data) {
        entries_.push_back({.name = name, .data = data});
    }
    // Writes the archive with the entries added so far. The returned path refers to this object,
    // and the file is deleted with it, so both must be used while the object lives.
    const std::string& close() {
        Korvel::Testing::writeFile(path_, Korvel::Testing::zipOf(entries_));
        return path_;
    }

private:
    std::string path_;
    std::vector<Korvel::Testing::ZipMember> entries_;
};

// Takes the bytes as integers and builds the string by length, so zero bytes and values above 127
// can be given.
std::string samplesOf(std::initializer_list<int> bytes) {
    std::string s;
    for (const int b : bytes) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

TEST(SigrokReader, ChunksInNumericOrderAndChannelsByName) {
    SigrokFile f("chunks");
    // Probes are numbered from 1 and sample bits from 0, so probe12 is bit 11 and probe3 is bit 2.
    // The two names differ in case, and both must still be found.
    f.add("metadata", "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n"
                      "total probes=16\nsamplerate=500 kHz\nprobe3=sda\nprobe12=SCL\nunitsize=2\n");
    f.add("version", "2");
    // Chunk 10 must follow chunk 2; each holds one 2-byte sample.
    for (int i = 1; i <= 10; ++i) {
        // The first byte of each sample is the chunk number, which makes the order visible in the
        // result. The second byte, 0x08, is bit 11, so SCL is high throughout.
        f.add("logic-1-" + std::to_string(i), samplesOf({i, 0x08}));
    }
    const cap::Capture c = cap::readSigrok(f.close());
    EXPECT_EQ(c.kind, cap::CaptureKind::Logic);
    EXPECT_EQ(c.unitSize, 2U);
    EXPECT_DOUBLE_EQ(c.sampleRate, 500e3);
    EXPECT_EQ(c.sclBit, 11U);
    EXPECT_EQ(c.sdaBit, 2U);
    ASSERT_EQ(c.sampleCount(), 10U);
    for (std::size_t i = 0; i < 10; ++i) {
        // samples is an array of bytes, so the first byte of sample i is at 2 * i. Sorting the
        // entry names as text would put chunk 10 right after chunk 1 and fail at i = 1.
        EXPECT_EQ(c.samples[2 * i], i + 1) << i;
    }
    EXPECT_EQ(c.channelNames.at(11), "SCL");
}

TEST(SigrokReader, AnalogChannels) {
    SigrokFile f("analog");
    // There are no logic probes at all, so both lines must come from the analog channels. SDA is
    // analog1 and SCL is analog2, the reverse of the usual order.
    f.add("metadata", "[device 1]\ncapturefile=logic-1\ntotal probes=0\ntotal analog=2\n"
                      "samplerate=1 MHz\nanalog1=SDA\nanalog2=SCL\n");
    // Packs the values as raw 32-bit floats, four bytes each.
    const auto floats = [](std::initializer_list<float> v) {
        std::string s(v.size() * 4, '\0');
        std::memcpy(s.data(), std::data(v), s.size());
        return s;
    };
    // The first number after "analog-1-" is the channel and the second the chunk. Channel 1 joins
    // to 3.3, 0, 0.5 for SDA and channel 2 to 3.3, 3.3, 0 for SCL. The second chunks are added in
    // the other channel order, so entries must be matched by name.
    f.add("analog-1-1-1", floats({3.3f, 0.0f}));
    f.add("analog-1-2-1", floats({3.3f, 3.3f}));
    f.add("analog-1-2-2", floats({0.0f}));
    f.add("analog-1-1-2", floats({0.5f}));
    const cap::Capture c = cap::readSigrok(f.close());
    EXPECT_EQ(c.kind, cap::CaptureKind::Analog);
    ASSERT_EQ(c.times.size(), 3U);
    // At 1 MHz the samples are 1 us apart, so the third is at 2 us.
    EXPECT_DOUBLE_EQ(c.times[2], 2e-6);
    // The file holds 32-bit floats, so the values are compared at that precision.
    EXPECT_FLOAT_EQ(static_cast<float>(c.scl[2]), 0.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(c.sda[1]), 0.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(c.sda[2]), 0.5f);
}

TEST(SigrokReader, Errors) {
    // Written directly and not through SigrokFile, because that class always makes a zip archive.
    const std::string notZip =
        (std::filesystem::temp_directory_path() / ("notzip-" + std::to_string(::getpid()) + ".sr"))
            .string();
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the reader opens it.
    std::ofstream(notZip) << "time,scl,sda\n0,0,0\n1,0,0\n";
    try {
        cap::readSigrok(notZip);
        ADD_FAILURE();
    } catch (const cap::CaptureError& e) {
        EXPECT_EQ(std::string(e.what()),
                  notZip + ": not a zip archive (no end-of-central-directory record)");
    }
    std::filesystem::remove(notZip);

    // Each row is a session with one thing wrong; null metadata leaves that entry out altogether.
    // Channels without a name are listed by number from 0, hence "0, 1". In the last row a
    // one-byte sample holds 8 channels, so 16 are refused, and with them probe12, which would be
    // bit 11.
    const struct {
        const char* metadata;
        cap::ReadOptions options;
        std::string message; // after "PATH: "
        bool withSamples = false;
    } cases[] = {
        {nullptr, {}, "not a sigrok session file (no metadata entry)"},
        {"[device 1]\ntotal probes=2\nsamplerate=fast\n",
         {},
         "metadata: samplerate=fast is not a sample rate from 1 mHz to 10 THz, like 4 MHz"},
        {"[device 1]\ntotal probes=2\nsamplerate=1 MHz\n", byName("CLK", "SDA"),
         "no channel named CLK for SCL in the sigrok session file; there are 2: 0, 1"},
        {"[device 1]\ntotal probes=2\nsamplerate=1 MHz\n",
         {},
         "the sigrok session file holds no logic samples (no logic-1 entries)"},
        {"[device 1]\ntotal probes=2\nsamplerate=1 MHz\nunitsize=0\n",
         {},
         "metadata: unitsize=0 is not a sample width from 1 to 64 bytes",
         true},
        {"[device 1]\ntotal probes=16\nsamplerate=1 MHz\nprobe12=SCL\nunitsize=1\n",
         {},
         "metadata: total probes=16 is not a channel count up to the 8 that samples of "
         "unitsize=1 hold",
         true},
    };
    for (const auto& c : cases) {
        // A new archive for every row under the same path, which works because the destructor
        // removes the file before the next row begins.
        SigrokFile f("errors");
        f.add("version", "2");
        if (c.metadata != nullptr) {
            f.add("metadata", c.metadata);
        }
        // Without this entry a session has no samples, which is an error of its own. The rows
        // about the sample width ask for it so that their metadata is the only thing wrong.
        if (c.withSamples) {
            f.add("logic-1-1", samplesOf({3, 3, 1, 0}));
        }
        const std::string path = f.close();
        SCOPED_TRACE(c.message);
        try {
            cap::readSigrok(path, c.options);
            ADD_FAILURE() << "no error";
        } catch (const cap::CaptureError& e) {
            // The messages of this reader begin with the path of the file, so the table holds only
            // the part after it.
            EXPECT_EQ(e.what(), path + ": " + c.message);
        }
    }
}

// The usual names of the two lines, and what the reader says it did with them.
TEST(ChannelChoice, NameFormsThenTheFirstFreeChannels) {
    using R = cap::ChoiceReason;
    // A name counts only in its usual forms: SCLK and DSCL do not pass for SCL, so that row falls
    // back to channels 0 and 1. A choice by name beats the form: in the row asking for b as SCL,
    // the channel called SCL becomes SDA. A choice by index is taken as it is, even when both
    // lines get the same channel.
    const struct {
        std::vector<std::string> names;
        cap::ReadOptions options;
        int scl, sda;
        R sclWhy, sdaWhy;
    } cases[] = {
        {{"SCL", "SDA"}, {}, 0, 1, R::NameForm, R::NameForm},
        {{"sda", "scl"}, {}, 1, 0, R::NameForm, R::NameForm},
        {{"D0", "I2C_SDA", "I2C_SCL"}, {}, 2, 1, R::NameForm, R::NameForm},
        {{"PB2/SCL", "PB3/SDA"}, {}, 0, 1, R::NameForm, R::NameForm},
        {{"scl0", "SDA1"}, {}, 0, 1, R::NameForm, R::NameForm},
        {{"Channel 0 (SDA)", "Channel 1 (SCL)"}, {}, 1, 0, R::NameForm, R::NameForm},
        {{"SCLK", "MOSI", "DSCL"}, {}, 0, 1, R::Guessed, R::Guessed}, // SPI clock is not SCL
        {{"SDA", "x", "y"}, {}, 1, 0, R::Guessed, R::NameForm},       // the guess skips SDA's
        {{"a", "b", "SCL"}, byName("b", "SCL"), 1, 2, R::ByName, R::ByName},
        {{"a", "b", "c"}, byIndex(-1, 2, 2), 2, 2, R::ByIndex, R::ByIndex}, // as asked
    };
    const int order[] = {0, 1, 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names[0] + "," + c.names[1]);
        // The picks come back in the order of the roles, so picks[0] is SCL and picks[1] is SDA.
        // Each role points into the options of the current row.
        const cap::ChannelRole roles[] = {{&c.options.scl, "SCL", &cap::sclNameForm},
                                          {&c.options.sda, "SDA", &cap::sdaNameForm}};
        const auto picks = cap::chooseChannels(roles, c.names, order, {"channel", "", true});
        EXPECT_EQ(picks[0].index, c.scl);
        EXPECT_EQ(picks[1].index, c.sda);
        EXPECT_EQ(picks[0].reason, c.sclWhy);
        EXPECT_EQ(picks[1].reason, c.sdaWhy);
    }
}

// Damaged input must end in a CaptureError (or a capture), never in a crash or another
// exception: the readers face whatever a user points them at.
TEST(CaptureReaders, DamagedTextNeverEscapesAsAnotherFailure) {
    // Starting from valid files gets the damage past the first checks. The rounds take the seeds
    // in turn, 1000 rounds each.
    const std::string seeds[] = {
        "time,scl,sda\n0,3.3,3.3\n1e-6,0,3.3\n2e-6,0,0\n",
        "Unit;s;V;V\nTime;SDA;SCL\n0,25;3,3;0,1\n",
        "$timescale 1 ns $end $var wire 1 ! scl $end $var wire 1 # sda $end "
        "$enddefinitions $end\n#0\n1!\n1#\n#5\n0#\nb1 !\n",
    };
    // A fixed seed gives the same damaged texts on every run.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[static_cast<std::size_t>(round) % std::size(seeds)];
        const int edits = 1 + static_cast<int>(random() % 8);
        // Erasing can empty the text, and the modulo below needs a size above 0, so the edits stop
        // there.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
            case 0:
                text[at] = static_cast<char>(random());
                break;
            case 1:
                // Removes 1 to 4 characters; near the end of the text, erase() takes only what is
                // left.
                text.erase(at, 1 + random() % 4);
                break;
            default:
                // Inserts characters that mean something to one of the formats. The literal has 11
                // characters, so index 11 is its terminating zero, and a zero byte can be inserted
                // as well.
                text.insert(at, 1, "0;,.$#\n e-x"[random() % 12]);
            }
        }
        // Both parsers get every text, so each one also meets damaged files of the other format.
        // Default arguments are lost through a function pointer, hence the explicit empty options.
        for (const auto parse : {&cap::parseCsv, &cap::parseVcd}) {
            try {
                // A text that still parses is also turned into line changes, since that step must
                // keep to the same rule on odd but readable input.
                const cap::Capture c = parse(text, {});
                (void)cap::linesFromCapture(c);
            } catch (const cap::CaptureError&) {
            } catch (const std::exception& e) {
                // Prints the whole damaged text, so that a failure can be made into a case of its
                // own.
                ADD_FAILURE() << "escaped: " << e.what() << " for " << text;
            }
        }
    }
}

} // namespace
