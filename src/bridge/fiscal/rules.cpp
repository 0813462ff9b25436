/*
 * Receipt rules without device I/O. VAT letters are checked against the printer's rate texts
 * through one normal form, payments are merged per form with saturating sums, and the buyer's tax
 * number is filtered to ten digits. Each function works only on its arguments, so drivers can call
 * them in any order.
 */
#include "bridge/fiscal/rules.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal {

namespace {

// Well-defined on overflow: the amount goes to the limit instead of wrapping round to
// a small or negative sum, so a printer refuses it rather than taking it.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Overflow can only happen when both operands share a sign, so the sign of b tells which limit
  // was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string rate_detail(const std::string& letter, const std::string& printer, const std::string& ours) {
  return "letter " + letter + ": printer " + printer + ", Corvelin " + ours;
}

}  // namespace

std::string normal_rate(std::string_view text) {
  auto t = utf8::trim(text);
  while (t.ends_with('%')) t.remove_suffix(1);
  t = utf8::trim(t);
  if (t == "=") return "=";
  std::string comma(t);
  std::replace(comma.begin(), comma.end(), '.', ',');
  if (const auto amount = parse_price(comma)) return stx::price(*amount);
  return std::string(t);
}

std::expected<void, Failure> check_rates(const std::array<std::string, 7>& printer_rates, const Receipt& receipt,
                                         const std::map<std::string, std::string>& rates) {
  for (const auto& line : receipt.lines) {
    const auto& letter = line.letter;
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'G') {
      return fail(FailureKind::VatMismatch, "letter " + letter);
    }
    const auto ours = rates.find(letter);
    if (ours == rates.end()) {
      return fail(FailureKind::VatMismatch, "letter " + letter + " is not set up in Corvelin");
    }
    // The letter check above keeps this index in 0 to 6, so "C" reads printer_rates[2].
    const auto& printer = printer_rates[static_cast<std::size_t>(letter[0] - 'A')];
    // A printer text of "?" is a rate not in use and always fails. Otherwise "23%" here and
    // "23,00" on the printer both normalize to "23,00" and match.
    if (printer.empty() || printer == "?" || normal_rate(printer) != normal_rate(ours->second)) {
      return fail(FailureKind::VatMismatch, rate_detail(letter, printer, ours->second));
    }
  }
  return {};
}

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
  // Entries keep the order their form first appeared in, and the stable partition moves only cash
  // ahead. So card 500, cash 1000 and gift 50 with change 300 end as cash 1300, card 500, other
  // 50.
  std::ranges::stable_partition(out, [](const Payment& p) { return p.form == "cash"; });
  if (change > 0) {
    if (!out.empty() && out.front().form == "cash") {
      out.front().amount = add_saturating(out.front().amount, change);
    } else {
      out.insert(out.begin(), Payment{"cash", change});
    }
  }
  return out;
}

std::optional<std::string> buyer_nip(const Receipt& receipt) {
  const auto& nip = receipt.buyer_nip;
  if (!nip || nip->size() != 10) return std::nullopt;
  if (!std::ranges::all_of(*nip, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return nip;
}

}  // namespace bridge::fiscal
