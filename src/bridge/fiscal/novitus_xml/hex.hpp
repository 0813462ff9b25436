#pragma once
// Hexadecimal numbers as a standard unsigned parse reads them: an optional "+", then
// digits of either case, nothing else.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bridge::fiscal::novitus_xml {

// Nothing for an empty text, any other character, or a value beyond 32 bits.
inline std::optional<std::uint32_t> parse_hex32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace bridge::fiscal::novitus_xml
