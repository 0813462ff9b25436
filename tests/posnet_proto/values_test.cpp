// Amounts, texts and rates as a Posnet printer takes and reports them.

#include "bridge/fiscal/posnet_proto/values.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace bridge::fiscal::posnet_proto;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Gives plain decimal digits for any non-negative int64; negatives, including the most negative
// value, are refused as IllegalByte.
TEST(PosnetAmount, DigitsOrRefusal) {
  EXPECT_EQ(str(*amount(1234)), "1234");
  EXPECT_EQ(str(*amount(0)), "0");
  EXPECT_EQ(str(*amount(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(amount(-1).error(), FrameError::IllegalByte);
  EXPECT_EQ(amount(std::numeric_limits<std::int64_t>::min()).error(), FrameError::IllegalByte);
}

TEST(PosnetText, FoldedCutAndEncoded) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // Runs of blanks, tabs and newlines fold to one blank, the ends are trimmed, and nothing left
  // becomes "-". The cut comes after folding and is not trimmed again, so "ab cd" at 3 gives "ab
  // ".
  const Case cases[] = {
      {"  ", 40, "-"},
      {"", 40, "-"},
      {" Kawa \t  czarna\n", 40, "Kawa czarna"},
      {std::string(50, 'x'), 40, std::string(40, 'x')},
      // Counted in characters, not bytes.
      {repeat("ż", 30), 25, std::string(25, '\xBF')},
      {"Zażółć gęślą jaźń", 40, "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1"},
      {"ab cd", 3, "ab "},
      {"€ ü", 40, "? ?"},
      {"RABAT", 25, "RABAT"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(text(c.in, c.max)), c.out) << c.in;
}

TEST(PosnetRate, DisplayForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Numbers with a dot or comma get two decimals after a comma; 100 shows as "=", and above 100 or
  // blank shows as "?". Anything else passes through trimmed, as "23.555" and "-5" do.
  const Case cases[] = {
      {"23", "23,00"},     {"23.5", "23,50"}, {" 8,00 ", "8,00"}, {"5,5", "5,50"}, {"0", "0,00"},
      {"100,00", "="},     {"100", "="},      {"101,00", "?"},    {"", "?"},       {"  ", "?"},
      {"zw", "zw"},        {" 23.555 ", "23.555"}, {"-5", "-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(rate(c.in), c.out) << c.in;
}

}  // namespace
