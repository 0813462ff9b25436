// Mettler Toledo 8217: STX, a weight ("01.234", "02.50" in pounds, "1.234N" net) or
// '?' and a status byte, then CR.

#include <algorithm>

#include "bridge/scale/protocol/protocol.hpp"
#include "bridge/scale/protocol/text.hpp"

namespace bridge::scale::protocol {

namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kCr = 0x0D;

Status status_of(std::uint8_t s) {
  if (!(s & 0x40)) return Status::ProtocolError;  // bit 6 is always set in a status the scale means
  if (s & 0x02) return Status::Overload;
  if (s & 0x04) return Status::Under;
  if (s & 0x08) return Status::Fault;
  return (s & 0x01) ? Status::Motion : Status::Stable;
}

}  // namespace

std::optional<Reading> parse_toledo(std::span<const std::uint8_t> bytes) {
  const auto stx = std::ranges::find(bytes, kStx);
  if (stx == bytes.end()) return std::nullopt;
  const auto from = bytes.subspan(static_cast<std::size_t>(stx - bytes.begin()) + 1);
  const auto cr = std::ranges::find(from, kCr);
  const std::string payload = seven_bit(from.first(static_cast<std::size_t>(cr - from.begin())));

  if (payload.starts_with('?')) {
    if (payload.size() == 1) return std::nullopt;
    const auto s = static_cast<std::uint8_t>(payload[1]);
    return Reading{std::nullopt, (s & 0x20) != 0, status_of(s)};
  }

  std::string_view text = utf8::trim(payload);
  const bool net = text.ends_with('N');
  while (text.ends_with('N')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  const auto read = number(text);
  if (!read) return std::nullopt;
  // The 8217 writes pounds with two places and kilograms with three (or one, or none).
  const Unit unit = read->decimals == 2 ? Unit::Lb : Unit::Kg;
  const auto weight = grams(unit, read->value, read->decimals);
  if (!weight) return std::nullopt;
  return Reading{*weight, net, Status::Stable};
}

}  // namespace bridge::scale::protocol
