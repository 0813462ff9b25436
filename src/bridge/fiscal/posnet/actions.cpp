// Identification, status, drawer and daily report.
#include <cctype>
#include <thread>

#include "bridge/common/utf8.hpp"
#include "bridge/fiscal/posnet/posnet.hpp"
#include "bridge/fiscal/posnet_proto/values.hpp"

namespace bridge::fiscal::posnet {

namespace {

using Clock = std::chrono::steady_clock;

// Used where a reply arrived and passed its check but lacks a field the caller needs, or the field
// cannot be read.
std::unexpected<Failure> protocol_error(std::string detail) {
  return fail(FailureKind::ProtocolError, std::move(detail));
}

}  // namespace

// The cached identity is returned without any I/O. Otherwise "sid", "scomm" and "vatget" run in
// that order, and the first failure ends the call with nothing cached, so the next call asks all
// three again.
Result<Identity> Posnet::identify() {
  if (identity_) return *identity_;
  const auto sid = run("sid", {}, limits_.reply);
  if (!sid) return std::unexpected(sid.error());
  const auto scomm = run("scomm", {}, limits_.reply);
  if (!scomm) return std::unexpected(scomm.error());
  const auto vat = run("vatget", {}, limits_.reply);
  if (!vat) return std::unexpected(vat.error());

  Identity id;
  // Missing fields become empty strings rather than failures.
  id.model = sid->text("nm").value_or("");
  id.firmware = sid->text("vr").value_or("");
  id.unique_no = scomm->text("nu").value_or("");
  static constexpr const char* kRateFields[] = {"va", "vb", "vc", "vd", "ve", "vf", "vg"};
  // Slot i reads field kRateFields[i], so slot 0 is "va" and slot 1 is "vb"; a missing field is
  // handed to rate as an empty string.
  for (std::size_t i = 0; i < id.rates.size(); ++i) id.rates[i] = posnet_proto::rate(vat->text(kRateFields[i]).value_or(""));
  // The online flag is a case-insensitive substring test on the model: "Thermal Online" sets it.
  std::string upper = id.model;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  id.online = upper.find("ONLINE") != std::string::npos;
  identity_ = id;
  return id;
}

Result<std::uint32_t> Posnet::mechanism() {
  // This goes through exchange without a token, so the reply is matched by the command name
  // "sprn", and check is applied here instead of by run.
  auto sent = exchange("!sprn", {}, std::nullopt, limits_.reply);
  if (!sent) return std::unexpected(sent.error());
  const auto reply = check(std::move(*sent));
  if (!reply) return std::unexpected(reply.error());
  const auto state = reply->number("pr");
  if (!state) return protocol_error("printer state");
  return *state;
}

Result<bool> Posnet::transaction_open() {
  const auto reply = run("scomm", {}, limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  // Any non-empty "ts" other than "0" counts as open, while an absent or empty field means closed.
  const auto ts = reply->text("ts");
  return ts && !ts->empty() && *ts != "0";
}

Result<std::uint32_t> Posnet::receipt_counter() { return counter("bn", "receipt number"); }

Result<std::uint32_t> Posnet::report_counter() { return counter("rd", "report counter"); }

// One of the two counters of "scnt".
Result<std::uint32_t> Posnet::counter(std::string_view field, std::string_view missing) {
  // Each counter read costs one "scnt" request; a missing field or one that cannot be read fails
  // with `missing` as its detail.
  const auto reply = run("scnt", {}, limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  const auto n = reply->number(field);
  if (!n) return protocol_error(std::string(missing));
  return *n;
}

Result<void> Posnet::cancel() {
  // Uses the long reply limit, not the ordinary one.
  const auto reply = run("prncancel", {}, limits_.long_reply);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<DeviceStatus> Posnet::status() {
  const auto state = mechanism();
  if (!state) return std::unexpected(state.error());
  const auto open = transaction_open();
  if (!open) return std::unexpected(open.error());
  // States 4 and 5 mean paper out, the same values print_receipt turns into PaperOut.
  return DeviceStatus{.receipt_open = *open, .paper_out = *state == 4 || *state == 5};
}

Result<void> Posnet::open_drawer() {
  const auto reply = run("opendrwr", {}, limits_.reply);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<std::uint32_t> Posnet::daily_report(std::chrono::milliseconds limit) {
  // A report is refused while a receipt is open, before anything is sent.
  const auto open = transaction_open();
  if (!open) return std::unexpected(open.error());
  if (*open) return fail(FailureKind::PrinterBusy, "receipt open");
  const auto clock = run("rtcget", {}, limits_.reply);
  if (!clock) return std::unexpected(clock.error());
  const std::string date(utf8::first(clock->text("da").value_or(""), 10));
  // Ten bytes in ten characters: plain ASCII, as the printer wants it back.
  if (date.size() != 10) return protocol_error("printer date");
  // The counter is read before "dailyrep" so that completion shows as growth: with 41 before, the
  // loop returns once a read gives 42 or more.
  const auto before = report_counter();
  if (!before) return std::unexpected(before.error());
  const auto report = run("dailyrep", {{"da", posnet_proto::Bytes(date.begin(), date.end())}}, limits_.long_reply);
  if (!report) return std::unexpected(report.error());

  // The deadline counts from the reply to "dailyrep". The counter is read at least once even with
  // a zero limit, and the last sleep can run up to one poll interval past the deadline.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = report_counter();
    if (!now) return std::unexpected(now.error());
    if (*now > *before) return *now;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(limits_.report_poll);
  }
  // A report whose counter never moved within `limit` is reported as PrinterOffline, although
  // "dailyrep" itself was accepted.
  return fail(FailureKind::PrinterOffline, std::string(report_unfinished));
}

// Every call fails, whatever the lines, and nothing is sent to the printer.
Result<void> Posnet::nonfiscal(const std::vector<std::string>&) {
  return std::unexpected(
      Failure(FailureKind::Unsupported, "POSNET printers only print predefined non-fiscal forms"));
}

}  // namespace bridge::fiscal::posnet
