// The parsers take whatever a line delivers: noise, cut frames, bytes with bit 7 set,
// numbers far too long. A seeded loop of mutated frames must give a reading or nothing,
// never a crash or undefined arithmetic (this file also runs under the sanitizers).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bridge/scale/protocol/protocol.hpp"

namespace {

using namespace bridge::scale::protocol;

const std::vector<std::string> kSeeds = {
    "\x02" "01.234\r",         "\x02?A\r",
    "\x02S 01.234kg\r\n",      "\x02U-00.120kg\r\n",
    "\n  1.234KG\r\nS00\r\x03", "ST,GS,+0001.234kg",
    "-0.500 kg",               "99999999999999999999.99999999999999999999 oz",
    "1,,2 lb",                 "\x02" "0.0000000000000000000000001N\r",
};

std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4), byte(0, 255), len(0, 40);
  const int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0: s.insert(at, 1, static_cast<char>(byte(rng))); break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 2:
        if (at < s.size()) s[at] = static_cast<char>(byte(rng));
        break;
      case 3: s.insert(at, static_cast<std::size_t>(len(rng)), static_cast<char>('0' + rng() % 10)); break;
      default:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ 0x80);
        break;
    }
  }
  return s;
}

void check(const std::optional<Reading>& r) {
  if (!r) return;
  // A state without a weight is the only kind of overload, fault or protocol error.
  if (r->status == Status::Overload || r->status == Status::Fault || r->status == Status::ProtocolError) {
    EXPECT_FALSE(r->weight.has_value());
  }
  if (r->status == Status::Under && r->weight) {
    EXPECT_LT(*r->weight, 0);
  }
}

TEST(ParserFuzz, MutatedFramesGiveAReadingOrNothing) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 40000; ++round) {
    const std::string input = mutate(kSeeds[static_cast<std::size_t>(round) % kSeeds.size()], rng);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    check(parse_toledo(bytes));
    check(parse_cas(bytes));
    check(parse_nci(bytes));
    for (std::uint32_t decimals : {0u, 4u}) {
      if (const auto line = parse_line(input, decimals, Unit::Oz)) {
        check(line->reading);
        if (line->reading.status != Status::Stable) {
          EXPECT_TRUE(line->marked) << input;
        }
      }
    }
    if (const auto n = number(input)) {
      for (Unit u : {Unit::Kg, Unit::G, Unit::Lb, Unit::Oz}) (void)grams(u, n->value, n->decimals);
    }
  }
}

}  // namespace
