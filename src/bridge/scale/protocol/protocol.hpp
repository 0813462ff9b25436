#pragma once
// What a counter scale sends, read into a weight in grams: one parser per scale
// dialog, the decimal reader they share and the unit conversion. Pure functions of
// their input: no I/O, no state, and they never fail, they give a reading or nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bridge::scale::protocol {

enum class Protocol : std::uint8_t { Cas, Toledo, Nci, Continuous };
enum class Unit : std::uint8_t { Kg, G, Lb, Oz };

// Names in the order of the enumerations, as the settings and the info reply write them.
inline constexpr std::string_view protocol_names[] = {"cas", "toledo", "nci", "continuous"};
inline constexpr std::string_view unit_names[] = {"kg", "g", "lb", "oz"};

enum class Status : std::uint8_t {
  Stable = 0,
  Motion = 1,
  Overload = 2,
  Under = 3,          // below zero
  Fault = 4,
  ProtocolError = 5,  // the scale did not understand, or sent a status it should not
};

struct Reading {
  std::optional<std::int64_t> weight;  // whole grams; none for a reading that only reports a state
  bool net = false;                    // a tare is active
  Status status = Status::Stable;
  bool operator==(const Reading&) const = default;
};

// A continuous scale's line. `marked` when the line carried its own marker (overload,
// motion, "ST" or a negative weight); bare weights are counted for stability instead.
struct LineReading {
  Reading reading;
  bool marked = false;
  bool operator==(const LineReading&) const = default;
};

struct Number {
  std::int64_t value = 0;
  std::uint32_t decimals = 0;  // digits after the separator
  bool operator==(const Number&) const = default;
};

// Digits with at most one '.' or ',' separator; blanks are skipped anywhere. Nothing
// for any other character (a sign included), no digit, or a value beyond 64 bits.
std::optional<Number> number(std::string_view text);

// value / 10^decimals in `unit`, as whole grams rounded half away from zero. Nothing
// when the arithmetic would leave 64 bits: such a reading is never a real weight.
std::optional<std::int64_t> grams(Unit unit, std::int64_t value, std::uint32_t decimals);

// "kg", "g", "lb" or "oz" in any case, white space around it ignored.
std::optional<Unit> unit_from_text(std::string_view text);

// One line of a continuous scale; `decimals` places for a number without separator,
// `unit` for a line that names none.
std::optional<LineReading> parse_line(std::string_view text, std::uint32_t decimals, Unit unit);
// A Mettler Toledo 8217 weight or status frame (STX .. CR).
std::optional<Reading> parse_toledo(std::span<const std::uint8_t> bytes);
// The CAS ECR frame that answers DC1 (from STX, 13 bytes).
std::optional<Reading> parse_cas(std::span<const std::uint8_t> bytes);
// The NCI / Weigh-Tronix answer: weight and status parts up to ETX.
std::optional<Reading> parse_nci(std::span<const std::uint8_t> bytes);

// What a scale reports and offers, fixed by its connection and protocol.
struct Capabilities {
  bool stable_flag = false;  // the scale reports stability itself
  bool zero = false;
  bool tare = false;
  bool clear_tare = false;
  bool operator==(const Capabilities&) const = default;
};

// The simulated scale offers everything, whatever protocol the settings name.
Capabilities capabilities(Protocol protocol, bool simulator);

}  // namespace bridge::scale::protocol
