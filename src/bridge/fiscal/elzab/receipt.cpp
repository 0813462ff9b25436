// The fiscal receipt, its in-flight marker, and the recovery of a receipt whose
// answer was lost.
#include <algorithm>
#include <limits>
#include <ranges>
#include <thread>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/elzab/elzab.hpp"
#include "bridge/fiscal/elzab/receipt_fields.hpp"
#include "bridge/fiscal/elzab_proto/replies.hpp"
#include "bridge/fiscal/rules.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal::elzab {

namespace {

using stx::Command;
namespace proto = elzab_proto;

// Sums that must fit: a total beyond 64 bits would reach the printer as a wrong amount.
std::optional<std::int64_t> checked_sum(std::int64_t start, auto&& values) {
  // The start value is counted too. For example, start INT64_MAX with a single value of 1
  // overflows and gives nothing.
  std::int64_t sum = start;
  for (std::int64_t v : values) {
    if (__builtin_add_overflow(sum, v, &sum)) return std::nullopt;
  }
  return sum;
}

}  // namespace

Result<void> Elzab::check_receipt_rates(const Receipt& receipt, const Job& job) {
  auto checked = check_rates(info_->rates, receipt, job.rates);
  // This reads info_ without a check, so identify_device must have filled it, as in print_receipt.
  // Only a VatMismatch leads to a re-read; success and every other failure return at once.
  if (checked || checked.error().kind != FailureKind::VatMismatch) return checked;
  // The printer may have been in the middle of a rate change: look once more.
  std::this_thread::sleep_for(std::max(limits_.busy_pause, limits_.report_poll));
  auto rates = read_rates();
  if (!rates) return std::unexpected(rates.error());
  info_->rates = std::move(*rates);
  return check_rates(info_->rates, receipt, job.rates);
}

Result<void> Elzab::receipt_body(const Receipt& receipt, const Info& info, bool& buyer_nip_sent) {
  // The buyer's NIP goes before any sale line. buyer_nip_sent becomes true only once the printer
  // has accepted it.
  if (const auto nip = buyer_nip(receipt)) {
    if (auto r = run(Command::new_("LNP").field('A', *nip), limits_.reply); !r) return std::unexpected(r.error());
    buyer_nip_sent = true;
  }
  for (const auto& line : receipt.lines) {
    const auto g = sale_line(line, info.code_page);
    if (!g) return fail(FailureKind::TotalsMismatch, "quantity " + line.quantity);
    if (auto r = run(Command::new_("LIT").field('G', *g), limits_.reply); !r) return std::unexpected(r.error());
  }
  const auto merged = merged_payments(receipt.payments, receipt.change);
  // Positions count from 1. The change entry then takes merged.size() + 1, so with two merged
  // payments the change is entry 3.
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const auto k = payment(merged[i], i + 1, info.code_page, info.online);
    if (auto r = run(Command::new_("LBP").field('K', k), limits_.reply); !r) return std::unexpected(r.error());
  }
  if (receipt.change > 0) {
    const auto k = change(receipt.change, merged.size(), info.code_page);
    if (auto r = run(Command::new_("LBP").field('K', k), limits_.reply); !r) return std::unexpected(r.error());
  }
  return {};
}

std::optional<std::string> Elzab::read_qr(const Info& info) {
  // The QR code is only asked of online printers. Any failure gives no code rather than failing a
  // receipt that is already closed.
  if (!info.online) return std::nullopt;
  const auto reply = call(Command::new_("LQR").bytes(), limits_.reply);
  if (!reply || !reply->ok()) return std::nullopt;
  const auto* y = reply->field('Y');
  // text would return an empty string for a missing field, so this check keeps an absent QR apart
  // from an empty one.
  if (!y) return std::nullopt;
  return proto::text(*reply, 'Y');
}

Result<Printed> Elzab::print_receipt(const Receipt& receipt, const Job& job) {
  // Sums beyond 64 bits would reach the printer as wrong amounts: refused before
  // the printer hears anything.
  const auto line_sum = checked_sum(0, receipt.lines | std::views::transform(&Line::total));
  // Both sums are checked before any I/O. The payments sum starts from the change.
  if (!line_sum) return fail(FailureKind::TotalsMismatch, "receipt lines");
  if (!checked_sum(receipt.change, receipt.payments | std::views::transform(&Payment::amount))) {
    return fail(FailureKind::TotalsMismatch, "payments");
  }

  const auto identified = identify_device();
  if (!identified) return std::unexpected(identified.error());
  if (auto r = check_receipt_rates(receipt, job); !r) return std::unexpected(r.error());
  // The totals check comes after identification and the rate check, so their failures are reported
  // first. A receipt with no lines is refused.
  if (receipt.lines.empty() || *line_sum != receipt.total) return fail(FailureKind::TotalsMismatch, "receipt lines");

  // The copy is taken here so that it holds the rates as re-read by check_receipt_rates.
  const Info info = *info_;  // with the rates as re-read
  const auto st = read_status();
  if (!st) return std::unexpected(st.error());
  if (st->daily_report_due) return fail(FailureKind::DailyReportRequired);
  if (st->paper_out) return fail(FailureKind::PaperOut);
  // A receipt left open is ended with the same LCL "B" that abandons a failed body, before a new
  // one starts.
  if (st->receipt_open) {
    if (auto r = run(Command::new_("LCL").field('R', "B"), limits_.reply); !r) return std::unexpected(r.error());
  }

  const auto before = receipt_number();
  if (!before) return std::unexpected(before.error());
  // From this point pending() reports a marker. recover compares the printer's counter with this
  // value.
  counter_ = *before;

  // The cashier name is trimmed and cut to its first 19 characters. A refusal is ignored, so the
  // receipt still prints.
  if (job.cashier && !utf8::trim(*job.cashier).empty()) {
    const auto name = info.code_page.encode(utf8::first(utf8::trim(*job.cashier), 19));
    (void)call(Command::new_("YOW").field('K', name).field('G', "1").bytes(), limits_.reply);
  }

  if (auto r = run(Command::new_("LOR"), limits_.reply); !r) {
    // Only a 448 refusal gets one retry, after close_nonfiscal. Any other failure, or a second
    // failure, ends the receipt here.
    if (!is_busy_448(r.error())) return std::unexpected(r.error());
    close_nonfiscal();
    if (auto again = run(Command::new_("LOR"), limits_.reply); !again) return std::unexpected(again.error());
  }

  bool buyer_nip_sent = false;
  if (auto body = receipt_body(receipt, info, buyer_nip_sent); !body) {
    const auto kind = body.error().kind;
    // Offline: the link is gone and recovery decides. Paper out or cancelled: the
    // printer holds or has ended the receipt itself.
    if (kind != FailureKind::PrinterOffline && kind != FailureKind::PaperOut && kind != FailureKind::ReceiptCancelled) {
      (void)call(Command::new_("LCL").field('R', "B").bytes(), limits_.reply);
    }
    return std::unexpected(body.error());
  }

  const std::string close = "A" + stx::price(receipt.total);
  // The close sends the receipt total and may wait the longer long_reply limit.
  if (auto r = run(Command::new_("LCL").field('R', close), limits_.long_reply); !r) return std::unexpected(r.error());

  // The number is read again after the close, so Printed carries the new receipt's number.
  const auto number = receipt_number();
  if (!number) return std::unexpected(number.error());
  return Printed{info.unique_no, read_qr(info), *number, buyer_nip_sent};
}

std::optional<Pending> Elzab::pending() const {
  // There is no marker until print_receipt has recorded a counter.
  if (!counter_) return std::nullopt;
  return Pending{.stage = 0, .token = 0, .counter = *counter_};
}

// The order id is not used; only the counter in the marker matters.
Result<std::optional<Printed>> Elzab::recover(const Pending& marker, const std::optional<std::string>&) {
  const auto info = identify_device();
  if (!info) return std::unexpected(info.error());
  const auto current = receipt_number();
  if (!current) return std::unexpected(current.error());
  const auto st = read_status();
  if (!st) return std::unexpected(st.error());
  const std::uint32_t before = marker.counter;

  // An unchanged counter means no receipt was printed. A receipt still open is cancelled, and the
  // empty optional reports that nothing was printed.
  if (*current == before) {
    if (st->receipt_open) {
      if (auto r = run(Command::new_("LCL").field('R', "B"), limits_.reply); !r) return std::unexpected(r.error());
    }
    return std::optional<Printed>();
  }
  // The guard stops before + 1 from wrapping: with before at UINT32_MAX, the sum would wrap to 0
  // and match nothing sensible. For example, before 41 and current 42 on an unshared printer with
  // no open or cancelled receipt returns receipt 42, with buyer_nip_sent false.
  const bool next = before < std::numeric_limits<std::uint32_t>::max() && *current == before + 1;
  if (next && !shared_ && !st->receipt_open && !st->last_cancelled) {
    return std::optional<Printed>(Printed{info->unique_no, read_qr(*info), *current, false});
  }
  // Anything else, such as a jump from 41 to 44 or a shared printer, cannot be tied to this
  // receipt. The detail reads like "printer 44, before 41, shared printer".
  std::string detail = "printer " + std::to_string(*current) + ", before " + std::to_string(before);
  if (shared_) detail += ", shared printer";
  if (st->receipt_open) detail += ", receipt open";
  if (st->last_cancelled) detail += ", last cancelled";
  return fail(FailureKind::ParagonUncertain, detail);
}

}  // namespace bridge::fiscal::elzab
