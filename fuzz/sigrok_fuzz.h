// The oracle of the sigrok harnesses: a session read whole and streamed in pieces gives the
// same samples, or the same refusal, and decodes to the same bus.
#pragma once

#include "capture/capture_lines.h"
#include "capture/sigrok_session.h"
#include "capture_fuzz.h"

#include <memory>
#include <optional>
#include <span>

namespace fuzz {

// What a fuzz input may make a reader hold, or stream, before the harness stops looking.
inline constexpr std::uint64_t kSessionLimit = 1 << 24;

struct SessionRead {
    Korvel::Capture::Capture capture;
    Korvel::Bus::DecodeResult decoded;
};

// A logic session read whole and its decoded bus, when it could be read; aborts when the two
// reads disagree.
inline std::optional<SessionRead> checkSession(const std::string& bytes,
                                               const Korvel::Capture::ReadOptions& options) {
    namespace cap = Korvel::Capture;
    const auto source = [&] {
        return cap::memorySource(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "fuzz.sr");
    };
    std::optional<cap::SigrokSession> session;
    try {
        session.emplace(source(), options);
    } catch (const cap::CaptureError&) {
        return std::nullopt;
    }
    const cap::CaptureSize size = session->size();
    const Outcome whole = attempt([&] { return session->read(options, nullptr); });
    const bool tooLarge = size.heldBytes > options.maxMemory;
    expect(!(tooLarge && whole.capture), "held beyond the limit");
    if (whole.capture) {
        expect(whole.capture->sampleCount() == size.sampleCount, "size and samples disagree");
    }
    if (session->layout.kind != cap::CaptureKind::Logic || tooLarge ||
        size.heldBytes > kSessionLimit) {
        return std::nullopt;
    }

    std::vector<std::uint8_t> streamed;
    Korvel::Bus::LogicDecoder decoder(session->layout.unitSize, session->layout.sclBit,
                                      session->layout.sdaBit, session->layout.sampleRate);
    const cap::ChunkSink sink = [&](const cap::Capture&, std::span<const std::uint8_t> piece) {
        expect(!piece.empty() && piece.size() <= cap::kSigrokPiece, "a piece beyond its bound");
        streamed.insert(streamed.end(), piece.begin(), piece.end());
        decoder.feed(piece);
    };
    const Outcome stream = attempt([&] { return session->read(options, &sink); });
    expect(stream.capture.has_value() == whole.capture.has_value(), "one read refused");
    if (!whole.capture) {
        expect(stream.refusal == whole.refusal, "refused with different messages");
        return std::nullopt;
    }
    const std::vector<std::uint8_t>& samples = whole.capture->samples;
    expect(streamed.size() == size.heldBytes, "streamed bytes and declared size");
    expect(samples.size() <= streamed.size() &&
               std::equal(samples.begin(), samples.end(), streamed.begin()),
           "streamed samples");
    Korvel::Bus::DecodeResult fromWhole = cap::decodeCapture(*whole.capture);
    const Korvel::Bus::DecodeResult fromPieces = decoder.finish();
    expect(Korvel::Bus::packetText(fromWhole) == Korvel::Bus::packetText(fromPieces) &&
               fromWhole.segments.size() == fromPieces.segments.size() &&
               fromWhole.errors.size() == fromPieces.errors.size(),
           "decoded whole and in pieces");
    return SessionRead{*whole.capture, std::move(fromWhole)};
}

} // namespace fuzz
