/*
 * Formats amounts and quantities for Novitus attributes. money takes the stx::price text and turns
 * its commas into points. quantity checks a decimal text and normalizes it.
 */
#include "bridge/fiscal/novitus_xml/numbers.hpp"

#include <algorithm>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal::novitus_xml {

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string money(std::int64_t hundredths) {
  std::string out = stx::price(hundredths);
  std::replace(out.begin(), out.end(), ',', '.');
  return out;
}

std::optional<std::string> quantity(std::string_view text) {
  text = utf8::trim(text);
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view frac = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  // "" and ".5" fail for want of a whole part, and "-1" and "1,5" fail on their digits.
  // "1.2300000" passes as "1.23" because trailing zeros go before the six-digit limit is checked.
  if (whole.empty() || !all_digits(whole) || !all_digits(frac) || frac.size() > 6) return std::nullopt;
  if (frac.empty()) return std::string(whole);
  return std::string(whole) + "." + std::string(frac);
}

}  // namespace bridge::fiscal::novitus_xml
