// Frames out and replies in: tokens, matching, busy repeats and printer errors.

#include "bridge/fiscal/exchange.hpp"
#include "bridge/fiscal/posnet/posnet.hpp"

namespace bridge::fiscal::posnet {

namespace {

using posnet_proto::Reply;

// Strips every leading "!", so "!sprn", "!!sprn" and "sprn" compare equal.
std::string_view without_bang(std::string_view command) {
  while (command.starts_with('!')) command.remove_prefix(1);
  return command;
}

// Only "ERR" frames with error 11 or 14 count as busy, and exchange hands these to
// repeat_while_busy.
bool is_busy(const Reply& r) { return r.command == "ERR" && (r.error == 14u || r.error == 11u); }

std::string frame_error(const Reply& r) {
  return r.error ? "frame error " + std::to_string(*r.error) : std::string("frame error");
}

}  // namespace

// Numbers not listed become PrinterError with the bare number as detail: 703 gives VatMismatch
// "printer error 703", and 2038 gives PrinterBusy "2038".
Failure classify(std::uint32_t error) {
  const std::string number = std::to_string(error);
  switch (error) {
    case 383:
    case 2010: return Failure(FailureKind::DailyReportRequired);
    case 703:
    case 2000:
    case 2004:
    case 2102:
    case 2103:
    case 2105:
    case 2701: return Failure(FailureKind::VatMismatch, "printer error " + number);
    case 2006:
    case 2007:
    case 2008:
    case 2009:
    case 2041:
    case 2054:
    case 2801:
    case 2802:
    case 2804:
    case 2805:
    case 2806:
    case 2807:
    case 2808:
    case 2809: return Failure(FailureKind::TotalsMismatch, "printer error " + number);
    case 2038:
    case 2062: return Failure(FailureKind::PrinterBusy, number);
    default: return Failure(FailureKind::PrinterError, number);
  }
}

// The start token is reduced modulo 10000 to fit the four digits of a frame, so 12345 starts at
// 2345.
Posnet::Posnet(link::LinkBox link, Limits limits, std::uint16_t start_token, bool shared)
    : limits_(limits),
      link_(std::move(link)),
      token_(static_cast<std::uint16_t>(start_token % 10000)),
      shared_(shared) {}

// The token is advanced before use, so the first one sent is start plus one, and 9999 wraps to 0.
std::uint16_t Posnet::next_token() {
  token_ = static_cast<std::uint16_t>((token_ + 1) % 10000);
  return token_;
}

Result<Reply> Posnet::exchange(std::string_view command, const Fields& fields, std::optional<std::uint16_t> token,
                               std::chrono::milliseconds limit) {
  const auto frame = posnet_proto::encode_frame(command, fields, token);
  if (!frame) return fail(FailureKind::ProtocolError, std::string(posnet_proto::name(frame.error())));
  const std::string_view match = without_bang(command);
  // When both the request and the reply carry a token, only equal tokens are accepted. Otherwise
  // any "ERR" frame, or a frame whose command matches once "!" is stripped, is accepted.
  const auto accept = [&](const link::Bytes& bytes) -> std::optional<Reply> {
    auto reply = posnet_proto::decode_frame(bytes);
    if (!reply) return std::nullopt;  // noise on the line, or a frame damaged on the way
    if (token && reply->token) {
      if (*reply->token != *token) return std::nullopt;  // the answer to some earlier request
    } else if (reply->command != "ERR" && without_bang(reply->command) != match) {
      return std::nullopt;
    }
    return std::move(*reply);
  };
  // Repeated with the same token, so the printer cannot take it twice.
  const auto busy = [](const Reply& r) { return is_busy(r) ? std::optional(frame_error(r)) : std::nullopt; };
  return repeat_while_busy<Reply>(*link_, *frame, link::Framing::stx_etx(), limit, limits_, accept, busy);
}

Result<Reply> Posnet::check(Reply reply) {
  // An "ERR" frame is always a ProtocolError, even when it carries an error number; any other
  // reply with an error goes through classify.
  const bool err = reply.command == "ERR";
  if (err) return fail(FailureKind::ProtocolError, frame_error(reply));
  if (reply.error) return std::unexpected(classify(*reply.error));
  return reply;
}

Result<Reply> Posnet::run(std::string_view command, const Fields& fields, std::chrono::milliseconds limit) {
  // Each call draws a new token, so two run calls share one only after 10000 further draws.
  const std::uint16_t token = next_token();
  auto reply = exchange(command, fields, token, limit);
  if (!reply) return reply;
  return check(std::move(*reply));
}

}  // namespace bridge::fiscal::posnet
