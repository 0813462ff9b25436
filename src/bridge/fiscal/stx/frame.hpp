#pragma once
// The STX frame of the Elzab protocol: STX, header, FS, payload, CRC-16/ARC as four
// hexadecimal digits, ETX.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::fiscal::stx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t FS = 0x1C;  // ends the header
inline constexpr std::uint8_t GS = 0x1D;  // between fields
inline constexpr std::uint8_t RS = 0x1E;  // between subfields of a field
inline constexpr std::uint8_t US = 0x1F;  // between subfields nested in a subfield

inline constexpr std::size_t kMaxPayload = 956;

enum class FrameError { TooLong, IllegalByte, Malformed, BadCrc };

// "TooLong", "IllegalByte", "Malformed", "BadCrc".
std::string_view name(FrameError e);

struct Frame {
  std::uint32_t sequence = 1;
  std::string status;          // transmission status; "SA" when the device sent none
  std::uint32_t third = 1;     // the header's third and fourth numbers
  std::uint32_t fourth = 1;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

// CRC-16/ARC (reflected 0x8005, initial 0, no final XOR).
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

std::expected<Bytes, FrameError> encode_frame(std::uint32_t sequence, std::span<const std::uint8_t> payload);

// One received frame, exactly from STX through ETX.
std::expected<Frame, FrameError> decode_frame(std::span<const std::uint8_t> frame);

}  // namespace bridge::fiscal::stx
