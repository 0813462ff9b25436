#pragma once
// Novitus packets: "<packet>" around a run of elements, in Windows-1250, with an
// optional CRC-32 of the body. Pure: bytes in, elements or an error out.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/novitus_xml/element.hpp"

namespace bridge::fiscal::novitus_xml {

using Bytes = std::vector<std::uint8_t>;

enum class PacketError {
  Malformed,  // not a packet, unreadable elements, or a crc that is no hexadecimal number
  BadCrc,     // the crc attribute matches neither reading of the body
};

// Deeper nesting than this is refused as Malformed, so a hostile reply cannot
// exhaust the stack of the fiscal worker.
inline constexpr std::size_t kMaxDepth = 64;

// The reader's cursor over one decoded text.
struct Parser {
  struct Level {
    std::vector<El> elements;
    std::string text;  // the raw text of this level; entity-decoded when a closing name ended it
  };

  std::string_view text;
  std::size_t pos = 0;

  // The elements of one level, up to the end tag `closing` (or the end of the text
  // when there is none).
  std::expected<Level, PacketError> nodes(std::optional<std::string_view> closing = std::nullopt);
  // Moves just past the next `pattern`; Malformed, and no move, without one.
  std::expected<void, PacketError> skip_to(std::string_view pattern);

 private:
  std::expected<Level, PacketError> nodes_at(std::optional<std::string_view> closing, std::size_t depth);
  std::expected<El, PacketError> element(std::size_t depth);
};

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The packet of these elements; with `crc` its opening tag carries the body's CRC-32.
Bytes encode_packet(std::span<const El> elements, bool crc);
// The elements of one received packet (from "<packet" through "</packet>").
std::expected<std::vector<El>, PacketError> decode_packet(std::span<const std::uint8_t> bytes);

}  // namespace bridge::fiscal::novitus_xml
