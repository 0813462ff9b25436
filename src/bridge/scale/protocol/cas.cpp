// The CAS ECR frame that answers DC1: STX, state ('S' stable, 'U' moving), sign
// (blank, '-', or 'F' for overload), six bytes of weight, two of unit, and the rest of
// the 13 bytes, which carry nothing read here.

#include <algorithm>

#include "bridge/scale/protocol/protocol.hpp"
#include "bridge/scale/protocol/text.hpp"

namespace bridge::scale::protocol {

namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::size_t kRead = 11;  // STX through the unit field

const Reading kOverload{std::nullopt, false, Status::Overload};

}  // namespace

std::optional<Reading> parse_cas(std::span<const std::uint8_t> bytes) {
  const auto stx = std::ranges::find(bytes, kStx);
  if (stx == bytes.end()) return std::nullopt;
  const auto f = bytes.subspan(static_cast<std::size_t>(stx - bytes.begin()));
  if (f.size() < kRead) return std::nullopt;

  if (f[2] == 'F') return kOverload;
  const std::string_view field = as_text(f.subspan(3, 6));
  if (!valid_utf8(field)) return std::nullopt;
  if (field.find('F') != std::string_view::npos) return kOverload;

  const std::string_view unit_field = as_text(f.subspan(9, 2));
  if (!valid_utf8(unit_field)) return std::nullopt;
  const auto unit = unit_from_text(unit_field);
  if (!unit) return std::nullopt;

  const auto read = number(field);
  if (!read) return std::nullopt;
  const bool separated = field.find_first_of(".,") != std::string_view::npos;
  const std::uint32_t places = separated ? read->decimals : (*unit == Unit::Lb ? 2 : 3);
  const auto weight = grams(*unit, read->value, places);
  if (!weight) return std::nullopt;

  if (f[2] == '-' && *weight != 0) return Reading{-*weight, false, Status::Under};
  if (f[1] == 'S') return Reading{*weight, false, Status::Stable};
  if (f[1] == 'U') return Reading{*weight, false, Status::Motion};
  return std::nullopt;
}

}  // namespace bridge::scale::protocol
