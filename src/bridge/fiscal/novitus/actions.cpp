// Identification, status, drawer, daily report and non-fiscal printouts.
#include <thread>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/novitus/codes.hpp"
#include "bridge/fiscal/novitus/novitus.hpp"
#include "bridge/fiscal/novitus/requests.hpp"

namespace bridge::fiscal::novitus {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The state reply's paper flag is checked before the mechanism flag, so with both set the result
// is PaperOut.
Result<void> Novitus::ready() {
  auto state = query(request::printer_state(), limits_.reply);
  if (!state) return std::unexpected(state.error());
  if (state->is("papererror", "yes")) return fail(FailureKind::PaperOut);
  if (state->is("printererror", "yes")) return fail(FailureKind::PrinterError, "printing mechanism");
  return {};
}

// Sends only; no reply is awaited.
Result<void> Novitus::cancel() { return send({request::cancel_receipt()}); }

// A receipt counts as open when the type attribute is present, not blank and not "none".
Result<bool> Novitus::receipt_open() {
  auto reply = query(request::transaction_state(), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const std::string type = trimmed(*reply, "type");
  return !type.empty() && !reply->is("type", "none");
}

Result<El> Novitus::checkout() { return query(request::checkout_state(), limits_.reply); }

// Fails as ProtocolError when lastreceipt is missing or is not an unsigned 32-bit number.
Result<std::uint32_t> Novitus::last_receipt() {
  auto reply = checkout();
  if (!reply) return std::unexpected(reply.error());
  const auto n = number(*reply, "lastreceipt");
  if (!n) return fail(FailureKind::ProtocolError, "receipt number");
  return *n;
}

Result<std::uint32_t> Novitus::reports() {
  auto reply = query(request::fiscal_memory(), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const auto n = number(*reply, "reportscount");
  if (!n) return fail(FailureKind::ProtocolError, "report count");
  return *n;
}

// The printer is asked only until one call succeeds; the result is then cached in identity_ and
// returned from there, while a failure caches nothing.
Result<Identity> Novitus::identify() {
  if (identity_) return *identity_;
  auto device = query(request::device(), limits_.reply);
  if (!device) return std::unexpected(device.error());
  auto till = checkout();
  if (!till) return std::unexpected(till.error());
  auto taxes = query(request::vat_rates(), limits_.reply);
  if (!taxes) return std::unexpected(taxes.error());

  Identity id;
  // Letters the printer does not report keep "?", which check_rates refuses.
  id.rates.fill("?");
  // Only ptu children naming a letter A to G count; when a letter repeats, its last rate wins.
  for (const El& ptu : taxes->children) {
    if (ptu.name != "ptu") continue;
    const std::string letter = trimmed(ptu, "name");
    if (letter.empty() || letter.front() < 'A' || letter.front() > 'G') continue;
    id.rates[static_cast<std::size_t>(letter.front() - 'A')] = rate(ptu.text);
  }
  id.model = trimmed(*device, "devicename");
  id.firmware = trimmed(*device, "version");
  id.unique_no = trimmed(*till, "uniqueno");
  id.online = true;
  identity_ = id;
  return id;
}

// Four queries run in order, and the first failure ends the call with its error.
Result<DeviceStatus> Novitus::status() {
  auto state = query(request::printer_state(), limits_.reply);
  if (!state) return std::unexpected(state.error());
  auto open = receipt_open();
  if (!open) return std::unexpected(open.error());
  auto last = query(request::last_transaction(), limits_.reply);
  if (!last) return std::unexpected(last.error());
  auto till = checkout();
  if (!till) return std::unexpected(till.error());
  // A lasterror of "1116" is one of the codes that classify files as DailyReportRequired.
  return DeviceStatus{
      .receipt_open = *open,
      .last_cancelled = last->is("state", "canceled"),
      .daily_report_due = trimmed(*till, "lasterror") == "1116",
      .paper_out = state->is("papererror", "yes"),
  };
}

Result<void> Novitus::open_drawer() {
  if (auto r = send({request::drawer()}); !r) return r;
  // The drawer gives no answer of its own; a state reply shows the printer took it.
  auto state = query(request::printer_state(), limits_.reply);
  if (!state) return std::unexpected(state.error());
  return {};
}

// Refuses while a receipt is open. Otherwise it sends the printer's own date back with the report
// request and polls the report count until it rises above the count read just before sending; that
// new count is the result.
Result<std::uint32_t> Novitus::daily_report(std::chrono::milliseconds limit) {
  auto open = receipt_open();
  if (!open) return std::unexpected(open.error());
  if (*open) return fail(FailureKind::PrinterBusy, "receipt open");

  auto reply = query(request::printer_date(), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  // utf8::first takes up to ten characters, and the byte check below does the rest.
  const std::string date(utf8::first(trimmed(*reply, "date"), 10));
  // Ten characters that are ten bytes: a date the printer will take back.
  if (date.size() != 10) return fail(FailureKind::ProtocolError, "printer date");

  auto before = reports();
  if (!before) return before;
  if (auto r = send({request::daily_report(date)}); !r) return std::unexpected(r.error());

  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto now_count = reports();
    if (!now_count) return now_count;
    if (*now_count > *before) return *now_count;
    // At the deadline the printer's last error decides; an empty or zero code gives PrinterError
    // with empty detail, which is reported as PrinterOffline with report_unfinished.
    if (Clock::now() >= deadline) {
      Failure f = failure("");
      if (f.kind == FailureKind::PrinterError && f.detail.empty()) {
        return fail(FailureKind::PrinterOffline, std::string(report_unfinished));
      }
      return std::unexpected(f);
    }
    std::this_thread::sleep_for(limits_.report_poll);
  }
}

// The printout has no reply of its own, so ready's state query follows to surface paper or
// mechanism errors.
Result<void> Novitus::nonfiscal(const std::vector<std::string>& lines) {
  if (auto r = send({request::nonfiscal(lines)}); !r) return r;
  return ready();
}

}  // namespace bridge::fiscal::novitus
