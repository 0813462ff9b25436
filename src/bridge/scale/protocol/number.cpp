#include <string>

#include "bridge/common/utf8.hpp"
#include "bridge/scale/protocol/protocol.hpp"
#include "bridge/scale/protocol/text.hpp"

namespace bridge::scale::protocol {

namespace {

using i64 = std::int64_t;

// Numerator factor and extra denominator factor of a unit: a pound is 453.59237 g,
// an ounce 28.349523 g.
struct Ratio {
  i64 numerator;
  i64 denominator;
};

Ratio ratio(Unit unit) {
  switch (unit) {
    case Unit::Kg: return {1000, 1};
    case Unit::G: return {1, 1};
    case Unit::Lb: return {45359237, 100000};
    case Unit::Oz: return {28349523, 1000000};
  }
  return {1, 1};
}

}  // namespace

std::optional<Number> number(std::string_view text) {
  Number out;
  bool digits = false;
  bool separator = false;
  for (const char c : text) {
    if (c == ' ') continue;
    if (c == '.' || c == ',') {
      if (separator) return std::nullopt;
      separator = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(out.value, i64{10}, &out.value) ||
        __builtin_add_overflow(out.value, i64{c - '0'}, &out.value)) {
      return std::nullopt;
    }
    digits = true;
    if (separator) ++out.decimals;
  }
  if (!digits) return std::nullopt;
  return out;
}

std::optional<std::int64_t> grams(Unit unit, std::int64_t value, std::uint32_t decimals) {
  // A value and decimals that a scale could send never come near 64 bits; anything
  // that does is noise on the line and gives no reading rather than a wrapped weight.
  const Ratio r = ratio(unit);
  i64 denominator = r.denominator;
  for (std::uint32_t i = 0; i < decimals; ++i) {
    if (__builtin_mul_overflow(denominator, i64{10}, &denominator)) return std::nullopt;
  }
  i64 numerator = 0;
  if (__builtin_mul_overflow(value, r.numerator, &numerator)) return std::nullopt;
  const i64 half = denominator / 2;
  i64 rounded = 0;
  if (numerator >= 0) {
    if (__builtin_add_overflow(numerator, half, &rounded)) return std::nullopt;
    return rounded / denominator;
  }
  if (__builtin_sub_overflow(half, numerator, &rounded)) return std::nullopt;
  return -(rounded / denominator);
}

std::optional<Unit> unit_from_text(std::string_view text) {
  const std::string sign = ascii_upper(utf8::trim(text));
  if (sign == "KG") return Unit::Kg;
  if (sign == "G") return Unit::G;
  if (sign == "LB") return Unit::Lb;
  if (sign == "OZ") return Unit::Oz;
  return std::nullopt;
}

}  // namespace bridge::scale::protocol
