#pragma once
// Unsigned decimal numbers as the fiscal printers write them in replies.

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace bridge::decimal {

// Digits only. Nothing for an empty text, any other character, or a value beyond T.
template <std::unsigned_integral T>
std::optional<T> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

// Digits with an optional "+" in front, as the STX and Novitus printers may write them.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits<T>(s);
}

}  // namespace bridge::decimal
