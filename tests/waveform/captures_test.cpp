// Real logic-analyser captures through the exported chain's operation: each must give the
// packet text recorded beside it, with the fast implementation and the oracle alike.
#include "korvel/korvel.h"
#include "support/captures.h"
#include "waveform/impls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace waveform_test;
namespace fs = std::filesystem;

// One capture as three vectors of equal length; the same index in each belongs to the same sample.
struct Samples {
    std::vector<double> times, scl, sda;
};

Samples readCsv(const fs::path& path) {
    Samples s;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // time,scl,sda
    while (std::getline(in, line)) {
        const char* p = line.c_str();
        char* end = nullptr;
        const double t = std::strtod(p, &end);
        // strtod leaves end on the comma after the number, and end + 1 steps over it. For
        // "0.5,3.3,0" the calls give 0.5, 3.3 and 0 in turn.
        const double c = std::strtod(end + 1, &end);
        const double d = std::strtod(end + 1, &end);
        s.times.push_back(t);
        s.scl.push_back(c);
        s.sda.push_back(d);
    }
    return s;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // The decoded text is compared exactly, so line ends and spaces at the end of the recorded
    // file must go, including the CR of a Windows line end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::vector<fs::path> captures() {
    const fs::path dir = Korvel::Testing::capturesDir();
    std::vector<fs::path> found;
    // An absent directory gives an empty list here, which the test turns into a failure.
    if (dir.empty() || !fs::is_directory(dir)) {
        return found;
    }
    for (const fs::path& folder : {dir, dir / "bus-quirks"}) {
        if (!fs::is_directory(folder)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            // Only a CSV with a recorded text beside it is taken. replace_extension changes the
            // path in place, hence the copy.
            if (entry.path().extension() == ".csv" &&
                fs::exists(fs::path(entry.path()).replace_extension(".expected"))) {
                found.push_back(entry.path());
            }
        }
    }
    // Directory order is unspecified; sorting gives the same order on each run.
    std::sort(found.begin(), found.end());
    return found;
}

template <class Impl> std::string decodeCapture(const Samples& s, std::int32_t& edgeCount) {
    const std::size_t n = s.times.size();
    std::vector<double> edges(n), starts(n, 0.0), stops(n, 0.0);
    std::int32_t startCount = 0, stopCount = 0;
    // Sized from a first edge pass, as a host would: the worst case for n samples is quadratic.
    std::vector<double> levels(n);
    // This pass uses Fast for both implementations, as its edge count only sizes the text buffer.
    Fast::getEdges(s.times.data(), s.scl.data(), s.sda.data(), static_cast<std::int32_t>(n),
                   starts.data(), stops.data(), edges.data(), levels.data(), &edgeCount);
    // The edge pass was given these two arrays as well, so they are zeroed again and direct starts
    // from clean input.
    std::fill(starts.begin(), starts.end(), 0.0);
    std::fill(stops.begin(), stops.end(), 0.0);
    std::vector<char> text(
        static_cast<std::size_t>(KORVEL_PACKET_TEXT_CAPACITY(edgeCount, edgeCount)));
    const int result = Impl::direct(
        s.times.data(), s.scl.data(), s.sda.data(), static_cast<std::int32_t>(n), edges.data(),
        &edgeCount, starts.data(), &startCount, stops.data(), &stopCount, text.data());
    EXPECT_EQ(result, 1);
    // Building the string from a char pointer stops at the first NUL, so the unused rest of the
    // buffer is left out.
    return text.data();
}

TEST(RealCaptures, DirectExtractionGivesTheRecordedText) {
    const std::vector<fs::path> files = captures();
    if (files.empty()) {
        // The variable is checked before printing because streaming a null char pointer is not
        // allowed. FAIL also leaves the test, so an empty list can't pass as a loop with nothing
        // to do.
        FAIL() << "the real captures are missing: KORVEL_CAPTURES_DIR="
               << (std::getenv("KORVEL_CAPTURES_DIR") ? std::getenv("KORVEL_CAPTURES_DIR")
                                                      : "(unset)");
    }
    RecordProperty("captures", static_cast<int>(files.size()));
    for (const fs::path& csv : files) {
        SCOPED_TRACE(csv.filename().string());
        const Samples s = readCsv(csv);
        ASSERT_FALSE(s.times.empty());
        const std::string expected = readText(fs::path(csv).replace_extension(".expected"));
        std::int32_t fastEdges = 0, oracleEdges = 0;
        EXPECT_EQ(decodeCapture<Fast>(s, fastEdges), expected);
        EXPECT_EQ(decodeCapture<Oracle>(s, oracleEdges), expected);
        // Both texts could match while the edges differ, so the counts are compared as well.
        EXPECT_EQ(fastEdges, oracleEdges);
    }
}

} // namespace
