// Frames out and replies in: tokens, matching, busy repeats and printer errors.
#include <algorithm>
#include <thread>

#include "bridge/fiscal/posnet/posnet.hpp"

namespace bridge::fiscal::posnet {

namespace {

using Clock = std::chrono::steady_clock;
using posnet_proto::Reply;

std::string_view without_bang(std::string_view command) {
  while (command.starts_with('!')) command.remove_prefix(1);
  return command;
}

bool busy(const Reply& r) { return r.command == "ERR" && (r.error == 14u || r.error == 11u); }

std::string frame_error(const Reply& r) {
  return r.error ? "frame error " + std::to_string(*r.error) : std::string("frame error");
}

}  // namespace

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

Posnet::Posnet(link::LinkBox link, Limits limits, std::uint16_t start_token, bool shared)
    : limits_(limits),
      link_(std::move(link)),
      token_(static_cast<std::uint16_t>(start_token % 10000)),
      shared_(shared) {}

std::uint16_t Posnet::next_token() {
  token_ = static_cast<std::uint16_t>((token_ + 1) % 10000);
  return token_;
}

Result<Reply> Posnet::exchange(std::string_view command, const Fields& fields, std::optional<std::uint16_t> token,
                               std::chrono::milliseconds limit) {
  const auto frame = posnet_proto::encode_frame(command, fields, token);
  if (!frame) return std::unexpected(Failure(FailureKind::ProtocolError, std::string(posnet_proto::name(frame.error()))));
  const std::string_view match = without_bang(command);
  const auto start = Clock::now();
  const auto busy_deadline = start + std::max(limit, limits_.busy_window);
  // Each receive may wait the whole limit again, so foreign frames could otherwise
  // hold the exchange, and with it the fiscal journal, for ever.
  const auto overall_deadline = busy_deadline + limit;

  for (;;) {
    if (auto sent = link_->send(*frame); !sent) return std::unexpected(Failure::io(sent.error()));
    std::optional<Reply> accepted;
    while (!accepted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overall_deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) {
        return std::unexpected(Failure(FailureKind::PrinterOffline, "no reply"));
      }
      auto bytes = link_->receive_framed(std::min(left, limit), link::Framing::stx_etx());
      if (!bytes) return std::unexpected(Failure::io(bytes.error()));
      auto reply = posnet_proto::decode_frame(*bytes);
      if (!reply) continue;  // noise on the line, or a frame damaged on the way
      if (token && reply->token) {
        if (*reply->token != *token) continue;  // the answer to some earlier request
      } else if (reply->command != "ERR" && without_bang(reply->command) != match) {
        continue;
      }
      accepted = std::move(*reply);
    }
    if (!busy(*accepted)) return std::move(*accepted);
    if (Clock::now() >= busy_deadline) {
      return std::unexpected(Failure(FailureKind::PrinterBusy, frame_error(*accepted)));
    }
    // The same bytes again, token included, so the printer cannot take it twice.
    std::this_thread::sleep_for(limits_.busy_pause);
  }
}

Result<Reply> Posnet::check(Reply reply) {
  const bool err = reply.command == "ERR";
  if (err) return std::unexpected(Failure(FailureKind::ProtocolError, frame_error(reply)));
  if (reply.error) return std::unexpected(classify(*reply.error));
  return reply;
}

Result<Reply> Posnet::run(std::string_view command, const Fields& fields, std::chrono::milliseconds limit) {
  const std::uint16_t token = next_token();
  auto reply = exchange(command, fields, token, limit);
  if (!reply) return reply;
  return check(std::move(*reply));
}

}  // namespace bridge::fiscal::posnet
