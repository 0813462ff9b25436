/*
 * Converts between integer hundredths and decimal-comma texts: parse_price reads a trimmed amount
 * into hundredths and refuses anything that would overflow int64, price writes hundredths back
 * with a leading minus, and quantity rewrites a point-separated quantity in comma form without
 * trailing fraction zeros.
 */
#include "bridge/fiscal/stx/text.hpp"

#include <limits>

#include "bridge/common/utf8.hpp"

namespace bridge::fiscal {

namespace {

// An empty string passes, so a missing fraction counts as valid.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

using utf8::trim;

}  // namespace

std::optional<std::int64_t> parse_price(std::string_view text) {
  text = trim(text);
  const auto comma = text.find(',');
  const std::string_view whole = text.substr(0, comma);
  const std::string_view frac = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  if (frac.size() > 2 || whole.empty() || !all_digits(whole) || !all_digits(frac)) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  std::int64_t units = 0;
  for (char c : whole) {
    const int d = c - '0';
    // Checked before multiplying: units ≤ (max - d) / 10 keeps units * 10 + d within int64.
    if (units > (max - d) / 10) return std::nullopt;
    units = units * 10 + d;
  }
  std::int64_t cents = 0;
  // Pads the fraction to two digits: "12,5" gives frac "5" and cents 50, "12" gives 0.
  for (std::size_t i = 0; i < 2; ++i) cents = cents * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  // The same guard for the final scaling by 100.
  if (units > (max - cents) / 100) return std::nullopt;
  return units * 100 + cents;
}

namespace stx {

std::string price(std::int64_t hundredths) {
  // Through unsigned, so the most negative amount is written correctly.
  const std::uint64_t abs = hundredths < 0 ? 0 - static_cast<std::uint64_t>(hundredths)
                                           : static_cast<std::uint64_t>(hundredths);
  std::string out = hundredths < 0 ? "-" : "";
  out += std::to_string(abs / 100);
  out += ',';
  // rest is 0..99 and always gives two digits: -1234 gives abs 1234, "12", then "34".
  const auto rest = abs % 100;
  out += static_cast<char>('0' + rest / 10);
  out += static_cast<char>('0' + rest % 10);
  return out;
}

std::optional<std::string> quantity(std::string_view text) {
  text = trim(text);
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  while (frac.ends_with('0')) frac.remove_suffix(1);
  // Zeros are stripped before the length check, so "1.500000" passes as "1,5" and "2." gives "2".
  if (whole.empty() || !all_digits(whole) || !all_digits(frac) || frac.size() > 5) return std::nullopt;
  std::string out(whole);
  if (!frac.empty()) {
    out += ',';
    out += frac;
  }
  return out;
}

}  // namespace stx

}  // namespace bridge::fiscal
