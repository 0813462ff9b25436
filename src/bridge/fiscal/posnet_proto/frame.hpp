#pragma once
// The Posnet frame: STX, body, "#", CRC-16/XMODEM of the body as four hexadecimal
// digits, ETX. The body is the command, a TAB, then every field as a two-character
// name and its value, each ended by a TAB, and "@" with the request token.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::fiscal::posnet_proto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t TAB = 0x09;

enum class FrameError { Malformed, BadCrc, IllegalByte, EmptyField };

// "Malformed", "BadCrc", "IllegalByte", "EmptyField".
std::string_view name(FrameError e);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected, no final XOR.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

struct Field {
  std::string name;  // two characters
  Bytes value;
  bool operator==(const Field&) const = default;
};

struct Reply {
  std::string command;  // "ERR" for a framing or transmission error
  std::vector<Field> fields;
  std::optional<std::uint32_t> error;  // "?n", or "ern" of an "ERR" frame
  std::optional<std::uint16_t> token;  // "@n": the token of the request answered
  bool operator==(const Reply&) const = default;

  // The first field of that name, decoded from Windows-1250 and trimmed.
  std::optional<std::string> text(std::string_view field) const;
  // That text as an unsigned decimal number.
  std::optional<std::uint32_t> number(std::string_view field) const;
};

// The first offending part decides the error; nothing is built past it.
std::expected<Bytes, FrameError> encode_frame(std::string_view command, std::span<const Field> fields,
                                              std::optional<std::uint16_t> token);

// One frame, exactly from its STX through its ETX. Requests decode the same way, with
// their fields and token.
std::expected<Reply, FrameError> decode_frame(std::span<const std::uint8_t> frame);

}  // namespace bridge::fiscal::posnet_proto
