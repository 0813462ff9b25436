/*
 * Maps a scale action and the configured protocol to one request, its answer framing and its
 * parser, then sends the request and reads the answer over the link. Link errors pass through
 * unchanged, while an answer the parser cannot read gives an empty reading rather than an error.
 */
#include "bridge/scale/device.hpp"

#include <string_view>

namespace bridge::scale {

namespace {

using fiscal::link::Bytes;
using fiscal::link::Framing;
using protocol::Protocol;

constexpr std::uint8_t kEtx = 0x03;

Outcome exchange(fiscal::link::Link& link, std::string_view request, const Framing& framing,
                 std::chrono::milliseconds limit, std::optional<protocol::Reading> (*parse)(std::span<const std::uint8_t>)) {
  if (auto sent = link.send(bytes_of(request)); !sent) return std::unexpected(sent.error());
  // The answer must arrive within limit, framed the way this protocol frames its reply.
  const auto frame = link.receive_framed(limit, framing);
  if (!frame) return std::unexpected(frame.error());
  return parse(*frame);
}

}  // namespace

Outcome command(fiscal::link::Link& link, const ScaleConfig& config, std::string_view action,
                std::chrono::milliseconds limit) {
  if (config.protocol == Protocol::Toledo) {
    if (action == "zero") return exchange(link, "Z", Framing::stx_cr(), limit, protocol::parse_toledo);
    if (action == "tare") return exchange(link, "T\r", Framing::stx_cr(), limit, protocol::parse_toledo);
    if (action == "clear_tare") return exchange(link, "C", Framing::stx_cr(), limit, protocol::parse_toledo);
  }
  if (config.protocol == Protocol::Nci && action == "zero") {
    return exchange(link, "Z\r", Framing::terminator(kEtx), limit, protocol::parse_nci);
  }
  // Any other pair reaches this error, such as tare on NCI or any action on CAS or Continuous.
  return std::unexpected(fiscal::link::IoError{fiscal::link::ErrorKind::Unsupported, "not supported by this protocol"});
}

}  // namespace bridge::scale
