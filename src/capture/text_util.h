// Small text helpers shared by the capture readers and the decode library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Korvel::Capture {

std::string_view trim(std::string_view s);
std::string_view unquote(std::string_view s);
std::string lower(std::string_view s);
// "512 bytes", "3.5 MiB", "4.0 GiB": a memory size for messages.
std::string byteSize(std::uint64_t bytes);

// Length of the well-formed UTF-8 sequence at the start of `s` (1 for ASCII), or 0 when the
// bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s);
// The longest start of `s` of at most `max` bytes that ends between characters: a cut there
// never leaves half a character behind (bytes that are not UTF-8 count one each).
std::size_t utf8Cut(std::string_view s, std::size_t max);

} // namespace Korvel::Capture
