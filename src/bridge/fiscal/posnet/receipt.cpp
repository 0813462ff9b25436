// The fiscal receipt, its pending marker, and the recovery of a receipt whose answer
// was lost.
#include <limits>

#include "bridge/fiscal/posnet/posnet.hpp"
#include "bridge/fiscal/posnet_proto/values.hpp"
#include "bridge/fiscal/rules.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal::posnet {

namespace {

using posnet_proto::Bytes;

std::unexpected<Failure> totals(std::string detail) {
  return fail(FailureKind::TotalsMismatch, std::move(detail));
}

Result<Bytes> number(std::int64_t amount) {
  auto bytes = posnet_proto::amount(amount);
  if (!bytes) return totals("amount " + std::to_string(amount));
  return std::move(*bytes);
}

std::optional<std::int64_t> add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

int payment_type(std::string_view form) {
  if (form == "cash") return 0;
  if (form == "card") return 2;
  if (form == "voucher") return 4;
  return 6;
}

Result<Fields> line_fields(const Line& line) {
  const auto& letter = line.letter;
  if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'G') {
    return fail(FailureKind::VatMismatch, "letter " + letter);
  }
  const auto quantity = stx::quantity(line.quantity);
  if (!quantity) return totals("quantity " + line.quantity);
  const auto price = number(line.unit_price);
  if (!price) return std::unexpected(price.error());
  const auto gross = number(line.gross);
  if (!gross) return std::unexpected(gross.error());
  Fields fields{{"na", posnet_proto::text(line.name, 40)},
                {"vt", ascii(std::to_string(letter[0] - 'A'))},
                {"pr", *price},
                {"il", ascii(*quantity)},
                {"wa", *gross}};
  if (line.discount > 0) {
    const auto discount = number(line.discount);
    if (!discount) return std::unexpected(discount.error());
    fields.push_back({"rw", *discount});
    fields.push_back({"rn", posnet_proto::text("RABAT", 25)});
  }
  return fields;
}

// Every frame of the receipt, with every amount already written, so that a receipt
// the printer could not take fails before anything is sent.
struct Frames {
  std::vector<Fields> lines;
  std::vector<Fields> payments;
  Fields end;
};

// The payment form a payment is merged under ("other" for unknown forms).
std::string merged_form(const Payment& p) { return merged_payments({{p.form, 0}}, 0).front().form; }

Result<Frames> receipt_frames(const Receipt& receipt) {
  Frames out;
  // The totals come before the lines: a receipt that does not add up is refused as
  // such, whatever else is wrong with its lines.
  std::optional<std::int64_t> lines_total = 0;
  for (const Line& line : receipt.lines) {
    if (lines_total) lines_total = add(*lines_total, line.total);
  }
  // Checked here, not only by the shared merge, which saturates: a sum that does not
  // fit must fail, never be printed as some other amount.
  if (receipt.lines.empty() || !lines_total || *lines_total != receipt.total) return totals("receipt lines");
  for (const Line& line : receipt.lines) {
    auto fields = line_fields(line);
    if (!fields) return std::unexpected(fields.error());
    out.lines.push_back(std::move(*fields));
  }
  const auto to = number(*lines_total);
  if (!to) return std::unexpected(to.error());

  const std::int64_t change = receipt.change > 0 ? receipt.change : 0;
  std::optional<std::int64_t> paid = 0;
  for (const Payment& merged : merged_payments(receipt.payments, receipt.change)) {
    std::optional<std::int64_t> sum = merged.form == "cash" ? change : 0;
    for (const Payment& p : receipt.payments) {
      if (sum && merged_form(p) == merged.form) sum = add(*sum, p.amount);
    }
    if (!sum) return totals("payments");
    const auto amount = number(*sum);
    if (!amount) return std::unexpected(amount.error());
    out.payments.push_back({{"ty", ascii(std::to_string(payment_type(merged.form)))}, {"wa", *amount}});
    if (paid) paid = add(*paid, *sum);
  }
  if (!paid) return totals("payments");
  const auto fp = number(*paid);
  if (!fp) return std::unexpected(fp.error());
  out.end = {{"to", *to}, {"fp", *fp}};
  if (change > 0) {
    const auto re = number(change);
    if (!re) return std::unexpected(re.error());
    out.payments.push_back({{"ty", ascii("0")}, {"wa", *re}, {"re", ascii("1")}});
    out.end.push_back({"re", *re});
  }
  return out;
}

Result<void> paper_and_mechanism(std::uint32_t state) {
  if (state == 0) return {};
  if (state == 4 || state == 5) return fail(FailureKind::PaperOut);
  const std::string s = std::to_string(state);
  if (state <= 3 || state == 10) {
    return fail(FailureKind::PrinterError, "cover open or lever up (state " + s + ")");
  }
  return fail(FailureKind::PrinterError, "printing mechanism (state " + s + ")");
}

}  // namespace

Printed Posnet::printed(std::uint32_t receipt_number) const {
  return Printed{identity_ ? identity_->unique_no : std::string(), std::nullopt, receipt_number, false};
}

Result<Printed> Posnet::print_receipt(const Receipt& receipt, const Job& job) {
  const auto id = identify();
  if (!id) return std::unexpected(id.error());
  if (auto rates = check_rates(id->rates, receipt, job.rates); !rates) return std::unexpected(rates.error());
  const auto frames = receipt_frames(receipt);
  if (!frames) return std::unexpected(frames.error());

  const auto state = mechanism();
  if (!state) return std::unexpected(state.error());
  if (auto ready = paper_and_mechanism(*state); !ready) return std::unexpected(ready.error());
  const auto open = transaction_open();
  if (!open) return std::unexpected(open.error());
  if (*open) {
    if (auto cancelled = cancel(); !cancelled) return std::unexpected(cancelled.error());
  }
  const auto before = receipt_counter();
  if (!before) return std::unexpected(before.error());
  pending_ = Pending{0, 0, *before};

  // From here on the printer may hold a begun receipt: a refusal cancels it, so it is
  // not left half built; a broken link is left to the recovery on a fresh link.
  if (auto begun = run("trinit", {{"bm", ascii("0")}}, limits_.reply); !begun) {
    if (begun.error().kind != FailureKind::PrinterOffline) (void)cancel();
    return std::unexpected(begun.error());
  }
  const auto sale = [&]() -> Result<void> {
    for (const Fields& line : frames->lines) {
      if (auto r = run("trline", line, limits_.reply); !r) return std::unexpected(r.error());
    }
    for (const Fields& payment : frames->payments) {
      if (auto r = run("trpayment", payment, limits_.reply); !r) return std::unexpected(r.error());
    }
    return {};
  }();
  if (!sale) {
    if (sale.error().kind == FailureKind::PrinterOffline) {
      const auto after = mechanism();
      if (after && (*after == 4 || *after == 5)) return fail(FailureKind::PaperOut);
    } else {
      (void)cancel();
    }
    return std::unexpected(sale.error());
  }

  const std::uint16_t end_token = next_token();
  pending_ = Pending{1, end_token, *before};
  const auto end = exchange("trend", frames->end, end_token, limits_.long_reply);
  if (!end) {
    // Busy to the end: the printer never took it, so the receipt is still open.
    if (end.error().kind == FailureKind::PrinterBusy) (void)cancel();
    return std::unexpected(end.error());
  }
  if (auto checked = check(*end); !checked) {
    (void)cancel();
    return std::unexpected(checked.error());
  }
  const auto after = receipt_counter();
  if (!after) return std::unexpected(after.error());
  return printed(*after);
}

Result<std::optional<Printed>> Posnet::recover(const Pending& marker, const std::optional<std::string>&) {
  bool confirmed = false;
  bool refused = false;
  if (marker.stage == 1) {
    const auto repeated = exchange("rpt", {}, marker.token, limits_.reply);
    if (!repeated) return std::unexpected(repeated.error());
    if (repeated->command == "ERR") {
      // 13: the printer no longer knows the token; the counter has to tell.
      if (repeated->error != 13u) {
        return std::unexpected(
            Failure(FailureKind::ProtocolError, "frame error " + std::to_string(repeated->error.value_or(0))));
      }
    } else if (repeated->command == "trend") {
      confirmed = !repeated->error;
      refused = repeated->error.has_value();
    }
  }
  if (auto id = identify(); !id) return std::unexpected(id.error());
  const auto n = receipt_counter();
  if (!n) return std::unexpected(n.error());
  if (confirmed) return std::optional<Printed>(printed(*n));
  // The counter speaks only for a "trend" that went out and was not refused: before
  // that, nothing of this receipt can be on paper, and a grown counter is another
  // till's receipt, or the cancel's own.
  if (marker.stage == 1 && !refused && *n > marker.counter) {
    // Where other tills print too, the counter may have grown by their receipts
    // alone: answering printed could lose a sale, printing again could double it.
    if (shared_) {
      const std::string detail =
          "printer " + std::to_string(*n) + ", before " + std::to_string(marker.counter) + ", shared printer";
      return fail(FailureKind::ParagonUncertain, detail);
    }
    return std::optional<Printed>(printed(*n));
  }

  const auto transaction = run("strns", {}, limits_.reply);
  if (!transaction) return std::unexpected(transaction.error());
  if (transaction->text("to") == "1") {
    if (auto cancelled = cancel(); !cancelled) return std::unexpected(cancelled.error());
  }
  return std::optional<Printed>();
}

}  // namespace bridge::fiscal::posnet
