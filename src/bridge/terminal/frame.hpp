#pragma once
// Finding frame boundaries in the bytes a payment terminal sends. Pure functions of
// the buffered bytes: nothing here reads, consumes or checks a frame's content.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace bridge::terminal::frame {

enum class Framing { Zvt, Ecreft, Len4, Stx, Raw };

// "zvt", "ecreft", "len4", "stx" or "raw", exactly as written; nothing otherwise.
std::optional<Framing> framing_named(std::string_view name);

// Why the buffered bytes can never become a frame. The session keeps the bytes, so
// the same answer comes back on every later look until the session is closed.
enum class Fault { TooLong, Garbage };

// "ecreft" and "stx" frames without an end after this many buffered bytes are refused.
inline constexpr std::size_t max_unterminated = 100'000;
// Content bytes a "len4" frame may declare.
inline constexpr std::uint32_t max_len4_content = 1'000'000;

// The length of the complete frame at the front of `buffered`, or 0 while more bytes
// are needed.
std::expected<std::size_t, Fault> frame_len(std::span<const std::uint8_t> buffered, Framing framing);

}  // namespace bridge::terminal::frame
