// What each kind of scale sends, read into grams: the decimal reader, the unit
// conversion with its rounding, and one table per scale dialog.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bridge/scale/protocol/protocol.hpp"

namespace {

using namespace bridge::scale::protocol;

constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char CR = 0x0D;
constexpr char LF = 0x0A;

// The parsers take bytes, so each text case is copied as it is. Since the copy runs from begin to
// end, an embedded 0 byte, as in the Toledo "?" case, is kept.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A Reading is built as {weight, net, status}. state leaves the weight empty, which is the shape
// of a status-only answer.
Reading weight(std::int64_t g, Status status = Status::Stable, bool net = false) { return {g, net, status}; }
Reading state(Status status, bool net = false) { return {std::nullopt, net, status}; }

TEST(Number, ReadsDigitsWithOneSeparatorAndSkipsBlanks) {
  struct Case {
    std::string text;
    std::optional<Number> want;
  };
  // A Number is {value, decimals}: "12.340" keeps its trailing zero as 12340 with 3 places, "12."
  // has none, and blanks inside the digits are dropped. The largest int64 is accepted, but one
  // more is rejected rather than wrapped. Signs, a unit, a second separator of either kind, and
  // text with no digit give nothing.
  const std::vector<Case> cases = {
      {"12.340", Number{12340, 3}},
      {"0,5", Number{5, 1}},
      {"12.", Number{12, 0}},
      {" 1 234", Number{1234, 0}},
      {".5", Number{5, 1}},
      {"9223372036854775807", Number{std::numeric_limits<std::int64_t>::max(), 0}},
      {"9223372036854775808", std::nullopt},
      {"1.2,3", std::nullopt},
      {"1..2", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1kg", std::nullopt},
      {"", std::nullopt},
      {" . ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.text), c.want) << '"' << c.text << '"';
}

TEST(Grams, ConvertsEachUnitRoundingHalfAwayFromZero) {
  struct Case {
    Unit unit;
    std::int64_t value;
    std::uint32_t decimals;
    std::optional<std::int64_t> want;
  };
  // grams(unit, value, decimals) reads value / 10^decimals in the unit. For example, 123 with 2
  // places in pounds is 1.23 lb × 453.59237 = 557.9306 g, which rounds to 558. 0.5 g gives 1 and
  // -0.5 g gives -1. A value that cannot be held in 64 bits gives nothing: 10^19 for kilograms,
  // and already 10^14 and 10^13 for pounds and ounces.
  const std::vector<Case> cases = {
      {Unit::Kg, 1234, 3, 1234},
      {Unit::Lb, 123, 2, 558},   // 557.9306 g
      {Unit::Oz, 100, 1, 283},   // 283.49523 g
      {Unit::G, 5, 1, 1},        // 0.5 g rounds up
      {Unit::G, 14, 1, 1},
      {Unit::Kg, 5, 4, 1},       // 0.5 g
      {Unit::G, -5, 1, -1},      // half away from zero below it too
      {Unit::G, -14, 1, -1},
      {Unit::Lb, 1, 0, 454},     // 453.59237 g
      {Unit::Oz, 1, 0, 28},
      {Unit::Kg, 0, 18, 0},
      {Unit::Kg, 1, 18, 0},
      // Beyond 64 bits: no weight rather than a wrapped one.
      {Unit::Kg, 1, 19, std::nullopt},
      {Unit::Lb, 1, 14, std::nullopt},
      {Unit::Oz, 1, 13, std::nullopt},
      {Unit::Kg, std::numeric_limits<std::int64_t>::max(), 0, std::nullopt},
      {Unit::Lb, 300'000'000'000, 0, std::nullopt},
      {Unit::G, std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::int64_t>::max()},
      {Unit::G, std::numeric_limits<std::int64_t>::max(), 1, std::nullopt},  // rounding would carry over
      {Unit::G, std::numeric_limits<std::int64_t>::min(), 1, std::nullopt},
      {Unit::Kg, 1, 4'000'000'000u, std::nullopt},
  };
  for (const auto& c : cases) {
    // The unit is printed as its underlying integer.
    EXPECT_EQ(grams(c.unit, c.value, c.decimals), c.want)
        << static_cast<int>(c.unit) << " " << c.value << " / 10^" << c.decimals;
  }
}

TEST(UnitFromText, KnowsFourSignsInAnyCase) {
  // Blanks around the text are trimmed and case is ignored. Only the four exact signs are known,
  // so "gr", "kgs" and "k g" are rejected.
  EXPECT_EQ(unit_from_text("kg"), Unit::Kg);
  EXPECT_EQ(unit_from_text(" Kg\t"), Unit::Kg);
  EXPECT_EQ(unit_from_text("g "), Unit::G);
  EXPECT_EQ(unit_from_text("lB"), Unit::Lb);
  EXPECT_EQ(unit_from_text("OZ"), Unit::Oz);
  for (const char* unknown : {"", " ", "kgs", "k g", "t", "gr"}) EXPECT_EQ(unit_from_text(unknown), std::nullopt) << unknown;
}

TEST(ParseLine, ReadsTheLinesOfTextScales) {
  struct Case {
    std::string line;
    std::optional<LineReading> want;
  };
  // A LineReading is {reading, marked}. marked is true where the line carries a status of its own:
  // ST or US, overload text, a minus sign, M, "?" or "motion". NET alone or a plain number leaves
  // it false. "-0.000 kg" counts as a plain 0 g stable reading. Any weight below zero is Under and
  // never net. Em and ideographic spaces are trimmed like ASCII blanks.
  const std::vector<Case> cases = {
      {"ST,GS,+0001.234kg", LineReading{weight(1234), true}},
      {"US,GS,+0001.234kg", LineReading{weight(1234, Status::Motion), true}},
      {"ST,NT,+0000.500kg", LineReading{weight(500, Status::Stable, true), true}},
      {"  NET 0.500 kg\r", LineReading{weight(500, Status::Stable, true), false}},
      {"1234", LineReading{weight(1234), false}},  // three places by the settings: 1.234 kg
      {"12,345 kg", LineReading{weight(12345), false}},
      {"1.23 lb", LineReading{weight(558), false}},
      {"10.0 oz", LineReading{weight(283), false}},
      {"0.5 g", LineReading{weight(1), false}},
      {"OL", LineReading{state(Status::Overload), true}},
      {"+OL", LineReading{state(Status::Overload), true}},
      {"OVERLOAD", LineReading{state(Status::Overload), true}},
      {"----", LineReading{state(Status::Overload), true}},
      {"ST ^^^^ kg", LineReading{state(Status::Overload), true}},
      {"-0.500 kg", LineReading{weight(-500, Status::Under), true}},
      {"ST,NT,-0.500 kg", LineReading{weight(-500, Status::Under), true}},  // below zero is never net
      {"-0.000 kg", LineReading{weight(0), false}},
      {"M 1.000 kg", LineReading{weight(1000, Status::Motion), true}},
      {"1.000 kg ?", LineReading{weight(1000, Status::Motion), true}},
      {"motion 2.5", LineReading{weight(2500, Status::Motion), true}},
      {"\xE2\x80\x83" "2.000 KG\xE3\x80\x80", LineReading{weight(2000), false}},  // Unicode blanks around it
      {"1.2.3 kg", std::nullopt},
      {"1.234 kgs", std::nullopt},
      {"1.234 t", std::nullopt},
      {"ST,GS,kg", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"0.0000000000000000001 kg", std::nullopt},  // 19 places: beyond 64 bits
      {"99999999999999999999 g", std::nullopt},
  };
  // With 3 places and kilograms as the default, a bare "1234" is read as 1.234 kg.
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line, 3, Unit::Kg), c.want) << '"' << c.line << '"';
}

TEST(ParseLine, ANumberWithoutSeparatorTakesTheSettingsPlacesAndUnit) {
  EXPECT_EQ(parse_line("1234", 0, Unit::G), (LineReading{weight(1234), false}));
  // 0.1234 lb × 453.59237 = 55.97 g, which rounds to 56.
  EXPECT_EQ(parse_line("1234", 4, Unit::Lb), (LineReading{weight(56), false}));  // 0.1234 lb
  // A unit written on the line replaces the default unit while the default places still apply:
  // 12.34 g gives 12.
  EXPECT_EQ(parse_line("1234 g", 2, Unit::Kg), (LineReading{weight(12), false}));
  // With a separator present the default places are ignored: 1.5 oz × 28.349523 = 42.52 g, which
  // rounds to 43.
  EXPECT_EQ(parse_line("1.5", 0, Unit::Oz), (LineReading{weight(43), false}));  // the separator wins
}

TEST(ParseToledo, ReadsWeightAndStatusFrames) {
  struct Case {
    std::string frame;
    std::optional<Reading> want;
  };
  // A frame runs from the first STX to CR, or to the end if there is no CR; bytes before the STX
  // are skipped and bit 7 of each byte is ignored. The number of places picks the unit: three
  // means kilograms, two means pounds (2.50 lb = 1133.98 g, which gives 1134), and none means
  // whole kilograms. A trailing capital N marks net. "?" followed by one byte gives only a status
  // taken from that byte, and "?" with no byte gives nothing.
  const std::vector<Case> cases = {
      {std::string{STX} + "01.234" + CR, weight(1234)},
      {std::string{STX} + "02.50" + CR, weight(1134)},  // two places: pounds
      {std::string{STX} + "1.234N" + CR, weight(1234, Status::Stable, true)},
      {std::string{STX} + " 1.234NN " + CR, weight(1234, Status::Stable, true)},
      {std::string{STX} + "12" + CR, weight(12000)},
      {"junk" + std::string{STX} + "0.5" + CR + "more", weight(500)},
      {std::string{STX} + "01.234", weight(1234)},  // no CR: to the end
      {std::string{STX} + "\xB0\xB1.\xB2\xB3\xB4" + CR, weight(1234)},  // parity bit set
      {std::string{STX} + "?A" + CR, state(Status::Motion)},
      {std::string{STX} + "?@" + CR, state(Status::Stable)},
      {std::string{STX} + "?" + '\0' + CR, state(Status::ProtocolError)},
      {std::string{STX} + "?b" + CR, state(Status::Overload, true)},
      {std::string{STX} + "?D" + CR, state(Status::Under)},
      {std::string{STX} + "?H" + CR, state(Status::Fault)},
      {std::string{STX} + "?\xC1" + CR, state(Status::Motion)},
      {std::string{STX} + "?" + CR, std::nullopt},
      {std::string{STX} + "N" + CR, std::nullopt},
      {std::string{STX} + "1.234n" + CR, std::nullopt},  // only a capital N marks net
      {std::string{STX} + "-1.234" + CR, std::nullopt},
      {std::string{STX} + CR, std::nullopt},
      {"01.234\r", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_toledo(bytes(c.frame)), c.want) << c.frame;
}

TEST(ParseCas, ReadsTheFixedFrame) {
  struct Case {
    std::string frame;
    std::optional<Reading> want;
  };
  // After the STX come a status letter (S or U), a sign or space, six bytes of weight and two
  // bytes of unit, so 11 bytes are needed and 10 give nothing. U with a minus sign is Under, and U
  // with a space is Motion. Without a separator the unit sets the places: 3 for grams, so 1234 g
  // gives 1, and 2 for pounds, so 123.45 lb = 55995.98 g, which gives 55996. OFL or F in the
  // weight field means overload.
  const std::vector<Case> cases = {
      {std::string{STX} + "S 01.234kg" + CR + LF, weight(1234)},
      {std::string{STX} + "U-00.120kg" + CR + LF, weight(-120, Status::Under)},
      {std::string{STX} + "U 00.120kg" + CR + LF, weight(120, Status::Motion)},
      {std::string{STX} + "S-00.000kg" + CR + LF, weight(0)},
      {std::string{STX} + "SF12345678" + CR + LF, state(Status::Overload)},
      {std::string{STX} + "S OFL  kg" + CR + LF + "x", state(Status::Overload)},
      {std::string{STX} + "S   1234 g" + CR + LF, weight(1)},  // no separator: 3 places for g
      {std::string{STX} + "S 001.23lb" + CR + LF, weight(558)},
      {std::string{STX} + "S  12345LB" + CR + LF, weight(55996)},  // 2 places for lb: 123.45 lb
      {std::string{STX} + "S 01.234KG", weight(1234)},  // 11 bytes are enough
      {"noise" + std::string{STX} + "S 01.234kg" + CR + LF, weight(1234)},
      {std::string{STX} + "S 01.234k", std::nullopt},  // 10 bytes
      {std::string{STX} + "X 01.234kg" + CR + LF, std::nullopt},
      {std::string{STX} + "S 01.234tn" + CR + LF, std::nullopt},
      {std::string{STX} + "S 01.2\xC3kg" + CR + LF, std::nullopt},  // invalid UTF-8
      {std::string{STX} + "S 01.234k\xC3" + CR + LF, std::nullopt},
      {std::string{STX} + "S 0-.234kg" + CR + LF, std::nullopt},
      {"S 01.234kg\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cas(bytes(c.frame)), c.want) << c.frame;
}

TEST(ParseNci, ReadsWeightAndStatusParts) {
  struct Case {
    std::string answer;
    std::optional<Reading> want;
  };
  // The answer is a weight part and a status part such as S00, each ending in CR, with ETX last.
  // Only statuses that keep the weight return it, as Stable, Motion or net. A number without a
  // unit is whole kilograms, and an unknown unit also means kilograms. Once a weight has been
  // read, a later unreadable weight part is ignored, but a "?" part turns the whole answer into
  // ProtocolError. A status part alone gives a Stable state with no weight, and an answer with no
  // valid status part gives nothing.
  const std::vector<Case> cases = {
      {std::string{LF} + "  1.234KG" + CR + LF + "S00" + CR + ETX, weight(1234)},
      {std::string{LF} + "  1.234KG" + CR + LF + "S02" + CR + ETX, state(Status::Overload)},
      {std::string{LF} + "  1.234KG" + CR + LF + "S01" + CR + ETX, state(Status::Under)},
      {std::string{LF} + "  1.234KG" + CR + LF + "S10" + CR + ETX, weight(1234, Status::Motion)},
      {std::string{LF} + "  1.234KG" + CR + LF + "S004" + CR + ETX, weight(1234, Status::Stable, true)},
      {std::string{LF} + "  1.234KG" + CR + LF + "S04" + CR + ETX, state(Status::Fault)},
      {std::string{LF} + "  1.234KG" + CR + LF + "S008" + CR + ETX, state(Status::Fault)},
      {std::string{LF} + "  2.50LB" + CR + LF + "S00" + CR + ETX, weight(1134)},
      {std::string{LF} + "  1234" + CR + LF + "S00" + CR + ETX, weight(1234000)},  // no unit: kg, no places
      {std::string{LF} + "  1.234XY" + CR + LF + "S00" + CR + ETX, weight(1234)},  // unknown unit: kg
      {std::string{LF} + "  1.234KG" + CR + "1.2.3KG" + CR + "S00" + CR + ETX, weight(1234)},  // keeps the earlier
      {std::string{LF} + "\xA0\xA0\xB1.\xB2\xB3\xB4KG" + CR + "\xD3\xB0\xB0" + CR + ETX, weight(1234)},
      {std::string{LF} + "  1.234KG" + CR + "?" + CR + "S00" + CR + ETX, state(Status::ProtocolError)},
      {"?" + std::string{CR} + ETX, state(Status::ProtocolError)},
      {std::string{LF} + "  1.234KG" + CR + ETX, std::nullopt},
      {"S00" + std::string{CR} + ETX, state(Status::Stable)},
      {"KG1.234" + std::string{CR} + "S00" + CR + ETX, state(Status::Stable)},
      {"S0" + std::string{CR} + ETX, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nci(bytes(c.answer)), c.want) << c.answer;
}

}  // namespace
