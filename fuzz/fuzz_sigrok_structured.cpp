// Sigrok sessions built from odd metadata and chunks: values at and beyond every bound, chunk
// names that only look like chunks, sizes and CRCs that lie. Oracles: read whole and streamed
// in pieces agree, and a logic session decodes like the analog session of the same samples.
#include "sigrok_fuzz.h"
#include "support/zip_writer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

namespace {

namespace cap = Korvel::Capture;
using Korvel::Testing::ZipMember;

// The index range is inclusive at both ends, so N, deduced from the array, becomes N - 1: the nine
// values of kUnit are drawn with 0 to 8. A value listed twice is drawn twice as often.
template <std::size_t N> std::string pick(FuzzedDataProvider& in, const char* const (&values)[N]) {
    return values[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// Builds the metadata text line by line, with a coin toss deciding whether each optional line
// appears at all, so a missing key is tried as well as an odd value. The samplerate line is also
// handed back through rateLine, because analogTwin must repeat it word for word for both sessions
// to share one time base.
std::string metadataFrom(FuzzedDataProvider& in, std::string& rateLine) {
    static const char* const kUnit[] = {"1", "1", "2", "4", "0", "65", "-1", "x", "1 "};
    static const char* const kProbes[] = {"2", "8", "3", "16", "0", "1", "100000000", "-2", "2x"};
    static const char* const kAnalog[] = {"0", "2", "1", "256", "257", "2147483647"};
    static const char* const kRate[] = {"1 MHz",     "4MHz",  "100 kHz", "1 GHz", "24000000",
                                        "1e308 GHz", "inf",   "nan",     "0",     "2 MHz junk",
                                        "-1 Hz",     "1 mhz", "1e-9"};
    static const char* const kNames[] = {"SCL",     "SDA",  "I2C_SCL", "i2c_sda", "D0",
                                         "PB6/SCL", "sda1", "SCLK",    "",        "\xFF\xFE"};
    std::string m = "[global]\nsigrok version=0.5.2\n\n[device 1]\n";
    if (in.ConsumeBool()) {
        m += "capturefile=" + pick(in, (const char* const[]){"logic-1", "logic-2", "", "x"}) + "\n";
    }
    if (in.ConsumeBool()) {
        m += "unitsize=" + pick(in, kUnit) + "\n";
    }
    if (in.ConsumeBool()) {
        m += "total probes=" + pick(in, kProbes) + "\n";
    }
    if (in.ConsumeBool()) {
        m += "total analog=" + pick(in, kAnalog) + "\n";
    }
    // Assigned on both branches: a dropped line leaves rateLine empty, and the twin then has no
    // samplerate either.
    rateLine = in.ConsumeBool() ? "samplerate=" + pick(in, kRate) + "\n" : "";
    m += rateLine;
    // Names are given to channels 1 to 4 whatever the totals above say, so a name can belong to a
    // channel beyond the declared count, as with probe4 under total probes=2.
    for (int i = 1; i <= 4; ++i) {
        if (in.ConsumeBool()) {
            m += (in.ConsumeBool() ? "probe" : "analog") + std::to_string(i) + "=" +
                 pick(in, kNames) + "\n";
        }
    }
    return m;
}

// Makes one archive member in three independent steps: a name, the contents, and then perhaps a
// false size or CRC. Two of the six name choices give the plain numbered form, such as logic-1-3,
// so that a fair share of inputs still gets as far as decoding.
ZipMember chunkFrom(FuzzedDataProvider& in) {
    ZipMember member;
    const int n = in.ConsumeIntegralInRange<int>(0, 4);
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1:
        member.name = "logic-1-" + std::to_string(n);
        break;
    case 2:
        // Either no chunk number at all or one with a leading zero, such as logic-1-03.
        member.name = in.ConsumeBool() ? "logic-1" : "logic-1-0" + std::to_string(n);
        break;
    case 3:
        // Without the second dash, n = 3 gives logic-103, which shares its first seven characters
        // with a real chunk name.
        member.name = "logic-10" + std::to_string(n);
        break;
    case 4:
        member.name = "analog-1-" + std::to_string(in.ConsumeIntegralInRange<int>(1, 3)) + "-" +
                      std::to_string(n);
        break;
    default:
        member.name = in.ConsumeRandomLengthString(16);
    }
    member.data = in.ConsumeRandomLengthString(512);
    member.deflate = in.ConsumeBool();
    member.zip64 = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    // Values 0 to 3 of sixteen falsify a field; the other twelve leave size and crc as ZipMember
    // initialises them.
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
        member.size = member.data.size() + in.ConsumeIntegralInRange<std::uint64_t>(1, 3);
        break;
    case 1:
        // The test for empty data keeps the unsigned subtraction from wrapping to a huge size; an
        // empty member is given size 0.
        member.size = member.data.size() > 0 ? member.data.size() - 1 : 0;
        break;
    case 2:
        member.size = in.ConsumeIntegral<std::uint64_t>();
        break;
    case 3:
        member.crc = in.ConsumeIntegral<std::uint32_t>();
        break;
    default:
        break;
    }
    return member;
}

// The analog session of the same samples: SCL and SDA as 0 V and 3.3 V floats.
std::string analogTwin(const cap::Capture& logic, const std::string& rateLine) {
    // One float per sample and line is appended to each string, so both end up 4 * n bytes long.
    std::string scl, sda;
    const std::size_t n = logic.sampleCount();
    for (std::size_t i = 0; i < n; ++i) {
        // Samples are packed unitSize bytes apart, and a line's bit may lie in any byte of its
        // unit: bit 10 is bit 2 of byte 1.
        const std::uint8_t* s = logic.samples.data() + i * logic.unitSize;
        for (const auto& [bit, out] :
             {std::pair{logic.sclBit, &scl}, std::pair{logic.sdaBit, &sda}}) {
            const float v = (s[bit / 8] >> (bit % 8)) & 1U ? 3.3f : 0.0f;
            char bytes[4];
            std::memcpy(bytes, &v, 4);
            out->append(bytes, 4);
        }
    }
    // The middle number of each chunk name selects the channel, so analog-1-1-1 must carry the
    // samples of analog1 and analog-1-2-1 those of analog2. However many chunks the logic session
    // had, the twin holds each line in a single one.
    return Korvel::Testing::zipOf(
        {{.name = "metadata",
          .data =
              "[device 1]\ntotal probes=0\ntotal analog=2\nanalog1=SCL\nanalog2=SDA\n" + rateLine},
         {.name = "analog-1-1-1", .data = scl},
         {.name = "analog-1-2-1", .data = sda}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string rateLine;
    std::vector<ZipMember> entries;
    // One input in sixteen has no metadata member; rateLine then stays empty.
    if (in.ConsumeIntegralInRange<int>(0, 15) != 0) {
        entries.push_back({.name = "metadata", .data = metadataFrom(in, rateLine)});
    }
    // Chunks are added in the order drawn, so numbers can be missing, repeated or out of order.
    const int chunks = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < chunks; ++i) {
        entries.push_back(chunkFrom(in));
    }
    cap::ReadOptions options;
    options.maxMemory = fuzz::kSessionLimit;
    if (in.ConsumeBool()) {
        // Only the SCL choice is forced, and the index may point past the channels that the
        // metadata declares.
        options.scl.index = in.ConsumeIntegralInRange<int>(0, 4);
    }
    // An empty result means that the session was refused, is not logic, or exceeds the limit.
    // There are then no logic samples to build a twin from, and the input ends here.
    const auto read = fuzz::checkSession(Korvel::Testing::zipOf(entries), options);
    if (!read) {
        return 0;
    }
    // The logic session decodes like its analog twin on a 3.3 V bus.
    const std::string twin = analogTwin(read->capture, rateLine);
    // Default options suffice because the twin names its channels SCL and SDA; the choice made for
    // the logic session is already contained in sclBit and sdaBit. Nothing here catches a
    // CaptureError, so a twin that is refused stops the fuzzer as a finding.
    const cap::SigrokSession analog(
        cap::memorySource({reinterpret_cast<const std::uint8_t*>(twin.data()), twin.size()}),
        cap::ReadOptions{});
    const cap::Capture samples = analog.read(cap::ReadOptions{}, nullptr);
    cap::LineOptions lines;
    // Matches the 3.3 V that analogTwin writes for a high level.
    lines.analog.busVoltage = 3.3;
    const Korvel::Bus::DecodeResult fromAnalog = cap::decodeCapture(samples, lines);
    fuzz::expect(Korvel::Bus::packetText(fromAnalog) == Korvel::Bus::packetText(read->decoded) &&
                     fromAnalog.segments.size() == read->decoded.segments.size() &&
                     fromAnalog.startCount == read->decoded.startCount &&
                     fromAnalog.stopCount == read->decoded.stopCount,
                 "logic and the analog samples of it decode differently");
    return 0;
}
