// The chunks of a sigrok logic session inflated on several threads ahead of the decoder, and
// handed over in their order, piece by piece: the decode and its results are those of one
// thread, only the inflating (the larger part of reading a dense session) is shared out.
#pragma once

#include "capture/capture.h"
#include "capture/sigrok_session.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace Korvel::DecodeApi {

// Memory each inflating thread holds for pieces waiting to be decoded.
inline constexpr std::size_t kPieceBytes = 1 << 20;
inline constexpr std::size_t kPiecesPerThread = 4;

// Calls `feed` with every piece of the session's logic chunks in order, inflating them on
// `threads` threads (one: in this thread, as SigrokSession::read does). Each thread reads the
// file through a session of its own, which must list the same chunks as `session` (a file that
// changed while it was read is refused). A failure of any thread, or of `feed`, ends them all
// and is thrown here, in the place of the piece it concerns.
void inflateInOrder(const std::string& path, const Capture::ReadOptions& read,
                    const Capture::SigrokSession& session, unsigned threads,
                    const std::function<void(std::span<const std::uint8_t>)>& feed);

} // namespace Korvel::DecodeApi
