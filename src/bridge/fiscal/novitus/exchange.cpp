// Packets out and replies in, and the printer's own account of an error.
#include <algorithm>

#include "bridge/fiscal/novitus/codes.hpp"
#include "bridge/fiscal/novitus/novitus.hpp"
#include "bridge/fiscal/novitus/requests.hpp"
#include "bridge/fiscal/novitus_xml/packet.hpp"

namespace bridge::fiscal::novitus {

namespace {

using Clock = std::chrono::steady_clock;

// Names must match. The action is compared only when the request carries one, so then a candidate
// lacking that action value does not match.
bool answers(const El& candidate, const El& request, const std::optional<std::string_view>& action) {
  if (candidate.name != request.name) return false;
  return !action || candidate.get("action") == action;
}

}  // namespace

Result<void> Novitus::send(const std::vector<El>& elements) {
  const auto packet = novitus_xml::encode_packet(elements, crc_);
  // Checked after encoding, CRC included, and before any byte reaches the link.
  if (packet.size() > kMaxPacket) {
    return fail(FailureKind::ProtocolError, "packet longer than the printer's buffer");
  }
  if (auto r = link_->send(packet); !r) return std::unexpected(Failure::io(r.error()));
  return {};
}

Result<El> Novitus::query(const El& request, std::chrono::milliseconds limit) {
  const auto action = request.get("action");
  if (auto r = send({request}); !r) return std::unexpected(r.error());
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Clamped at zero once the deadline passes; rounding up to whole milliseconds keeps a
    // sub-millisecond remainder from becoming a zero wait.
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

Failure Novitus::failure(std::string_view context) {
  auto reply = query(request::last_error(), limits_.reply);
  // A failure of the question itself is returned unchanged.
  if (!reply) return reply.error();
  const std::string code = trimmed(*reply, "value");
  // A blank or "0" code means the printer names no error, so the caller's context becomes the
  // detail.
  if (code.empty() || code == "0") return Failure(FailureKind::PrinterError, std::string(context));
  return classify(code);
}

}  // namespace bridge::fiscal::novitus
