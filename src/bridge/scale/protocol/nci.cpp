// The NCI / Weigh-Tronix answer to "W": a weight part ("  1.234KG"), a status part
// ('S' and two or three status bytes), each ended by CR or LF, the whole by ETX; a
// lone '?' when the scale did not understand.

#include <string>

#include "bridge/scale/protocol/protocol.hpp"
#include "bridge/scale/protocol/text.hpp"

namespace bridge::scale::protocol {

namespace {

bool ends_part(std::uint8_t b) { return b == 0x0D || b == 0x0A || b == 0x03; }

Status status_of(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  if (b2 & 0x02) return Status::Overload;
  if (b2 & 0x01) return Status::Under;
  if (((b1 | b2) & 0x0C) || (b3 & 0x08)) return Status::Fault;
  return (b1 & 0x01) ? Status::Motion : Status::Stable;
}

}  // namespace

std::optional<Reading> parse_nci(std::span<const std::uint8_t> bytes) {
  std::optional<Reading> status;  // of the last status part
  std::optional<std::int64_t> weight;

  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = at;
    while (end < bytes.size() && !ends_part(bytes[end])) ++end;
    const std::string part = seven_bit(bytes.subspan(at, end - at));
    at = end + 1;
    if (part.empty()) continue;

    if (part == "?") return Reading{std::nullopt, false, Status::ProtocolError};
    if (part.size() >= 3 && part[0] == 'S') {
      const auto b1 = static_cast<std::uint8_t>(part[1]);
      const auto b2 = static_cast<std::uint8_t>(part[2]);
      const auto b3 = part.size() > 3 ? static_cast<std::uint8_t>(part[3]) : std::uint8_t{0};
      status = Reading{std::nullopt, (b3 & 0x04) != 0, status_of(b1, b2, b3)};
      continue;
    }

    std::size_t letter = 0;
    while (letter < part.size() && !is_letter(part[letter])) ++letter;
    if (letter == 0) continue;  // begins with a letter: no weight here
    const std::string_view text(part);
    const Unit unit = unit_from_text(text.substr(letter)).value_or(Unit::Kg);
    const auto read = number(text.substr(0, letter));
    if (!read) continue;
    if (const auto g = grams(unit, read->value, read->decimals)) weight = *g;
  }

  if (!status) return std::nullopt;
  if ((status->status == Status::Stable || status->status == Status::Motion) && weight) status->weight = weight;
  return status;
}

}  // namespace bridge::scale::protocol
