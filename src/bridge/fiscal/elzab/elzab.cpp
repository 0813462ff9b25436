/*
 * Drives the Elzab fiscal printer over STX frames. call numbers each request, resends while the
 * device answers busy, and skips replies that belong to other requests; run adds the mapping of
 * printer error codes to failure kinds through classify. Every command goes through one of these
 * two. identify_device caches model, firmware, unique number, rates, online flag and code page in
 * info_, which status, printouts and receipts reuse. print_receipt stores the receipt counter in
 * counter_ before the receipt begins, pending exposes it, and recover compares the printer's
 * counter with that marker to tell printed from not printed.
 */
#include "bridge/fiscal/elzab/elzab.hpp"

#include <algorithm>
#include <limits>
#include <ranges>
#include <thread>
#include <utility>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/elzab/receipt_fields.hpp"
#include "bridge/fiscal/elzab_proto/replies.hpp"
#include "bridge/fiscal/rules.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace bridge::fiscal::elzab {

namespace {

using Clock = std::chrono::steady_clock;
using stx::Command;
namespace proto = elzab_proto;

// Sequence numbers run from 1 to 999,999,999: the update in call takes 0 to 1 and the last value
// back to 1.
constexpr std::uint32_t kLastSequence = 999'999'999;

std::unexpected<Failure> fail(FailureKind kind, std::string detail = {}) {
  return std::unexpected(Failure(kind, std::move(detail)));
}

// Only this exact kind and detail marks a printout still open; classify produces it for code 448.
bool is_busy_448(const Failure& f) { return f.kind == FailureKind::PrinterBusy && f.detail == "448"; }

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::ranges::find(codes, code) != codes.end();
}

// Sums that must fit: a total beyond 64 bits would reach the printer as a wrong amount.
std::optional<std::int64_t> checked_sum(std::int64_t start, auto&& values) {
  std::int64_t sum = start;
  for (std::int64_t v : values) {
    // On overflow the whole sum is refused, not cut short.
    if (__builtin_add_overflow(sum, v, &sum)) return std::nullopt;
  }
  return sum;
}

}  // namespace

// Codes not listed become PrinterError with the code as detail. For totals errors the printer's
// message is appended: code 464 with message m gives "464: printer m".
Failure classify(std::string_view code, const std::optional<std::string>& message) {
  using enum FailureKind;
  if (one_of(code, {"411", "416", "601"})) return Failure(DailyReportRequired);
  if (one_of(code, {"412", "423", "440"})) return Failure(VatMismatch, "printer error " + std::string(code));
  if (one_of(code, {"710", "711"})) return Failure(PaperOut);
  if (one_of(code, {"464", "465", "472", "475"})) {
    return Failure(TotalsMismatch, message ? std::string(code) + ": printer " + *message : std::string(code));
  }
  if (code == "450") return Failure(ReceiptCancelled);
  if (one_of(code, {"448", "469", "483", "709", "733", "65293"})) return Failure(PrinterBusy, std::string(code));
  return Failure(PrinterError, std::string(code));
}

Elzab::Elzab(link::LinkBox link, Limits limits, bool shared)
    : link_(std::move(link)), shared_(shared), limits_(limits) {}

Result<stx::Reply> Elzab::call(const stx::Bytes& payload, milliseconds limit) {
  // Advanced once per call, not per resend, so every busy resend and its matching reply carry the
  // same number.
  sequence_ = sequence_ % kLastSequence + 1;
  const auto frame = stx::encode_frame(sequence_, payload);
  if (!frame) return fail(FailureKind::ProtocolError, std::string(stx::name(frame.error())));

  const auto start = Clock::now();
  // Example: with limit 2 s and busy_window 5 s, busy replies are retried until 5 s after start,
  // and waiting for any reply ends at 7 s.
  const auto busy_deadline = start + std::max(limit, limits_.busy_window);
  // Frames for other requests and garbage are skipped, but not for ever: a device that
  // keeps sending them would otherwise hold the fiscal journal, and every fiscal job
  // behind it.
  const auto overall_deadline = busy_deadline + limit;
  for (;;) {
    if (auto sent = link_->send(*frame); !sent) return std::unexpected(Failure::io(sent.error()));
    stx::Frame reply;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(overall_deadline - Clock::now());
      if (left <= milliseconds(0)) return fail(FailureKind::PrinterOffline, "no reply");
      // Each receive waits at most limit, shortened to whatever is left of the overall time.
      auto bytes = link_->receive_framed(std::min(left, limit), link::Framing::stx_etx());
      // A link error ends the call at once and is not retried.
      if (!bytes) return std::unexpected(Failure::io(bytes.error()));
      auto decoded = stx::decode_frame(*bytes);
      // Undecodable frames and replies carrying another sequence number are dropped, and the wait
      // goes on.
      if (decoded && decoded->sequence == sequence_) {
        reply = std::move(*decoded);
        break;
      }
    }
    // The reply is returned even if it carries a printer error code; only run turns codes into
    // failures.
    if (reply.status == "SA") return stx::Reply::parse(reply.payload);
    if (reply.status != "SL") return fail(FailureKind::ProtocolError, "transmission status " + reply.status);
    // Before busy_deadline, an SL reply makes the same frame go out again after busy_pause; after
    // it, the call fails as PrinterBusy.
    if (Clock::now() >= busy_deadline) return fail(FailureKind::PrinterBusy, "SL");
    std::this_thread::sleep_for(limits_.busy_pause);
  }
}

Result<stx::Reply> Elzab::run(const Command& command, milliseconds limit) {
  auto reply = call(command.bytes(), limit);
  if (!reply) return reply;
  if (reply->code) return std::unexpected(classify(*reply->code, reply->message));
  return reply;
}

Result<Info> Elzab::identify_device() {
  // Returns the cached copy. A failure is not cached, so the next call starts over.
  if (info_) return *info_;
  Info info;
  // The probe uses call, so a refusal is not a failure: online is simply false, and read_status
  // then uses YSR with the short flag layout.
  const auto probe = call(Command::new_("ySR").field('R', "2").bytes(), limits_.reply);
  if (!probe) return std::unexpected(probe.error());
  info.online = probe->ok();

  const auto device = run(Command::new_("XTR"), limits_.reply);
  if (!device) return std::unexpected(device.error());
  info.model = proto::text(*device, 'B');
  info.firmware = proto::text(*device, 'D');

  const auto number = run(Command::new_("FNR"), limits_.reply);
  if (!number) return std::unexpected(number.error());
  info.unique_no = proto::text(*number, 'B');

  auto rates = read_rates();
  if (!rates) return std::unexpected(rates.error());
  info.rates = std::move(*rates);

  const auto page = call(Command::new_("XHR").field('w', "").bytes(), limits_.reply);
  if (!page) return std::unexpected(page.error());
  // The code page comes from this reply and is needed to encode every text sent later.
  info.code_page = proto::code_page(*page);

  info_ = info;
  return info;
}

Result<std::array<std::string, 7>> Elzab::read_rates() {
  const auto reply = run(Command::new_("FTR"), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  return proto::rates(*reply);
}

Result<std::uint32_t> Elzab::read_counter(std::string_view command, std::uint8_t tag, std::string_view what) {
  const auto reply = run(Command::new_(command), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const auto number = proto::counter(*reply, tag);
  if (!number) return fail(FailureKind::ProtocolError, std::string(what));
  return *number;
}

Result<std::uint32_t> Elzab::receipt_number() { return read_counter("SER", 'J', "receipt number"); }

Result<std::uint32_t> Elzab::report_number() { return read_counter("RNR", 'A', "report number"); }

Result<DeviceStatus> Elzab::read_status() {
  // Needs the online flag, so a failed identification fails the status too.
  const auto info = identify_device();
  if (!info) return std::unexpected(info.error());
  const auto reply = run(Command::new_(info->online ? "ySR" : "YSR"), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const auto f = proto::status_flags(*reply, info->online ? proto::StatusLayout::Wide : proto::StatusLayout::Short);
  return DeviceStatus{f.receipt_open, f.last_cancelled, f.daily_report_due, f.paper_out};
}

// Best effort: the outcome is dropped and callers go on either way.
void Elzab::close_nonfiscal() { (void)call(Command::new_("RNP").field('M', "").bytes(), limits_.reply); }

Result<Identity> Elzab::identify() {
  const auto info = identify_device();
  if (!info) return std::unexpected(info.error());
  return Identity{info->model, info->firmware, info->unique_no, info->rates, info->online};
}

Result<void> Elzab::open_drawer() {
  const auto r = run(Command::new_("LDO"), limits_.reply);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::uint32_t> Elzab::daily_report(milliseconds limit) {
  const auto st = read_status();
  if (!st) return std::unexpected(st.error());
  // An open receipt refuses the report with the same failure the printer gives for 448.
  if (st->receipt_open) return fail(FailureKind::PrinterBusy, "448");
  const auto before = report_number();
  if (!before) return before;
  if (auto r = run(Command::new_("RRP").field('I', "1").field('J', "1"), limits_.long_reply); !r) {
    return std::unexpected(r.error());
  }
  // The deadline counts from after RRP is answered, and the counter is read again every
  // report_poll until it grows or the deadline passes.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now_number = report_number();
    if (!now_number) return now_number;
    if (*now_number > *before) return *before;
    if (Clock::now() >= deadline) return fail(FailureKind::PrinterOffline, "daily report not finished in time");
    std::this_thread::sleep_for(limits_.report_poll);
  }
}

Result<void> Elzab::nonfiscal(const std::vector<std::string>& lines) {
  const auto info = identify_device();
  if (!info) return std::unexpected(info.error());
  const auto begin = Command::new_("RNP").field('K', "");
  if (auto r = run(begin, limits_.reply); !r) {
    if (!is_busy_448(r.error())) return std::unexpected(r.error());
    // A printout left open by an earlier job: end it and begin ours.
    close_nonfiscal();
    if (auto again = run(begin, limits_.reply); !again) return std::unexpected(again.error());
  }
  for (const auto& line : lines) {
    // Each line is cut to at most 64 characters, between characters.
    std::string text = first_chars(line, 64);
    if (utf8::trim(text).empty()) text = " ";
    stx::Bytes value = stx::to_bytes("AA");
    const auto encoded = info->code_page.encode(text);
    value.insert(value.end(), encoded.begin(), encoded.end());
    if (auto r = run(Command::new_("RNP").field('N', value), limits_.reply); !r) {
      // A failed line ends the printout before the error is returned.
      close_nonfiscal();
      return std::unexpected(r.error());
    }
  }
  if (auto r = run(Command::new_("RNP").field('M', ""), limits_.long_reply); !r) return std::unexpected(r.error());
  return {};
}

Result<void> Elzab::check_receipt_rates(const Receipt& receipt, const Job& job) {
  // info_ must already be set; print_receipt calls identify_device before this.
  auto checked = check_rates(info_->rates, receipt, job.rates);
  // Only a rate mismatch gets a second look; success and other failures return at once.
  if (checked || checked.error().kind != FailureKind::VatMismatch) return checked;
  // The printer may have been in the middle of a rate change: look once more.
  std::this_thread::sleep_for(std::max(limits_.busy_pause, limits_.report_poll));
  auto rates = read_rates();
  if (!rates) return std::unexpected(rates.error());
  // The fresh rates replace the cached ones, so both this receipt and later jobs use them.
  info_->rates = std::move(*rates);
  return check_rates(info_->rates, receipt, job.rates);
}

Result<void> Elzab::receipt_body(const Receipt& receipt, const Info& info, bool& buyer_nip_sent) {
  // buyer_nip_sent turns true as soon as the tax number is accepted and stays true even if a later
  // line fails.
  if (const auto nip = buyer_nip(receipt)) {
    if (auto r = run(Command::new_("LNP").field('A', *nip), limits_.reply); !r) return std::unexpected(r.error());
    buyer_nip_sent = true;
  }
  for (const auto& line : receipt.lines) {
    const auto g = sale_line(line, info.code_page);
    // A line that sale_line cannot build fails as a totals mismatch naming its quantity.
    if (!g) return fail(FailureKind::TotalsMismatch, "quantity " + line.quantity);
    if (auto r = run(Command::new_("LIT").field('G', *g), limits_.reply); !r) return std::unexpected(r.error());
  }
  // Payments are merged with the change and numbered from 1. A positive change then follows as its
  // own entry, built from the count of merged payments.
  const auto merged = merged_payments(receipt.payments, receipt.change);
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
  // Only an online device is asked. A failure or a missing Y field gives no code instead of
  // failing the receipt.
  if (!info.online) return std::nullopt;
  const auto reply = call(Command::new_("LQR").bytes(), limits_.reply);
  if (!reply || !reply->ok()) return std::nullopt;
  const auto* y = reply->field('Y');
  if (!y) return std::nullopt;
  return proto::text(*reply, 'Y');
}

Result<Printed> Elzab::print_receipt(const Receipt& receipt, const Job& job) {
  // Sums beyond 64 bits would reach the printer as wrong amounts: refused before
  // the printer hears anything.
  const auto line_sum = checked_sum(0, receipt.lines | std::views::transform(&Line::total));
  if (!line_sum) return fail(FailureKind::TotalsMismatch, "receipt lines");
  // Payments plus change must also sum without overflow, although that sum is not compared here.
  if (!checked_sum(receipt.change, receipt.payments | std::views::transform(&Payment::amount))) {
    return fail(FailureKind::TotalsMismatch, "payments");
  }

  const auto identified = identify_device();
  if (!identified) return std::unexpected(identified.error());
  if (auto r = check_receipt_rates(receipt, job); !r) return std::unexpected(r.error());
  // Checked only after identification and the rate check, so an empty receipt, or one whose lines
  // do not add up to total, is refused at this point.
  if (receipt.lines.empty() || *line_sum != receipt.total) return fail(FailureKind::TotalsMismatch, "receipt lines");

  // Copied after the rate check so that the body is built with any re-read rates.
  const Info info = *info_;  // with the rates as re-read
  const auto st = read_status();
  if (!st) return std::unexpected(st.error());
  if (st->daily_report_due) return fail(FailureKind::DailyReportRequired);
  if (st->paper_out) return fail(FailureKind::PaperOut);
  if (st->receipt_open) {
    // An open receipt is cancelled with LCL R B, the same command recover and a failed body use.
    if (auto r = run(Command::new_("LCL").field('R', "B"), limits_.reply); !r) return std::unexpected(r.error());
  }

  const auto before = receipt_number();
  if (!before) return std::unexpected(before.error());
  // Stored before LOR, so from here on pending gives a marker even if the receipt fails later;
  // recover compares against this value.
  counter_ = *before;

  // A blank cashier is skipped. Otherwise the name is trimmed, cut to 19 characters and encoded,
  // and the reply is ignored so a refused name does not stop the receipt.
  if (job.cashier && !utf8::trim(*job.cashier).empty()) {
    const auto name = info.code_page.encode(first_chars(utf8::trim(*job.cashier), 19));
    (void)call(Command::new_("YOW").field('K', name).field('G', "1").bytes(), limits_.reply);
  }

  if (auto r = run(Command::new_("LOR"), limits_.reply); !r) {
    // Here 448 means a non-fiscal printout is still open: it is ended and LOR is tried once more.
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

  // Closing sends A followed by the total in the printer's price form, with the longer reply
  // limit.
  const std::string close = "A" + stx::price(receipt.total);
  if (auto r = run(Command::new_("LCL").field('R', close), limits_.long_reply); !r) return std::unexpected(r.error());

  // The counter read after closing is reported as the receipt's number.
  const auto number = receipt_number();
  if (!number) return std::unexpected(number.error());
  return Printed{info.unique_no, read_qr(info), *number, buyer_nip_sent};
}

// Stage and token are always 0 for this driver; only the counter is recorded.
std::optional<Pending> Elzab::pending() const {
  if (!counter_) return std::nullopt;
  return Pending{.stage = 0, .token = 0, .counter = *counter_};
}

// The order id is not used: the outcome rests only on the counter, the status and the shared flag.
Result<std::optional<Printed>> Elzab::recover(const Pending& marker, const std::optional<std::string>&) {
  const auto info = identify_device();
  if (!info) return std::unexpected(info.error());
  const auto current = receipt_number();
  if (!current) return std::unexpected(current.error());
  const auto st = read_status();
  if (!st) return std::unexpected(st.error());
  const std::uint32_t before = marker.counter;

  // An unchanged counter means the receipt was not printed; one still open is cancelled so the
  // printer is free.
  if (*current == before) {
    if (st->receipt_open) {
      if (auto r = run(Command::new_("LCL").field('R', "B"), limits_.reply); !r) return std::unexpected(r.error());
    }
    return std::optional<Printed>();
  }
  // The bound check keeps before + 1 from wrapping at the largest counter.
  const bool next = before < std::numeric_limits<std::uint32_t>::max() && *current == before + 1;
  // Example: marker 40, printer at 41, not shared, nothing open or cancelled gives printed receipt
  // 41. A shared printer never takes this path, and buyer_nip is reported false here.
  if (next && !shared_ && !st->receipt_open && !st->last_cancelled) {
    return std::optional<Printed>(Printed{info->unique_no, read_qr(*info), *current, false});
  }
  // Every other case is uncertain; for example, printer 43 with marker 40 on a shared printer
  // gives "printer 43, before 40, shared printer".
  std::string detail = "printer " + std::to_string(*current) + ", before " + std::to_string(before);
  if (shared_) detail += ", shared printer";
  if (st->receipt_open) detail += ", receipt open";
  if (st->last_cancelled) detail += ", last cancelled";
  return fail(FailureKind::ParagonUncertain, detail);
}

}  // namespace bridge::fiscal::elzab
