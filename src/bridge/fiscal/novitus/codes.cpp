/*
 * Reads a Novitus printer's own texts. classify sorts error codes into failure kinds. rate turns
 * VAT rate texts into display form, with "=" for free and "?" for empty. trimmed and number read
 * reply attributes. Nothing here talks to the printer.
 */
#include "bridge/fiscal/novitus/codes.hpp"

#include <algorithm>
#include <array>

#include "bridge/common/decimal.hpp"
#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/rules.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal::novitus {

namespace {

template <std::size_t N>
bool one_of(std::string_view code, const std::array<std::string_view, N>& codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// An ASCII-only, case-insensitive match, so "FREE" and "Free" count; a text of another length
// fails at once.
bool is_free(std::string_view s) {
  static constexpr std::string_view kFree = "free";
  if (s.size() != kFree.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != kFree[i]) return false;
  }
  return true;
}

}  // namespace

Failure classify(std::string_view code) {
  static constexpr std::array<std::string_view, 2> report{"8", "1116"};
  static constexpr std::array<std::string_view, 4> vat{"11", "18", "1003", "1007"};
  static constexpr std::array<std::string_view, 9> totals{"17", "19", "20", "26", "27", "28", "30", "51", "1004"};
  static constexpr std::array<std::string_view, 4> busy{"1002", "1026", "1033", "1034"};
  // Codes are compared after trimming; an unlisted code, the empty one included, becomes
  // PrinterError with the code as detail.
  code = utf8::trim(code);
  const std::string text(code);
  if (one_of(code, report)) return Failure(FailureKind::DailyReportRequired);
  if (one_of(code, vat)) return Failure(FailureKind::VatMismatch, "printer error " + text);
  if (one_of(code, totals)) return Failure(FailureKind::TotalsMismatch, "printer error " + text);
  if (code == "1037") return Failure(FailureKind::PaperOut);
  if (one_of(code, busy)) return Failure(FailureKind::PrinterBusy, text);
  return Failure(FailureKind::PrinterError, text);
}

std::string rate(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (is_free(trimmed)) return "=";
  if (trimmed.empty()) return "?";
  // The comparison form of the shared rate rules is the display form whenever the
  // text is an amount; anything else is shown as the printer sent it.
  std::string shown = normal_rate(trimmed);
  // normal_rate's result is taken only when parse_price reads it as an amount; otherwise the
  // trimmed text keeps any percent sign the printer sent.
  if (parse_price(shown)) return shown;
  return std::string(trimmed);
}

std::string cut(std::string_view text, std::size_t n) {
  // The text is cleaned before counting, so the limit applies to characters of the cleaned text.
  return std::string(utf8::first(novitus_xml::clean(text), n));
}

std::string trimmed(const novitus_xml::El& reply, std::string_view attr_name) {
  const auto v = reply.get(attr_name);
  return v ? std::string(utf8::trim(*v)) : std::string();
}

std::optional<std::uint32_t> number(const novitus_xml::El& reply, std::string_view attr_name) {
  const auto value = reply.get(attr_name);
  if (!value) return std::nullopt;
  // A missing attribute and an unparsable text both give no value; surrounding white space is
  // allowed.
  return decimal::parse_unsigned<std::uint32_t>(utf8::trim(*value));
}

}  // namespace bridge::fiscal::novitus
