// Sigrok session files: a zip archive with an INI-style `metadata` entry and the samples in
// numbered chunks, `logic-1-1`, `logic-1-2`, ... (packed logic) or `analog-1-C-1`, ... (32-bit
// little-endian floats of channel C). Every field the metadata declares is checked before it
// is used, and the chunks are read in pieces of bounded size.
#include "capture/capture.h"
#include "capture/channel_choice.h"
#include "capture/sigrok_session.h"
#include "capture/text_readers.h"
#include "capture/text_util.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace Korvel::Capture {

namespace {

// The constructor compares the declared size with this before it allocates the metadata text, so a
// wrong size in the archive cannot ask for a huge string.
constexpr std::uint64_t kMaxMetadata = 1 << 20;
// In bytes, so a sample holds at most 512 logic channels; the limit on `total probes` is worked
// out from the unit size actually declared.
constexpr unsigned kMaxUnitSize = 64;
constexpr unsigned kMaxAnalogChannels = 256;
// Both ends are allowed. The constructor's message spells the range out as 1 mHz to 10 THz, so a
// change here needs one there too.
constexpr double kMinRate = 1e-3;
constexpr double kMaxRate = 1e13;

using Keys = std::map<std::string, std::string>; // the keys of [device 1], lower case

// Collects the keys of section `device 1` and passes over the other sections. Keys are put in
// lower case and values keep theirs; the section name must match exactly. A line without '=' is
// ignored, not refused.
Keys parseMetadata(std::string_view text) {
    Keys keys;
    std::string section;
    std::size_t pos = 0;
    // Text without a final newline still gives its last line: for "a=1", `end` becomes 3 and `pos`
    // 4, which ends the loop. Text that ends in a newline gives one more, empty, line.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // For "[device 1]" the bracket is at 9 and the name is the 8 characters before it.
            // Without a closing bracket the rest of the line is the name.
            const std::size_t close = line.find(']');
            section = std::string(trim(line.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
            continue;
        }
        // The split is at the first '=', so a value may hold more of them: "probe1=a=b" names the
        // channel "a=b".
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && section == "device 1") {
            // A key given twice keeps its last value.
            keys[lower(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
        }
    }
    return keys;
}

// A whole number of digits only, at most `max`; false otherwise.
bool parseCount(std::string_view text, unsigned max, unsigned& value) {
    // Ten digits at most fit easily in 64 bits, so the conversion below cannot overflow and its
    // result needs no check. Zero passes; a caller that cannot use it must test for it.
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return false;
    }
    std::uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    if (n > max) {
        return false;
    }
    value = static_cast<unsigned>(n);
    return true;
}

// "4 MHz", "500 kHz", "24000000": a number and nothing after it but one of the units that
// sigrok writes.
bool parseRate(std::string_view text, double& rate) {
    // The number is the longest start of the text that from_chars accepts, and what follows must
    // be a unit: "4 MHz" gives 4 and " MHz", which is trimmed and lowered to "mhz", so the rate is
    // 4e6. from_chars also reads "inf" and "nan", hence the test for a finite value.
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || !std::isfinite(value) || !(value > 0)) {
        return false;
    }
    const std::string unit = lower(
        trim(std::string_view(end, static_cast<std::size_t>(text.data() + text.size() - end))));
    static const std::map<std::string, double> kUnits = {
        {"", 1.0}, {"hz", 1.0}, {"khz", 1e3}, {"mhz", 1e6}, {"ghz", 1e9}};
    const auto it = kUnits.find(unit);
    if (it == kUnits.end()) {
        return false;
    }
    // `rate` is written before the range is tested, so it means something only when the function
    // returns true.
    rate = value * it->second;
    return std::isfinite(rate) && rate >= kMinRate && rate <= kMaxRate;
}

// Adds up declared sizes without reading any data. It compares with the room that is left instead
// of adding first, and stops at kNoMemoryLimit.
std::uint64_t totalSize(const std::vector<const ZipEntry*>& chunks) {
    std::uint64_t total = 0;
    for (const ZipEntry* e : chunks) {
        // Each size is bounded by the archive's length; the sum cannot wrap, but say so.
        total = e->size > kNoMemoryLimit - total ? kNoMemoryLimit : total + e->size;
    }
    return total;
}

// Called before a whole read allocates its samples; a need of exactly maxMemory still passes. The
// path is put into the message here because the callers do not run inside withPath.
void checkMemory(std::uint64_t needed, std::uint64_t samples, const ReadOptions& options,
                 const std::string& path) {
    if (needed > options.maxMemory) {
        throw CaptureTooLarge(path + ": holding its " + std::to_string(samples) +
                              " samples whole needs " + byteSize(needed) + ", more than the " +
                              byteSize(options.maxMemory) + " allowed");
    }
}

// Reads one entry into `out`, which has exactly its declared size, and checks its end.
void readWhole(ZipArchive::Reader reader, std::span<std::uint8_t> out) {
    // A read may return fewer bytes than asked, so each one continues at `filled`. An entry with a
    // declared size of 0 skips the loop but still gets the closing read.
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t got = reader.read(out.subspan(filled));
        if (got == 0) {
            break;
        }
        filled += got;
    }
    std::uint8_t probe = 0;
    reader.read({&probe, 1}); // at the declared size: the stream must end, the CRC must hold
}

// Little-endian floats that run across the chunks of one channel, `count` of them into
// `out`; the rest are read (so that their sizes and CRCs are checked) and dropped.
void readFloats(const ZipArchive& archive, const std::vector<const ZipEntry*>& chunks,
                std::size_t count, std::vector<double>& out) {
    // `carry` keeps the 0 to 3 bytes of a float cut off by the end of a piece. It is not reset
    // between chunks, because a float may start in one chunk and end in the next.
    std::vector<std::uint8_t> piece(kSigrokPiece);
    std::uint8_t carry[4];
    std::size_t carried = 0;
    out.clear();
    // read() has already held `count` against the memory limit through checkMemory, so this
    // reservation is bounded.
    out.reserve(count);
    // Building the word by shifts gives the same value whatever the host's byte order: 00 00 80 3F
    // becomes 0x3F800000, which is 1.0. Floats beyond `count` are dropped here, while the loop
    // below reads on.
    const auto put = [&](const std::uint8_t* b) {
        if (out.size() < count) {
            const std::uint32_t word =
                static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
            float f;
            std::memcpy(&f, &word, sizeof f);
            out.push_back(f);
        }
    };
    for (const ZipEntry* e : chunks) {
        ZipArchive::Reader reader = archive.open(*e);
        for (std::size_t got; (got = reader.read(piece)) > 0;) {
            std::size_t i = 0;
            // Completes a float begun earlier. A piece too short for that is used up here: with 1
            // byte carried and 2 read, `carried` becomes 3 and the loops below have nothing left
            // to do.
            while (carried > 0 && carried < 4 && i < got) {
                carry[carried++] = piece[i++];
            }
            if (carried == 4) {
                put(carry);
                carried = 0;
            }
            for (; i + 4 <= got; i += 4) {
                put(&piece[i]);
            }
            // `carried` is 0 whenever bytes are left at this point, so the at most three of them
            // fit. A piece of 10 bytes gives two floats and carries 2 bytes.
            for (; i < got; ++i) {
                carry[carried++] = piece[i];
            }
        }
    }
}

} // namespace

// Filters the archive's directory by name, sorts by number and then checks that the numbers are
// complete. The pointers refer to the archive's own entries, so the list is good only as long as
// the archive. When nothing matches the result is empty, and the constructor turns that into its
// own message.
std::vector<const ZipEntry*> listChunks(const ZipArchive& archive, const std::string& prefix,
                                        bool wholeEntryAllowed) {
    const std::string& path = archive.label();
    // The dash keeps channel 1 apart from channel 12: "analog-1-1-" does not start
    // "analog-1-12-1".
    const std::string dash = prefix + "-";
    std::vector<std::pair<std::uint32_t, const ZipEntry*>> numbered;
    for (const ZipEntry& e : archive.entries()) {
        // A name that is only the prefix and the dash is skipped too, so `number` below has at
        // least one character and front() is valid.
        if (e.name.size() <= dash.size() || e.name.compare(0, dash.size(), dash) != 0) {
            continue;
        }
        const std::string_view number = std::string_view(e.name).substr(dash.size());
        if (!std::all_of(number.begin(), number.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
            continue; // another name that happens to start like the chunks
        }
        std::uint32_t n = 0;
        // Nine digits at most fit in 32 bits, so the conversion below cannot overflow.
        if (number.front() == '0' || number.size() > 9) {
            throw CaptureError(path + ": " + shown(e.name) +
                               ": chunk numbers run from 1, without leading zeros");
        }
        std::from_chars(number.data(), number.data() + number.size(), n);
        numbered.emplace_back(n, &e);
    }
    // By number, not by name, so that chunk 10 follows chunk 9 instead of chunk 1. The samples are
    // later joined in this order.
    std::sort(numbered.begin(), numbered.end());
    for (std::size_t i = 0; i < numbered.size(); ++i) {
        // After sorting, position i must hold number i + 1. Chunks 1, 2 and 4 fail at i = 2, and
        // the message names chunk 3 as missing; a repeated number fails here as well.
        if (numbered[i].first != i + 1) {
            throw CaptureError(path + ": " + shown(dash) + std::to_string(i + 1) +
                               ": missing; the chunks of " + shown(prefix) +
                               " must run from 1 without a gap, and " +
                               shown(numbered.back().second->name) + " is there");
        }
    }
    const ZipEntry* whole = wholeEntryAllowed ? archive.find(prefix) : nullptr;
    if (whole != nullptr && !numbered.empty()) {
        throw CaptureError(path + ": " + shown(prefix) +
                           ": the samples are there both whole and in chunks");
    }
    if (whole != nullptr) {
        return {whole};
    }
    std::vector<const ZipEntry*> chunks;
    chunks.reserve(numbered.size());
    for (const auto& [n, e] : numbered) {
        chunks.push_back(e);
    }
    return chunks;
}

// The order of the steps matters: the unit size limits the number of logic channels, the two
// counts fix the channel numbering, and the chosen channels decide which entries are listed. Only
// the metadata entry is read here.
SigrokSession::SigrokSession(std::unique_ptr<ByteSource> source, const ReadOptions& options)
    : archive(std::move(source)) {
    const std::string& path = archive.label();
    const ZipEntry* metaEntry = archive.find("metadata");
    if (metaEntry == nullptr) {
        throw CaptureError(path + ": not a sigrok session file (no metadata entry)");
    }
    const std::string where = path + ": metadata: ";
    if (metaEntry->size > kMaxMetadata) {
        throw CaptureError(where + std::to_string(metaEntry->size) +
                           " bytes are more than a session's metadata holds (at most " +
                           std::to_string(kMaxMetadata) + ")");
    }
    std::string metaText(static_cast<std::size_t>(metaEntry->size), '\0');
    readWhole(archive.open(*metaEntry),
              {reinterpret_cast<std::uint8_t*>(metaText.data()), metaText.size()});
    const Keys keys = parseMetadata(metaText);
    // A missing key and a key with an empty value both give "", so the defaults below apply to
    // either.
    const auto get = [&](const std::string& key) -> std::string {
        const auto it = keys.find(key);
        return it == keys.end() ? std::string() : it->second;
    };
    const auto refuse = [&](const char* key, const std::string& value, const std::string& what) {
        return CaptureError(where + key + "=" + shown(value) + " " + what);
    };

    layout.format = "sr";
    unsigned unitSize = 1;
    // Stays at 1 when not declared. Zero is refused separately because size() and read() divide by
    // it.
    if (const std::string v = get("unitsize");
        !v.empty() && (!parseCount(v, kMaxUnitSize, unitSize) || unitSize == 0)) {
        throw refuse("unitsize", v,
                     "is not a sample width from 1 to " + std::to_string(kMaxUnitSize) + " bytes");
    }
    unsigned probes = 0;
    // With unitsize=2 at most 16 channels are accepted, so the bit number of a logic channel
    // always lies inside a sample.
    if (const std::string v = get("total probes");
        !v.empty() && !parseCount(v, 8 * unitSize, probes)) {
        throw refuse("total probes", v,
                     "is not a channel count up to the " + std::to_string(8 * unitSize) +
                         " that samples of unitsize=" + std::to_string(unitSize) + " hold");
    }
    unsigned analogs = 0;
    if (const std::string v = get("total analog");
        !v.empty() && !parseCount(v, kMaxAnalogChannels, analogs)) {
        throw refuse("total analog", v,
                     "is not a channel count up to " + std::to_string(kMaxAnalogChannels));
    }
    if (const std::string v = get("samplerate"); v.empty()) {
        // Without a rate the samples can still be decoded, in sample numbers.
        layout.sampleRate = 1.0;
        layout.timesInSamples = true;
    } else if (!parseRate(v, layout.sampleRate)) {
        throw refuse("samplerate", v, "is not a sample rate from 1 mHz to 10 THz, like 4 MHz");
    }
    layout.unitSize = unitSize;
    logicCount = probes;

    // Logic channels first, then analog ones, numbered on from the logic channels as sigrok
    // numbers them ("analog9" after eight probes).
    for (unsigned i = 1; i <= probes; ++i) {
        // Keys count from 1 but default names from 0: an unnamed `probe1` is called "0".
        const std::string n = get("probe" + std::to_string(i));
        layout.channelNames.push_back(n.empty() ? std::to_string(i - 1) : n);
    }
    // After eight logic channels the second analog one has the key `analog10` and, when unnamed,
    // the name "A1".
    for (unsigned i = 1; i <= analogs; ++i) {
        const std::string n = get("analog" + std::to_string(probes + i));
        // Appended, not "A" + ...: GCC 12 warns wrongly (-Wrestrict) about that form at -O3.
        layout.channelNames.push_back(n.empty() ? std::string("A").append(std::to_string(i - 1))
                                                : n);
    }
    const std::vector<std::string>& names = layout.channelNames;
    if (names.size() < 2) {
        throw CaptureError(path + ": the sigrok session file has fewer than two channels");
    }
    // The channels that may be guessed: the logic ones when there are at least two, else the
    // analog ones when there are at least two, else everything. Eight logic and two analog
    // channels give 0 to 7; one logic and two analog give 1 and 2.
    std::vector<int> guess;
    const unsigned first = probes >= 2 || analogs < 2 ? 0 : probes;
    const unsigned last = probes >= 2 ? probes : static_cast<unsigned>(names.size());
    for (unsigned i = first; i < last; ++i) {
        guess.push_back(static_cast<int>(i));
    }
    const ChannelRole roles[] = {{&options.scl, "SCL", &sclNameForm},
                                 {&options.sda, "SDA", &sdaNameForm}};
    // The picks come back in the order of `roles`, SCL first. The chooser's messages do not know
    // the file, so withPath adds it.
    const std::vector<ChannelPick> picks = withPath(path, [&] {
        return chooseChannels(roles, names, guess,
                              {"channel", " in the sigrok session file", true});
    });
    layout.sclPick = picks[0];
    layout.sdaPick = picks[1];
    const int scl = picks[0].index;
    const int sda = picks[1].index;
    // Logic channels come first in `names`, so the index alone tells the two kinds apart.
    const auto isLogic = [&](int index) { return index < static_cast<int>(probes); };
    if (isLogic(scl) != isLogic(sda)) {
        throw CaptureError(path + ": SCL (" + shown(names[static_cast<std::size_t>(scl)]) +
                           ") and SDA (" + shown(names[static_cast<std::size_t>(sda)]) +
                           ") must both be logic or both analog channels");
    }

    if (isLogic(scl)) {
        layout.kind = CaptureKind::Logic;
        // Logic channels are listed from index 0, so the index is also the bit's number within a
        // sample.
        layout.sclBit = static_cast<unsigned>(scl);
        layout.sdaBit = static_cast<unsigned>(sda);
        const std::string capturefile = get("capturefile").empty() ? "logic-1" : get("capturefile");
        logicChunks = listChunks(archive, capturefile, true);
        if (logicChunks.empty()) {
            throw CaptureError(path + ": the sigrok session file holds no logic samples (no " +
                               shown(capturefile) + " entries)");
        }
        return;
    }
    layout.kind = CaptureKind::Analog;
    // Entry numbers count from 1 over all channels, the logic ones included: after eight of those,
    // index 8 is read from `analog-1-9-1` onwards. `chunks` points to the member, so the
    // assignment fills the session's own list.
    for (const auto& [index, chunks] : {std::pair{scl, &sclChunks}, std::pair{sda, &sdaChunks}}) {
        *chunks = listChunks(archive, "analog-1-" + std::to_string(index + 1), false);
        if (chunks->empty()) {
            throw CaptureError(path + ": the sigrok session file holds no samples of channel " +
                               shown(names[static_cast<std::size_t>(index)]));
        }
    }
}

// Works from declared sizes alone, so it can be asked before anything is read; read() relies on it
// for its memory check and its allocations.
CaptureSize SigrokSession::size() const {
    CaptureSize s;
    s.kind = layout.kind;
    if (layout.kind == CaptureKind::Logic) {
        s.heldBytes = totalSize(logicChunks);
        s.sampleCount = s.heldBytes / layout.unitSize;
    } else {
        // The shorter channel sets the count, since each sample needs both voltages. Channels of
        // 4000 and 4100 bytes give 1000 samples, which take 24000 bytes once held.
        s.sampleCount = std::min(totalSize(sclChunks), totalSize(sdaChunks)) / 4;
        // Sample times and both voltages as doubles.
        s.heldBytes = s.sampleCount > kNoMemoryLimit / 24 ? kNoMemoryLimit : 24 * s.sampleCount;
    }
    return s;
}

// Only a logic session with a sink is streamed, without a memory check and with `samples` left
// empty. An analog session is read whole even when a sink is given, and the sink is not called.
Capture SigrokSession::read(const ReadOptions& options, const ChunkSink* onChunk) const {
    Capture capture = layout;
    const std::string& path = archive.label();
    if (layout.kind == CaptureKind::Logic && onChunk != nullptr) {
        // One piece at a time in one reused buffer: no chunk is ever held whole.
        std::vector<std::uint8_t> piece(kSigrokPiece);
        for (const ZipEntry* e : logicChunks) {
            // A piece ends wherever the reader stopped, so with a unitSize above 1 a sample may be
            // split between two calls of the sink.
            ZipArchive::Reader reader = archive.open(*e);
            for (std::size_t got; (got = reader.read(piece)) > 0;) {
                (*onChunk)(layout, std::span(piece).first(got));
            }
        }
        return capture;
    }
    const CaptureSize need = size();
    checkMemory(need.heldBytes, need.sampleCount, options, path);
    if (layout.kind == CaptureKind::Logic) {
        // `heldBytes` is the sum of the same entry sizes that `at` steps through below, so the
        // subspans fill the array exactly.
        capture.samples.resize(static_cast<std::size_t>(need.heldBytes));
        std::size_t at = 0;
        for (const ZipEntry* e : logicChunks) {
            readWhole(archive.open(*e),
                      std::span(capture.samples).subspan(at, static_cast<std::size_t>(e->size)));
            at += static_cast<std::size_t>(e->size);
        }
        // Cuts off an incomplete last sample: 1001 bytes at unitSize 2 become 1000. This waits
        // until all chunks are joined, because a sample may run across two of them.
        capture.samples.resize(capture.samples.size() / capture.unitSize * capture.unitSize);
        return capture;
    }
    // Both channels are cut to the same `n`, so that one index serves times, SCL and SDA.
    const auto n = static_cast<std::size_t>(need.sampleCount);
    readFloats(archive, sclChunks, n, capture.scl);
    readFloats(archive, sdaChunks, n, capture.sda);
    capture.times.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each time is divided out from its index instead of being summed up, so rounding errors
        // do not build up. Without a declared rate the divisor is 1 and the times are sample
        // numbers.
        capture.times[i] = static_cast<double>(i) / capture.sampleRate;
    }
    return capture;
}

// No sink, so the samples are held whole within options.maxMemory. The temporary session, which
// owns the archive, lives until read() has returned.
Capture readSigrok(const std::string& path, const ReadOptions& options) {
    return SigrokSession(openFileSource(path), options).read(options, nullptr);
}

// An empty `onChunk` becomes a null pointer and leads to the whole read with its memory limit,
// instead of a call to an empty function.
Capture streamSigrok(const std::string& path, const ReadOptions& options,
                     const ChunkSink& onChunk) {
    return SigrokSession(openFileSource(path), options).read(options, onChunk ? &onChunk : nullptr);
}

bool sigrokSupported() {
    return true;
}

} // namespace Korvel::Capture
