// Frames out and replies in: sequence numbers, busy repeats and result codes.
#include <algorithm>
#include <thread>

#include "bridge/fiscal/elzab/elzab.hpp"

namespace bridge::fiscal::elzab {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLastSequence = 999'999'999;

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::ranges::find(codes, code) != codes.end();
}

}  // namespace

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

bool is_busy_448(const Failure& f) { return f.kind == FailureKind::PrinterBusy && f.detail == "448"; }

Elzab::Elzab(link::LinkBox link, Limits limits, bool shared)
    : link_(std::move(link)), shared_(shared), limits_(limits) {}

Result<stx::Reply> Elzab::call(const stx::Bytes& payload, milliseconds limit) {
  sequence_ = sequence_ % kLastSequence + 1;
  const auto frame = stx::encode_frame(sequence_, payload);
  if (!frame) return fail(FailureKind::ProtocolError, std::string(stx::name(frame.error())));

  const auto start = Clock::now();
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
      auto bytes = link_->receive_framed(std::min(left, limit), link::Framing::stx_etx());
      if (!bytes) return std::unexpected(Failure::io(bytes.error()));
      auto decoded = stx::decode_frame(*bytes);
      if (decoded && decoded->sequence == sequence_) {
        reply = std::move(*decoded);
        break;
      }
    }
    if (reply.status == "SA") return stx::Reply::parse(reply.payload);
    if (reply.status != "SL") return fail(FailureKind::ProtocolError, "transmission status " + reply.status);
    if (Clock::now() >= busy_deadline) return fail(FailureKind::PrinterBusy, "SL");
    std::this_thread::sleep_for(limits_.busy_pause);
  }
}

Result<stx::Reply> Elzab::run(const stx::Command& command, milliseconds limit) {
  auto reply = call(command.bytes(), limit);
  if (!reply) return reply;
  if (reply->code) return std::unexpected(classify(*reply->code, reply->message));
  return reply;
}

}  // namespace bridge::fiscal::elzab
