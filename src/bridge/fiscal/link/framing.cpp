/*
 * Finds where one frame lies in a link's receive buffer for each framing kind: byte-delimited, the
 * packet text tags, CR/LF-ended lines, a lone end byte, and fixed-length frames. Bounds is the
 * only output: the link erases the bytes before start and cuts the frame out once it is complete.
 */
#include <algorithm>
#include <string_view>

#include "bridge/fiscal/link/link.hpp"

namespace bridge::fiscal::link {

namespace {

constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

using View = std::span<const std::uint8_t>;

// Returns buf.size() when the byte is absent, which every caller tests for; from must not pass the
// end.
std::size_t find_byte(View buf, std::uint8_t b, std::size_t from = 0) {
  const auto it = std::find(buf.begin() + static_cast<std::ptrdiff_t>(from), buf.end(), b);
  return static_cast<std::size_t>(it - buf.begin());
}

std::size_t find_text(View buf, std::string_view text, std::size_t from = 0) {
  const auto it = std::search(buf.begin() + static_cast<std::ptrdiff_t>(from), buf.end(), text.begin(), text.end(),
                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  return static_cast<std::size_t>(it - buf.begin());
}

// A frame from the first `open` byte through the next `close` byte.
std::optional<Framing::Bounds> delimited(View buf, std::uint8_t open, std::uint8_t close) {
  const std::size_t start = find_byte(buf, open);
  if (start == buf.size()) return std::nullopt;
  const std::size_t close_at = find_byte(buf, close, start);
  if (close_at == buf.size()) return Framing::Bounds{start, 0, false};
  // End is one past the close byte: for 02 'a' 'b' 03 at offset 3, start is 3 and end is 7.
  return Framing::Bounds{start, close_at + 1, true};
}

}  // namespace

std::optional<Framing::Bounds> Framing::bounds(View buf) const {
  if (buf.empty()) return std::nullopt;
  switch (kind) {
    case Kind::StxEtx: return delimited(buf, STX, ETX);
    case Kind::StxCr: return delimited(buf, STX, CR);
    case Kind::Packet: {
      constexpr std::string_view open = "<packet";
      constexpr std::string_view close = "</packet>";
      // Fewer bytes than "<packet" cannot hold a start, so nothing is reported and the link keeps
      // the short tail.
      if (buf.size() < open.size()) return std::nullopt;
      const std::size_t start = find_text(buf, open);
      if (start == buf.size()) return std::nullopt;
      const std::size_t close_at = find_text(buf, close, start);
      if (close_at == buf.size()) return Bounds{start, 0, false};
      // End passes the whole closing tag: a close found at 20 gives an end of 28.
      return Bounds{start, close_at + close.size(), true};
    }
    case Kind::TextLine: {
      const auto is_eol = [](std::uint8_t b) { return b == CR || b == LF; };
      const auto first = std::find_if_not(buf.begin(), buf.end(), is_eol);
      if (first == buf.end()) return std::nullopt;
      const auto eol = std::find_if(first, buf.end(), is_eol);
      const auto start = static_cast<std::size_t>(first - buf.begin());
      if (eol == buf.end()) return Bounds{start, 0, false};
      // End stops at the line ending, so the frame holds no CR or LF; the ending left behind is
      // skipped as leading bytes of the next line.
      return Bounds{start, static_cast<std::size_t>(eol - buf.begin()), true};
    }
    case Kind::Terminator: {
      // Starts at 0 whatever comes first: nothing before the end byte is dropped.
      const std::size_t at = find_byte(buf, byte);
      // This never gives nothing for a non-empty buffer, so only the link's size limit clears a
      // stream that lacks the end byte.
      if (at == buf.size()) return Bounds{0, 0, false};
      return Bounds{0, at + 1, true};
    }
    case Kind::Fixed: {
      const std::size_t start = find_byte(buf, byte);
      if (start == buf.size()) return std::nullopt;
      // With length 16 and the start byte at 3 of 10 buffered bytes, only 7 bytes are present and
      // the frame waits.
      if (buf.size() - start < length) return Bounds{start, 0, false};
      return Bounds{start, start + length, true};
    }
  }
  return std::nullopt;
}

}  // namespace bridge::fiscal::link
