/*
 * Drives a Novitus fiscal printer over a link. send encodes elements into one packet and writes
 * it, and query sends one request and reads packets until an element answers it or the link fails.
 * Every other method is built from those two. failure asks the printer for its last error code,
 * which classify maps to a FailureKind. identify caches the device identity in identity_, which
 * printed_as later reads for the unique number.
 */
#include "bridge/fiscal/novitus/novitus.hpp"

#include <algorithm>
#include <thread>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/novitus/codes.hpp"
#include "bridge/fiscal/novitus/requests.hpp"
#include "bridge/fiscal/novitus_xml/packet.hpp"

namespace bridge::fiscal::novitus {

namespace {

using Clock = std::chrono::steady_clock;

// Lets Result-returning methods hand back a failure in one expression.
std::unexpected<Failure> fail(FailureKind kind, std::string detail = {}) {
  return std::unexpected(Failure(kind, std::move(detail)));
}

std::string trimmed(const El& reply, std::string_view attr_name) {
  const auto v = reply.get(attr_name);
  return v ? std::string(utf8::trim(*v)) : std::string();
}

// Names must match. The action is compared only when the request has one, so then a candidate
// lacking that action value does not match.
bool answers(const El& candidate, const El& request, const std::optional<std::string_view>& action) {
  if (candidate.name != request.name) return false;
  return !action || candidate.get("action") == action;
}

}  // namespace

Result<void> Novitus::send(const std::vector<El>& elements) {
  const auto packet = novitus_xml::encode_packet(elements, crc_);
  // An oversized packet fails as ProtocolError before anything is written to the link.
  if (packet.size() > kMaxPacket) return fail(FailureKind::ProtocolError, "packet longer than the printer's buffer");
  if (auto r = link_->send(packet); !r) return std::unexpected(Failure::io(r.error()));
  return {};
}

Result<El> Novitus::query(const El& request, std::chrono::milliseconds limit) {
  const auto action = request.get("action");
  if (auto r = send({request}); !r) return std::unexpected(r.error());
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Past the deadline the wait is zero, and the loop ends only through receive_framed's error or
    // a matching element.
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    auto bytes = link_->receive_framed(std::chrono::ceil<std::chrono::milliseconds>(left), link::Framing::packet());
    if (!bytes) return std::unexpected(Failure::io(bytes.error()));
    // Damaged packets, answers to requests sent without reading, and anything else
    // the printer volunteers are skipped.
    auto elements = novitus_xml::decode_packet(*bytes);
    if (!elements) continue;
    for (auto& e : *elements) {
      if (answers(e, request, action)) return std::move(e);
    }
  }
}

Result<void> Novitus::ready() {
  auto state = query(request::printer_state(), limits_.reply);
  if (!state) return std::unexpected(state.error());
  // Paper is checked before the mechanism, so with both flags set the result is PaperOut.
  if (state->is("papererror", "yes")) return fail(FailureKind::PaperOut);
  if (state->is("printererror", "yes")) return fail(FailureKind::PrinterError, "printing mechanism");
  return {};
}

Result<void> Novitus::cancel() { return send({request::cancel_receipt()}); }

Failure Novitus::failure(std::string_view context) {
  auto reply = query(request::last_error(), limits_.reply);
  if (!reply) return reply.error();
  const std::string code = trimmed(*reply, "value");
  // A blank or "0" code means the printer names no error, so the caller's context becomes the
  // detail; a failed question returns its own failure.
  if (code.empty() || code == "0") return Failure(FailureKind::PrinterError, std::string(context));
  return classify(code);
}

// Returns the printer's account of the error. Unless that account is PrinterOffline, it also
// cancels a receipt still open, ignoring whether receipt_open or cancel succeed so that f reaches
// the caller unchanged.
Failure Novitus::abort(std::string_view context) {
  Failure f = failure(context);
  if (f.kind != FailureKind::PrinterOffline) {
    // Best effort: the printer's error is what the page must hear, whatever happens here.
    if (auto open = receipt_open(); open && *open) (void)cancel();
  }
  return f;
}

Result<bool> Novitus::receipt_open() {
  auto reply = query(request::transaction_state(), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const std::string type = trimmed(*reply, "type");
  // Open means the type attribute is present, not blank and not "none".
  return !type.empty() && !reply->is("type", "none");
}

Result<El> Novitus::checkout() { return query(request::checkout_state(), limits_.reply); }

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

Result<Identity> Novitus::identify() {
  // A cached identity skips all three queries; only a fully successful call fills the cache.
  if (identity_) return *identity_;
  auto device = query(request::device(), limits_.reply);
  if (!device) return std::unexpected(device.error());
  auto till = checkout();
  if (!till) return std::unexpected(till.error());
  auto taxes = query(request::vat_rates(), limits_.reply);
  if (!taxes) return std::unexpected(taxes.error());

  Identity id;
  // Letters the printer does not report keep "?", which check_rates refuses; a repeated letter
  // keeps its last rate.
  id.rates.fill("?");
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

Result<DeviceStatus> Novitus::status() {
  auto state = query(request::printer_state(), limits_.reply);
  if (!state) return std::unexpected(state.error());
  auto open = receipt_open();
  if (!open) return std::unexpected(open.error());
  auto last = query(request::last_transaction(), limits_.reply);
  if (!last) return std::unexpected(last.error());
  auto till = checkout();
  if (!till) return std::unexpected(till.error());
  // All four queries must succeed; a lasterror of "1116" is one of the codes that classify files
  // as DailyReportRequired.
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

Result<std::uint32_t> Novitus::daily_report(std::chrono::milliseconds limit) {
  auto open = receipt_open();
  if (!open) return std::unexpected(open.error());
  // A report is refused while a receipt is open.
  if (*open) return fail(FailureKind::PrinterBusy, "receipt open");

  auto reply = query(request::printer_date(), limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const std::string full = trimmed(*reply, "date");
  std::size_t at = 0;
  // Advances by each UTF-8 character's byte length for up to ten characters; ten ASCII characters
  // give ten bytes and pass, while a two-byte character among them makes eleven and fails below.
  for (int n = 0; n < 10 && at < full.size(); ++n) at += utf8::next(full, at).length;
  const std::string date = full.substr(0, at);
  // Ten characters that are ten bytes: a date the printer will take back.
  if (date.size() != 10) return fail(FailureKind::ProtocolError, "printer date");

  // The count before sending is the baseline; any count above it means the report was made, and
  // that count is returned.
  auto before = reports();
  if (!before) return before;
  if (auto r = send({request::daily_report(date)}); !r) return std::unexpected(r.error());

  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto now_count = reports();
    if (!now_count) return now_count;
    if (*now_count > *before) return *now_count;
    if (Clock::now() >= deadline) {
      Failure f = failure("");
      // An empty or zero error code at the deadline gives PrinterError with empty detail, which is
      // reported as PrinterOffline.
      if (f.kind == FailureKind::PrinterError && f.detail.empty()) {
        return fail(FailureKind::PrinterOffline, "daily report not finished in time");
      }
      return std::unexpected(f);
    }
    // The deadline is checked only between polls, which are report_poll apart.
    std::this_thread::sleep_for(limits_.report_poll);
  }
}

Result<void> Novitus::nonfiscal(const std::vector<std::string>& lines) {
  // The printout has no reply of its own, so ready's state query follows to surface paper or
  // mechanism errors.
  if (auto r = send({request::nonfiscal(lines)}); !r) return r;
  return ready();
}

// unique_no comes from the cached identity and is empty if identify has not yet succeeded; no QR
// code and no buyer NIP are reported.
Printed Novitus::printed_as(std::uint32_t number) const {
  return Printed{.unique_no = identity_ ? identity_->unique_no : std::string(),
                 .qr = std::nullopt,
                 .receipt_number = number,
                 .buyer_nip = false};
}

}  // namespace bridge::fiscal::novitus
