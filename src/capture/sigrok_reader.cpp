#include "capture/capture.h"
#include "capture/text_util.h"

#if KORVEL_HAVE_LIBZIP
#include <zip.h>
#endif
#if KORVEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>

namespace Korvel::Capture {

#if KORVEL_HAVE_LIBZIP

namespace {

using Archive = std::unique_ptr<zip_t, void (*)(zip_t*)>;

Archive openArchive(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        throw CaptureError("file not found: " + path);
    }
    int error = 0;
    zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (raw == nullptr) {
        throw CaptureError("not a sigrok session file (not a zip archive): " + path);
    }
    return Archive(raw, [](zip_t* z) { zip_discard(z); });
}

#if KORVEL_HAVE_LIBDEFLATE
// Logic chunks are megabytes of long runs; whole-buffer inflation into their place in the
// sample array is several times faster than zlib's stream, and dominates the reading time.
bool inflateInPlace(zip_t* archive, zip_uint64_t index, const zip_stat_t& st,
                    const std::string& name, std::uint8_t* out) {
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_DEFLATE ||
        !(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_CRC) ||
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD && st.encryption_method != ZIP_EM_NONE)) {
        return false;
    }
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(st.comp_size));
    zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (file == nullptr) {
        return false;
    }
    const zip_int64_t got = zip_fread(file, packed.data(), packed.size());
    zip_fclose(file);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.comp_size) {
        throw CaptureError(name + " in the sigrok session file is damaged");
    }
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) {
        throw std::bad_alloc();
    }
    const libdeflate_result r =
        libdeflate_deflate_decompress(inflater.get(), packed.data(), packed.size(), out,
                                      static_cast<std::size_t>(st.size), nullptr);
    if (r != LIBDEFLATE_SUCCESS ||
        libdeflate_crc32(0, out, static_cast<std::size_t>(st.size)) != st.crc) {
        throw CaptureError(name + " in the sigrok session file is damaged");
    }
    return true;
}
#endif

void readEntry(zip_t* archive, zip_uint64_t index, const std::string& name,
               std::vector<std::uint8_t>& out) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        throw CaptureError("cannot read " + name + " in the sigrok session file");
    }
    const std::size_t before = out.size();
    out.resize(before + static_cast<std::size_t>(st.size));
#if KORVEL_HAVE_LIBDEFLATE
    if (inflateInPlace(archive, index, st, name, out.data() + before)) {
        return;
    }
#endif
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) {
        throw CaptureError("cannot open " + name + " in the sigrok session file");
    }
    const zip_int64_t got = zip_fread(file, out.data() + before, st.size);
    zip_fclose(file);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
        throw CaptureError(name + " in the sigrok session file is damaged");
    }
}

// "4 MHz", "500 kHz", "24000000": sigrok writes the rate with an SI prefix.
double parseRate(std::string_view text) {
    text = trim(text);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || !(value > 0)) {
        throw CaptureError("sigrok metadata has an unreadable samplerate: " + std::string(text));
    }
    const std::string unit = lower(
        trim(std::string_view(end, static_cast<std::size_t>(text.data() + text.size() - end))));
    double scale = 1;
    if (unit.rfind("khz", 0) == 0) {
        scale = 1e3;
    } else if (unit.rfind("mhz", 0) == 0) {
        scale = 1e6;
    } else if (unit.rfind("ghz", 0) == 0) {
        scale = 1e9;
    } else if (!unit.empty() && unit != "hz") {
        throw CaptureError("sigrok metadata has an unreadable samplerate: " + std::string(text));
    }
    return value * scale;
}

int chunkNumber(std::string_view name, std::string_view prefix) {
    // "logic-1-12" -> 12, "logic-1" -> 0
    if (name.size() == prefix.size()) {
        return 0;
    }
    int n = 0;
    const char* begin = name.data() + prefix.size() + 1;
    const auto [end, ec] = std::from_chars(begin, name.data() + name.size(), n);
    return ec == std::errc() && end == name.data() + name.size() ? n : -1;
}

struct Metadata {
    std::map<std::string, std::string> device; // keys of [device 1]
};

Metadata parseMetadata(std::string_view text) {
    Metadata meta;
    std::string section;
    std::size_t pos = 0;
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
            section = std::string(trim(line.substr(1, line.find(']') - 1)));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && section == "device 1") {
            meta.device[lower(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
        }
    }
    return meta;
}

int pick(const Channel& choice, const std::vector<std::string>& names, const char* usual,
         int fallback, const char* role) {
    if (!choice.name.empty()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (lower(names[i]) == lower(choice.name)) {
                return static_cast<int>(i);
            }
        }
        throw CaptureError(std::string("no channel named ") + choice.name + " for " + role +
                           " in the sigrok session file");
    }
    if (choice.index >= 0) {
        if (static_cast<std::size_t>(choice.index) >= names.size()) {
            throw CaptureError(std::string("channel ") + std::to_string(choice.index) + " for " +
                               role + " is not in the sigrok session file");
        }
        return choice.index;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower(names[i]) == usual) {
            return static_cast<int>(i);
        }
    }
    return fallback;
}

} // namespace

Capture readSigrok(const std::string& path, const ReadOptions& options) {
    return streamSigrok(path, options, nullptr);
}

Capture streamSigrok(const std::string& path, const ReadOptions& options,
                     const ChunkSink& onChunk) {
    const Archive archive = openArchive(path);
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    std::vector<std::uint8_t> metaBytes;
    const zip_int64_t metaIndex = zip_name_locate(archive.get(), "metadata", 0);
    if (metaIndex < 0) {
        throw CaptureError("not a sigrok session file (no metadata): " + path);
    }
    readEntry(archive.get(), static_cast<zip_uint64_t>(metaIndex), "metadata", metaBytes);
    const Metadata meta = parseMetadata(
        std::string_view(reinterpret_cast<const char*>(metaBytes.data()), metaBytes.size()));
    const auto get = [&](const std::string& key) -> std::string {
        const auto it = meta.device.find(key);
        return it == meta.device.end() ? std::string() : it->second;
    };
    const std::string rate = get("samplerate");
    if (rate.empty()) {
        throw CaptureError("sigrok metadata has no samplerate: " + path);
    }
    const std::string probes = get("total probes");
    const std::string analogs = get("total analog");
    const int probeCount = probes.empty() ? 0 : std::atoi(probes.c_str());
    const int analogCount = analogs.empty() ? 0 : std::atoi(analogs.c_str());
    const std::string unit = get("unitsize");

    // Logic channels first, then analog ones, numbered on from the logic channels as sigrok
    // numbers them ("analog9" after eight probes).
    std::vector<std::string> names;
    for (int i = 1; i <= probeCount; ++i) {
        const std::string n = get("probe" + std::to_string(i));
        names.push_back(n.empty() ? std::to_string(i - 1) : n);
    }
    for (int i = 1; i <= analogCount; ++i) {
        const std::string n = get("analog" + std::to_string(probeCount + i));
        names.push_back(n.empty() ? "A" + std::to_string(i - 1) : n);
    }
    if (names.size() < 2) {
        throw CaptureError("the sigrok session file has fewer than two channels: " + path);
    }
    const int scl = pick(options.scl, names, "scl", 0, "SCL");
    const int sda = pick(options.sda, names, "sda", 1, "SDA");
    Capture capture;
    capture.format = "sr";
    capture.sampleRate = parseRate(rate);
    capture.channelNames = names;

    const bool analog = scl >= probeCount || sda >= probeCount;
    if (!analog) {
        const std::string capturefile = get("capturefile").empty() ? "logic-1" : get("capturefile");
        std::vector<std::pair<int, zip_uint64_t>> chunks;
        for (zip_int64_t i = 0; i < entries; ++i) {
            const char* entryName = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
            if (entryName == nullptr) {
                continue;
            }
            const std::string_view n(entryName);
            if (n.rfind(capturefile, 0) == 0) {
                const int number = chunkNumber(n, capturefile);
                if (number >= 0) {
                    chunks.emplace_back(number, static_cast<zip_uint64_t>(i));
                }
            }
        }
        if (chunks.empty()) {
            throw CaptureError("the sigrok session file holds no logic samples: " + path);
        }
        std::sort(chunks.begin(), chunks.end());
        capture.kind = CaptureKind::Logic;
        const int unitSize = unit.empty() ? 1 : std::atoi(unit.c_str());
        if (unitSize < 1 || unitSize > 64) {
            throw CaptureError("sigrok metadata has an unreadable unitsize: " + unit);
        }
        capture.unitSize = static_cast<unsigned>(unitSize);
        // A channel beyond the sample width would be read from the next sample's bytes.
        for (const int bit : {scl, sda}) {
            if (static_cast<unsigned>(bit) >= 8 * capture.unitSize) {
                throw CaptureError("channel " + names[static_cast<std::size_t>(bit)] +
                                   " lies outside the " + std::to_string(unitSize) +
                                   "-byte samples of the sigrok session file");
            }
        }
        capture.sclBit = static_cast<unsigned>(scl);
        capture.sdaBit = static_cast<unsigned>(sda);
        if (onChunk) {
            // One chunk at a time in one reused buffer: the samples never exist as a whole.
            std::vector<std::uint8_t> chunk;
            for (const auto& [number, index] : chunks) {
                chunk.clear();
                readEntry(archive.get(), index, capturefile + "-" + std::to_string(number), chunk);
                onChunk(capture, chunk);
            }
            return capture;
        }
        // One allocation for all chunks: growing chunk by chunk would copy the samples again
        // and again.
        std::size_t total = 0;
        for (const auto& chunk : chunks) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(archive.get(), chunk.second, 0, &st) == 0 &&
                (st.valid & ZIP_STAT_SIZE)) {
                total += static_cast<std::size_t>(st.size);
            }
        }
        capture.samples.reserve(total);
        for (const auto& [number, index] : chunks) {
            readEntry(archive.get(), index, capturefile + "-" + std::to_string(number),
                      capture.samples);
        }
        capture.samples.resize(capture.samples.size() / capture.unitSize * capture.unitSize);
        return capture;
    }

    // Analog channels: "analog-1-<channel>-<chunk>", little-endian 32-bit floats.
    const auto readAnalog = [&](int channel, std::vector<double>& out) {
        if (channel < probeCount) {
            throw CaptureError("SCL and SDA must both be logic or both analog channels");
        }
        const std::string prefix = "analog-1-" + std::to_string(channel + 1);
        std::vector<std::pair<int, zip_uint64_t>> chunks;
        for (zip_int64_t i = 0; i < entries; ++i) {
            const char* entryName = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
            if (entryName != nullptr && std::string_view(entryName).rfind(prefix + "-", 0) == 0) {
                const int number = chunkNumber(entryName, prefix);
                if (number >= 0) {
                    chunks.emplace_back(number, static_cast<zip_uint64_t>(i));
                }
            }
        }
        if (chunks.empty()) {
            throw CaptureError("the sigrok session file holds no samples of channel " +
                               names[static_cast<std::size_t>(channel)]);
        }
        std::sort(chunks.begin(), chunks.end());
        std::vector<std::uint8_t> bytes;
        for (const auto& [number, index] : chunks) {
            readEntry(archive.get(), index, prefix + "-" + std::to_string(number), bytes);
        }
        out.resize(bytes.size() / 4);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::uint32_t word = static_cast<std::uint32_t>(bytes[4 * i]) |
                                       static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                                       static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                                       static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
            float f;
            std::memcpy(&f, &word, sizeof f);
            out[i] = f;
        }
    };
    capture.kind = CaptureKind::Analog;
    readAnalog(scl, capture.scl);
    readAnalog(sda, capture.sda);
    const std::size_t n = std::min(capture.scl.size(), capture.sda.size());
    capture.scl.resize(n);
    capture.sda.resize(n);
    capture.times.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        capture.times[i] = static_cast<double>(i) / capture.sampleRate;
    }
    return capture;
}

bool sigrokSupported() {
    return true;
}

#else

bool sigrokSupported() {
    return false;
}

Capture streamSigrok(const std::string& path, const ReadOptions& options, const ChunkSink&) {
    return readSigrok(path, options);
}

Capture readSigrok(const std::string& path, const ReadOptions&) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        throw CaptureError("file not found: " + path);
    }
    throw CaptureError("this build reads no sigrok session files (built without libzip): " + path);
}

#endif

} // namespace Korvel::Capture
