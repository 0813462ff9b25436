/*
 * Shared rules for fiscal data. normal_rate brings VAT rate texts into one comparable form.
 * check_rates compares each receipt line's letter with both the printer's rates and ours.
 * merged_payments reshapes payments into the form a printer takes. buyer_nip accepts only a plain
 * ten-digit tax number. The trimming helpers walk UTF-8 by hand, trying sequences of one to three
 * bytes at each end.
 */
#include "bridge/fiscal/mod/rules.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal {

namespace {

// Unicode White_Space code points.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence of `len` bytes at s; 0xFFFFFFFF when it is not one.
char32_t decode(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  constexpr char32_t bad = 0xFFFFFFFF;
  switch (len) {
    case 1: return b(0) < 0x80 ? b(0) : bad;
    case 2:
      if ((b(0) & 0xE0) != 0xC0 || (b(1) & 0xC0) != 0x80) return bad;
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return bad;
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return bad;
  }
}

// Every Unicode white space character is at most three bytes long in UTF-8.
std::size_t leading_white(std::string_view s) {
  // Tries the first 1, 2 and 3 bytes in turn; a no-break space (C2 A0) fails as one byte and
  // matches as two, giving 2.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (is_white(decode(s.substr(0, len), len))) return len;
  }
  return 0;
}

std::size_t trailing_white(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The same from the end: for text ending in C2 A0 the last byte alone is no sequence, while
    // the last two decode to U+00A0.
    if (is_white(decode(s.substr(s.size() - len), len))) return len;
  }
  return 0;
}

// Strips repeatedly from both ends until neither is white space; an all-white text ends up empty.
std::string_view trim(std::string_view s) {
  while (const auto n = leading_white(s)) s.remove_prefix(n);
  while (const auto n = trailing_white(s)) s.remove_suffix(n);
  return s;
}

// Well-defined on overflow: the amount goes to the limit instead of wrapping round to
// a small or negative sum, so a printer refuses it rather than taking it.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Overflow is only possible when both operands share a sign, so b's sign picks which limit to
  // return.
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string rate_detail(const std::string& letter, const std::string& printer, const std::string& ours) {
  return "letter " + letter + ": printer " + printer + ", Corvelin " + ours;
}

}  // namespace

// Percent signs and surrounding white space go first, and "=" passes through. Then a dot becomes a
// comma, and if parse_price accepts the text it is printed back through stx::price; otherwise the
// trimmed text is kept as it is.
std::string normal_rate(std::string_view text) {
  auto t = trim(text);
  while (t.ends_with('%')) t.remove_suffix(1);
  t = trim(t);
  if (t == "=") return "=";
  std::string comma(t);
  std::replace(comma.begin(), comma.end(), '.', ',');
  if (const auto amount = parse_price(comma)) return stx::price(*amount);
  return std::string(t);
}

std::expected<void, Failure> check_rates(const std::array<std::string, 7>& printer_rates, const Receipt& receipt,
                                         const std::map<std::string, std::string>& rates) {
  // Stops at the first line whose letter is malformed, missing from our table or priced
  // differently by the printer; a receipt with no lines passes.
  for (const auto& line : receipt.lines) {
    const auto& letter = line.letter;
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'G') {
      return std::unexpected(Failure(FailureKind::VatMismatch, "letter " + letter));
    }
    const auto ours = rates.find(letter);
    if (ours == rates.end()) {
      return std::unexpected(Failure(FailureKind::VatMismatch, "letter " + letter + " is not set up in Corvelin"));
    }
    // Letters A to G map to indexes 0 to 6 of the seven printer rates; "?" is what identify leaves
    // for letters the printer did not report.
    const auto& printer = printer_rates[static_cast<std::size_t>(letter[0] - 'A')];
    if (printer.empty() || printer == "?" || normal_rate(printer) != normal_rate(ours->second)) {
      return std::unexpected(Failure(FailureKind::VatMismatch, rate_detail(letter, printer, ours->second)));
    }
  }
  return {};
}

// Example: card 500, cash 1000, gift 200, cash 300 with change 100 merge to card 500, cash 1300,
// other 200. Cash then moves first and takes the change, ending as cash 1400, card 500, other 200.
std::vector<Payment> merged_payments(const std::vector<Payment>& payments, std::int64_t change) {
  static constexpr std::string_view known[] = {"cash", "card", "mobile", "voucher", "transfer"};
  std::vector<Payment> out;
  for (const auto& p : payments) {
    const bool is_known = std::ranges::find(known, std::string_view(p.form)) != std::end(known);
    const std::string form = is_known ? p.form : "other";
    auto it = std::ranges::find(out, form, &Payment::form);
    if (it == out.end()) {
      out.push_back({form, p.amount});
    } else {
      it->amount = add_saturating(it->amount, p.amount);
    }
  }
  // stable_partition keeps the non-cash forms in the order they were first seen.
  std::ranges::stable_partition(out, [](const Payment& p) { return p.form == "cash"; });
  // Zero or negative change is ignored; with no cash payment, a cash entry holding just the change
  // is put first.
  if (change > 0) {
    if (!out.empty() && out.front().form == "cash") {
      out.front().amount = add_saturating(out.front().amount, change);
    } else {
      out.insert(out.begin(), Payment{"cash", change});
    }
  }
  return out;
}

// Ten ASCII digits or nothing; no checksum is tested.
std::optional<std::string> buyer_nip(const Receipt& receipt) {
  const auto& nip = receipt.buyer_nip;
  if (!nip || nip->size() != 10) return std::nullopt;
  if (!std::ranges::all_of(*nip, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return nip;
}

}  // namespace bridge::fiscal
