// Receipts on a Novitus printer, and what became of one when the link broke.

#include <cstdint>
#include <limits>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/novitus/codes.hpp"
#include "bridge/fiscal/novitus/novitus.hpp"
#include "bridge/fiscal/novitus/requests.hpp"
#include "bridge/fiscal/novitus/sale.hpp"
#include "bridge/fiscal/rules.hpp"

namespace bridge::fiscal::novitus {

namespace {

// The printer's system number of the last transaction, as it came back.
std::optional<std::string> systemno_of(const El& transaction) {
  const auto v = transaction.get("systemno");
  if (!v) return std::nullopt;
  return std::string(utf8::trim(*v));
}

// Whether `number` is the receipt right after `counter`; the last counter has none.
bool next_after(std::uint32_t counter, std::uint32_t number) {
  return counter < std::numeric_limits<std::uint32_t>::max() && number == counter + 1;
}

}  // namespace

Printed Novitus::printed_as(std::uint32_t number) const {
  return Printed{.unique_no = identity_ ? identity_->unique_no : std::string(),
                 .qr = std::nullopt,
                 .receipt_number = number,
                 .buyer_nip = false};
}

Failure Novitus::abort(std::string_view context) {
  Failure f = failure(context);
  if (f.kind != FailureKind::PrinterOffline) {
    // Best effort: the printer's error is what the page must hear, whatever happens here.
    if (auto open = receipt_open(); open && *open) (void)cancel();
  }
  return f;
}

Result<Printed> Novitus::print_receipt(const Receipt& receipt, const Job& job) {
  auto id = identify();
  if (!id) return std::unexpected(id.error());
  if (auto r = check_rates(id->rates, receipt, job.rates); !r) return std::unexpected(r.error());
  if (auto total = receipt_total(receipt); !total) return std::unexpected(total.error());
  if (auto r = ready(); !r) return std::unexpected(r.error());
  auto open = receipt_open();
  if (!open) return std::unexpected(open.error());
  if (*open) {
    // A receipt someone left open would swallow our items.
    if (auto r = cancel(); !r) return std::unexpected(r.error());
  }
  auto last = last_receipt();
  if (!last) return std::unexpected(last.error());
  pending_ = Pending{.stage = 0, .token = 0, .counter = *last};

  auto packets = sale(receipt, job, crc_);
  if (!packets) return std::unexpected(packets.error());
  for (const auto& packet : packets->item_packets) {
    if (auto r = send(packet); !r) return std::unexpected(r.error());
    auto still = receipt_open();
    if (!still) return std::unexpected(still.error());
    if (!*still) return std::unexpected(abort("receipt not open"));
  }
  if (auto r = send(packets->final_packet); !r) return std::unexpected(r.error());

  auto t = query(request::last_transaction(), limits_.long_reply);
  if (!t) return std::unexpected(t.error());
  const auto number = novitus::number(*t, "number");
  const std::string sysno = systemno(job.order_id);
  const bool confirmed = t->is("state", "close") && number && *number != *last &&
                         (sysno.empty() || systemno_of(*t) == sysno);
  if (!confirmed) return std::unexpected(abort("receipt not closed"));
  // Where other tills print, more than one receipt closed since the counter was read:
  // one of them may have cancelled ours and printed its own, under a system number
  // that ours shares or with none at all. Ours, if it came out, is then one of them.
  if (shared_ && !next_after(*last, *number)) {
    return fail(FailureKind::ParagonUncertain, "last receipt " + std::to_string(*number) + ", before " +
                                                   std::to_string(*last) + ", shared printer");
  }
  return printed_as(*number);
}

Result<std::optional<Printed>> Novitus::recover(const Pending& marker, const std::optional<std::string>& order_id) {
  if (auto id = identify(); !id) return std::unexpected(id.error());
  const std::string sysno = systemno(order_id);
  auto t = query(request::last_transaction(), limits_.reply);
  if (!t) return std::unexpected(t.error());
  const auto number = novitus::number(*t, "number");
  if (t->is("state", "close") && number) {
    const std::string last = "last receipt " + std::to_string(*number);
    const std::string before = ", before " + std::to_string(marker.counter);
    // Had ours closed, it would be the receipt right after the counter read before it
    // began; any other number closed after it began.
    const bool later = *number != marker.counter;
    if (sysno.empty()) {
      // Only a grown counter tells, and only where nothing else prints: another till
      // may have cancelled ours and printed its own.
      if (*number > marker.counter) {
        if (!shared_) return printed_as(*number);
        return fail(FailureKind::ParagonUncertain, last + before + ", order without system number, shared printer");
      }
    } else if (systemno_of(*t) == sysno) {
      // Different order ids can share a system number (only the first 30 kept
      // characters count), and other tills' orders can too: a match names this
      // receipt only as the next one.
      if (next_after(marker.counter, *number)) return printed_as(*number);
      if (later && shared_) {
        return fail(FailureKind::ParagonUncertain,
                    last + " of system number " + sysno + before + ", shared printer");
      }
      // On a serial line the checks below tell whether ours closed.
    } else if (later) {
      // A receipt of another order was closed after ours began: ours may be the one
      // before it (another till on the same printer), so a new print could be a second.
      return fail(FailureKind::ParagonUncertain, last + " is another order's" + before);
    }
  }
  auto open = receipt_open();
  if (!open) return std::unexpected(open.error());
  if (*open) {
    if (auto r = cancel(); !r) return std::unexpected(r.error());
    return std::optional<Printed>{};
  }
  // The last transaction report can lag behind the printer. A receipt counter that
  // moved while the report shows nothing of ours may be ours, closed and not yet
  // reported: printing again could put the sale on paper twice.
  auto counter = last_receipt();
  if (!counter) return std::unexpected(counter.error());
  if (*counter != marker.counter) {
    return fail(FailureKind::ParagonUncertain, "printer " + std::to_string(*counter) + ", before " +
                                                   std::to_string(marker.counter) + ", last transaction " +
                                                   (number ? std::to_string(*number) : std::string("unreadable")));
  }
  return std::optional<Printed>{};
}

}  // namespace bridge::fiscal::novitus
