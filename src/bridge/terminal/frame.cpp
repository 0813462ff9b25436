#include "bridge/terminal/frame.hpp"

#include <algorithm>

namespace bridge::terminal::frame {

namespace {

constexpr std::uint8_t stx = 0x02;
constexpr std::uint8_t etx = 0x03;
constexpr std::uint8_t ack = 0x06;
constexpr std::uint8_t nak = 0x15;

// Position of the first ETX after the start byte, if any. Neither framing escapes
// its end byte, so the first one ends the frame.
std::optional<std::size_t> first_etx(std::span<const std::uint8_t> b) {
  const auto it = std::find(b.begin() + 1, b.end(), etx);
  if (it == b.end()) return std::nullopt;
  return static_cast<std::size_t>(it - b.begin());
}

std::expected<std::size_t, Fault> zvt(std::span<const std::uint8_t> b) {
  // An APDU: two command bytes, one length byte, or 0xFF and a 16-bit little-endian length.
  if (b.size() < 3) return 0;
  std::size_t len = 0;
  if (b[2] != 0xFF) {
    len = 3 + std::size_t{b[2]};
  } else {
    if (b.size() < 5) return 0;
    len = 5 + (std::size_t{b[3]} | std::size_t{b[4]} << 8);
  }
  return b.size() < len ? 0 : len;
}

std::expected<std::size_t, Fault> ecreft(std::span<const std::uint8_t> b) {
  if (b[0] == ack || b[0] == nak) return 1;
  if (b[0] != stx) return std::unexpected(Fault::Garbage);
  if (b.size() == 1) return 0;
  if (const auto i = first_etx(b)) {
    const std::size_t len = *i + 2;  // STX .. ETX and the check byte after it
    return b.size() < len ? 0 : len;
  }
  if (b.size() > max_unterminated) return std::unexpected(Fault::TooLong);
  return 0;
}

std::expected<std::size_t, Fault> len4(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return 0;
  const std::uint32_t content = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
  if (content > max_len4_content) return std::unexpected(Fault::TooLong);
  const std::size_t len = 4 + std::size_t{content};
  return b.size() < len ? 0 : len;
}

std::expected<std::size_t, Fault> stx_etx(std::span<const std::uint8_t> b) {
  if (b[0] != stx) return std::unexpected(Fault::Garbage);
  if (b.size() == 1) return 0;
  if (const auto i = first_etx(b)) return *i + 1;  // STX .. ETX, no check byte
  if (b.size() > max_unterminated) return std::unexpected(Fault::TooLong);
  return 0;
}

}  // namespace

std::optional<Framing> framing_named(std::string_view name) {
  if (name == "zvt") return Framing::Zvt;
  if (name == "ecreft") return Framing::Ecreft;
  if (name == "len4") return Framing::Len4;
  if (name == "stx") return Framing::Stx;
  if (name == "raw") return Framing::Raw;
  return std::nullopt;
}

std::expected<std::size_t, Fault> frame_len(std::span<const std::uint8_t> buffered, Framing framing) {
  if (buffered.empty()) return 0;
  switch (framing) {
    case Framing::Zvt: return zvt(buffered);
    case Framing::Ecreft: return ecreft(buffered);
    case Framing::Len4: return len4(buffered);
    case Framing::Stx: return stx_etx(buffered);
    case Framing::Raw: return buffered.size();
  }
  return 0;
}

}  // namespace bridge::terminal::frame
