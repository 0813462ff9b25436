// A line of a scale that sends text: "ST,GS,+0001.234kg", "US,NT, 0.500 kg", "1234",
// "OL", "M 1.000 kg", ...

#include "bridge/scale/protocol/protocol.hpp"
#include "bridge/scale/protocol/text.hpp"

namespace bridge::scale::protocol {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Tested on the upper-cased line, so "ol" and "over" match too.
bool overload(std::string_view u) {
  return u.starts_with("OL") || contains(u, "OVER") || u.starts_with("+OL") || contains(u, "----") ||
         contains(u, "^^^^");
}

// Any line that begins with 'M' counts as motion, as "M 1.000 KG" does.
bool motion(std::string_view u) {
  return u.starts_with("US") || contains(u, "?") || u.starts_with('M') || contains(u, "MOTION");
}

}  // namespace

std::optional<LineReading> parse_line(std::string_view text, std::uint32_t decimals, Unit unit) {
  const std::string u = ascii_upper(utf8::trim(text));
  if (u.empty()) return std::nullopt;

  // Overload is checked first and ends the line with no weight, whatever else it carries.
  if (overload(u)) return LineReading{{std::nullopt, false, Status::Overload}, true};

  Status status = Status::Stable;
  // Only "ST" or motion mark a plain weight; a bare "1234" stays unmarked and is left to the
  // stability count.
  bool marked = u.starts_with("ST");
  if (motion(u)) {
    status = Status::Motion;
    marked = true;
  }

  std::size_t begin = 0;
  while (begin < u.size() && !is_digit(u[begin])) ++begin;
  // A line with no digit at all, such as "ST,GS", gives nothing.
  if (begin == u.size()) return std::nullopt;
  std::size_t end = begin;
  while (end < u.size() && (is_digit(u[end]) || u[end] == '.' || u[end] == ',')) ++end;
  const std::string_view digits = std::string_view(u).substr(begin, end - begin);
  const auto read = number(digits);
  if (!read) return std::nullopt;
  const bool separated = digits.find_first_of(".,") != std::string_view::npos;
  // A number without separator takes the configured places: "1234" with decimals 3 is read as
  // 1.234, and in kg gives 1234 g.
  const std::uint32_t places = separated ? read->decimals : decimals;

  // Only a '-' just before the number counts, blanks between them aside; a '+' as in
  // "ST,GS,+0001.234KG" leaves the weight positive.
  const bool negative = utf8::trim(std::string_view(u).substr(0, begin)).ends_with('-');

  const std::string_view after = utf8::trim(std::string_view(u).substr(end));
  std::size_t letters = 0;
  while (letters < after.size() && is_letter(after[letters])) ++letters;
  Unit in = unit;
  // Only the letters right after the number are taken as the unit, and letters that name no unit
  // reject the line instead of falling back to the configured unit.
  if (letters > 0) {
    const auto named = unit_from_text(after.substr(0, letters));
    if (!named) return std::nullopt;
    in = *named;
  }

  const auto weight = grams(in, read->value, places);
  if (!weight) return std::nullopt;
  // A minus on a zero weight, as in "-0.000", gives a plain reading of 0 rather than Under.
  if (negative && *weight != 0) return LineReading{{-*weight, false, Status::Under}, true};
  // For "ST,GS,+0001.234KG" neither NT nor NET appears, so the result is 1234 g, not net, Stable
  // and marked.
  const bool net = contains(u, "NT") || contains(u, "NET");
  return LineReading{{*weight, net, status}, marked};
}

}  // namespace bridge::scale::protocol
