// The zip container on any bytes. zlib's inflate is not instrumented, so AddressSanitizer
// cannot see where it writes: the harness checks it instead. Every entry is read into pieces
// followed by guard bytes that must stay untouched, no entry may deliver more than it
// declares, and reading in other piece sizes must give the same bytes or the same refusal.
#include "capture/capture.h"
#include "capture/zip_archive.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace cap = Korvel::Capture;

constexpr std::size_t kGuard = 32;
constexpr std::uint8_t kGuardByte = 0x5A;
constexpr std::uint64_t kMostRead = 1 << 22; // per entry, so that one input stays quick

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "zip reader: %s\n", what);
    std::abort();
}

struct Read {
    std::string bytes;
    std::string refusal;
};

Read readEntry(const cap::ZipArchive& archive, const cap::ZipEntry& entry, std::size_t piece) {
    Read r;
    try {
        cap::ZipArchive::Reader reader = archive.open(entry);
        std::vector<std::uint8_t> buffer(piece + kGuard, kGuardByte);
        for (std::size_t got; (got = reader.read(std::span(buffer).first(piece))) > 0;) {
            if (got > piece) {
                fail("more than the piece was reported");
            }
            for (std::size_t i = piece; i < buffer.size(); ++i) {
                if (buffer[i] != kGuardByte) {
                    fail("inflate wrote past the piece it was given");
                }
            }
            r.bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
            if (r.bytes.size() > entry.size) {
                fail("an entry delivered more than it declares");
            }
        }
        if (!reader.done() || r.bytes.size() != entry.size) {
            fail("an entry ended without its declared size");
        }
    } catch (const cap::CaptureError& e) {
        r.refusal = e.what();
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t small = in.ConsumeIntegralInRange<std::size_t>(1, 97);
    const std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();
    try {
        const cap::ZipArchive archive(cap::memorySource(bytes, "fuzz.zip"));
        for (const cap::ZipEntry& e : archive.entries()) {
            if (e.dataOffset + e.compressedSize > bytes.size()) {
                fail("an entry's data lie outside the archive");
            }
            if (e.size > kMostRead) {
                continue;
            }
            const Read a = readEntry(archive, e, small);
            const Read b = readEntry(archive, e, 1 << 16);
            if (a.bytes != b.bytes && a.refusal.empty() && b.refusal.empty()) {
                fail("piece sizes gave different bytes");
            }
            if (a.refusal != b.refusal) {
                fail("piece sizes gave different refusals");
            }
        }
    } catch (const cap::CaptureError&) {
    }
    return 0;
}
