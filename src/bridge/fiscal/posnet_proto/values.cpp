/*
 * Turns amounts, texts and VAT rates into the forms used in Posnet fields. Texts are folded and
 * cut before one pass through the Windows-1250 code page. Rates reuse parse_price and stx::price
 * for their display form.
 */
#include "bridge/fiscal/posnet_proto/values.hpp"

#include <algorithm>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/stx/code_page.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal::posnet_proto {

std::expected<Bytes, FrameError> amount(std::int64_t hundredths) {
  if (hundredths < 0) return std::unexpected(FrameError::IllegalByte);
  const std::string digits = std::to_string(hundredths);
  return Bytes(digits.begin(), digits.end());
}

Bytes text(std::string_view value, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  for (std::size_t i = 0; i < value.size() && chars < max_chars;) {
    const auto cp = utf8::next(value, i);
    const std::string_view piece = value.substr(i, cp.length);
    i += cp.length;
    if (cp.valid && utf8::is_space(cp.value)) {
      // Leading white space sets no gap because out is still empty, and a trailing run never emits
      // its blank, so "  a   b " gives "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      gap = false;
      // The folded blank counts toward max_chars, so "ab cd" with 3 gives "ab ".
      if (++chars == max_chars) break;
    }
    out += piece;
    ++chars;
  }
  if (out.empty()) out = "-";
  return stx::CodePage(stx::CodePage::Cp1250).encode(out);
}

std::string rate(std::string_view printer_text) {
  const std::string_view trimmed = utf8::trim(printer_text);
  std::string comma(trimmed);
  std::ranges::replace(comma, '.', ',');
  const auto value = parse_price(comma);
  if (!value) return trimmed.empty() ? "?" : std::string(trimmed);
  if (*value == 10000) return "=";
  if (*value == 10100) return "?";
  return stx::price(*value);
}

}  // namespace bridge::fiscal::posnet_proto
