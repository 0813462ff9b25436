// Frames out and replies in: sequence numbers, busy repeats and result codes.
#include <algorithm>

#include "bridge/fiscal/elzab/elzab.hpp"
#include "bridge/fiscal/exchange.hpp"

namespace bridge::fiscal::elzab {

namespace {

// Sequence numbers run from 1 to this value; see the wrap in call.
constexpr std::uint32_t kLastSequence = 999'999'999;

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::ranges::find(codes, code) != codes.end();
}

}  // namespace

// Codes are matched as exact strings, so "0448" matches nothing. Any code not listed becomes
// PrinterError carrying the code. Only the totals codes add the printer's message to the detail.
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

// This depends on classify putting the bare code into the detail of every PrinterBusy failure.
bool is_busy_448(const Failure& f) { return f.kind == FailureKind::PrinterBusy && f.detail == "448"; }

Elzab::Elzab(link::LinkBox link, Limits limits, bool shared)
    : link_(std::move(link)), shared_(shared), limits_(limits) {}

Result<stx::Reply> Elzab::call(const stx::Bytes& payload, milliseconds limit) {
  // The first call gives 0 % 999'999'999 + 1 = 1, and 999'999'999 wraps back to 1, so a request
  // never carries sequence 0.
  sequence_ = sequence_ % kLastSequence + 1;
  const auto frame = stx::encode_frame(sequence_, payload);
  if (!frame) return fail(FailureKind::ProtocolError, std::string(stx::name(frame.error())));
  // Frames for other requests and garbage are skipped; "SL" (busy) gets the same
  // frame, sequence number included, again.
  const auto accept = [this](const link::Bytes& bytes) -> std::optional<stx::Frame> {
    auto decoded = stx::decode_frame(bytes);
    // A reply counts only if it echoes the current sequence_. A late answer to an earlier request
    // carries the old number and is skipped.
    if (decoded && decoded->sequence == sequence_) return std::move(*decoded);
    return std::nullopt;
  };
  const auto busy = [](const stx::Frame& f) { return f.status == "SL" ? std::optional<std::string>("SL") : std::nullopt; };
  const auto reply =
      repeat_while_busy<stx::Frame>(*link_, *frame, link::Framing::stx_etx(), limit, limits_, accept, busy);
  if (!reply) return std::unexpected(reply.error());
  // "SL" never gets here because repeat_while_busy resends or fails on it. Any other status that
  // is not "SA" is a protocol error.
  if (reply->status != "SA") return fail(FailureKind::ProtocolError, "transmission status " + reply->status);
  return stx::Reply::parse(reply->payload);
}

Result<stx::Reply> Elzab::run(const stx::Command& command, milliseconds limit) {
  auto reply = call(command.bytes(), limit);
  if (!reply) return reply;
  // Callers that must see a refusal without failing, such as read_qr and the ignored calls in
  // print_receipt, use call instead.
  if (reply->code) return std::unexpected(classify(*reply->code, reply->message));
  return reply;
}

}  // namespace bridge::fiscal::elzab
