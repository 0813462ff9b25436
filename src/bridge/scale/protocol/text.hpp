#pragma once
// Small text helpers of the scale parsers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bridge/common/utf8.hpp"

namespace bridge::scale::protocol {

// ASCII letters a to z in capitals; every other byte unchanged.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Scales send 7-bit text on lines that may set bit 7 as parity: it carries no meaning.
inline std::string seven_bit(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<char>(bytes[i] & 0x7F);
  return out;
}

inline bool valid_utf8(std::string_view text) { return utf8::lossy(text) == text; }

}  // namespace bridge::scale::protocol
