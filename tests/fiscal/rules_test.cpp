/*
 * Tests the pure rules applied to a receipt before and while it prints. normal_rate writes a VAT
 * rate in one canonical text, and check_rates compares each line's letter against the printer's
 * seven rates and the point of sale's own rates. merged_payments folds payments into one entry per
 * form and adds change to cash. buyer_nip accepts only a bare ten-digit number. Every test is a
 * table of cases checked in a loop, so a new case is one more array entry.
 */
#include "bridge/fiscal/rules.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace bridge::fiscal;

namespace {

// The printer's rates as its status reports them, indexed by letter: A is the first entry, G the
// seventh (B gives "8,00", E gives "="). The cases below show that "?" and the empty text never
// match any rate of ours.
const std::array<std::string, 7> printer_rates = {"23,00", "8,00", "5,00", "0,00", "=", "?", ""};

// Each line differs only in its letter, so check_rates is exercised on the letters alone, in the
// order given.
Receipt with_letters(std::initializer_list<const char*> letters) {
  Receipt r;
  for (const char* l : letters) r.lines.push_back(Line{.name = "x", .quantity = "1", .letter = l});
  return r;
}

}  // namespace

// Percent signs and surrounding white space drop. A number with at most two decimals comes back
// with a comma and exactly two decimals ("8.5" gives "8,50"). "=" survives trimming. Anything
// else, such as three decimals, a sign or text, comes back untouched.
TEST(NormalRate, WritesEquivalentRatesTheSameWay) {
  const std::pair<const char*, const char*> cases[] = {
      {"23", "23,00"},
      {"23%", "23,00"},
      {"23 %", "23,00"},
      {" 23%%% ", "23,00"},
      {"23.0", "23,00"},
      {"23,00", "23,00"},
      {"8.5", "8,50"},
      {"0", "0,00"},
      {"=", "="},
      {" = %", "="},
      {"8.555", "8.555"},  // does not read: stays as it is, point and all
      {"zw", "zw"},
      {"-5", "-5"},
      {"\xC2\xA0"
       "23\xE2\x80\x83%",
       "23,00"},  // no-break space and em space count as white space
      {"?", "?"},
      {"", ""},
  };
  // Streaming the input names the failing case.
  for (const auto& [in, out] : cases) EXPECT_EQ(normal_rate(in), out) << in;
}

TEST(CheckRates, PassesOrNamesTheFirstBadLine) {
  struct Case {
    const char* letter;
    const char* ours;    // the point of sale's rate for the letter; nullptr: not set up
    const char* detail;  // nullptr: passes
  };
  const Case cases[] = {
      {"A", "23", nullptr},
      {"A", "23%", nullptr},
      {"A", "23 %", nullptr},
      {"A", "23.0", nullptr},
      {"A", "23,00", nullptr},
      {"B", "8", nullptr},
      {"B", "8.5", "letter B: printer 8,00, Corvelin 8.5"},
      {"E", "=", nullptr},
      {"E", "zw", "letter E: printer =, Corvelin zw"},
      {"F", "?", "letter F: printer ?, Corvelin ?"},  // "?" on the printer: not in use
      {"G", "0", "letter G: printer , Corvelin 0"},   // empty on the printer: not in use
      {"D", nullptr, "letter D is not set up in Corvelin"},
      {"a", "23", "letter a"},
      {"H", "23", "letter H"},
      {"AB", "23", "letter AB"},
      {"", "23", "letter "},
  };
  // The map holds just the case's letter, or nothing, so each case is judged alone.
  for (const auto& c : cases) {
    std::map<std::string, std::string> ours;
    if (c.ours) ours[c.letter] = c.ours;
    const auto r = check_rates(printer_rates, with_letters({c.letter}), ours);
    if (c.detail == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.letter << " " << c.ours << ": " << (r ? "" : r.error().detail);
    } else {
      ASSERT_FALSE(r.has_value()) << c.letter;
      // Every rejection is a VatMismatch. The detail quotes the printer's rate as stored and ours
      // as given, not normalised ("8.5", not "8,50"). A letter outside A to G, lower case, doubled
      // or empty gets the short detail "letter X".
      EXPECT_EQ(r.error(), Failure(FailureKind::VatMismatch, c.detail));
    }
  }
}

// Both sides are normalised before comparing, so "8,50" matches "8.5", and the printer's "23" and
// "23%" match "23,00" and "23". "8.555" does not normalise and fails against "8,56" instead of
// rounding.
TEST(CheckRates, ComparesAmountsToTheHundredth) {
  const std::array<std::string, 7> printer = {"8,50", "8,55", "8,56", "23", "23%", "", ""};
  const std::map<std::string, std::string> ours = {
      {"A", "8.5"}, {"B", "8.55"}, {"C", "8.555"}, {"D", "23,00"}, {"E", "23"}};
  EXPECT_TRUE(check_rates(printer, with_letters({"A", "B", "D", "E"}), ours));
  auto r = check_rates(printer, with_letters({"A", "C"}), ours);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "letter C: printer 8,56, Corvelin 8.555");
}

TEST(CheckRates, StopsAtTheFirstBadLineAndPassesAnEmptyReceipt) {
  const std::map<std::string, std::string> ours = {{"A", "23"}, {"B", "5"}};
  // Lines are checked in order and the first bad one ends the check: B fails against 5 before D's
  // missing rate or x's unknown letter are seen.
  auto r = check_rates(printer_rates, with_letters({"A", "B", "D", "x"}), ours);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "letter B: printer 8,00, Corvelin 5");
  EXPECT_TRUE(check_rates(printer_rates, Receipt{}, {}));
  // A line's letter is checked even when the printer has a rate for it.
  EXPECT_EQ(check_rates(printer_rates, with_letters({"D"}), ours).error().detail, "letter D is not set up in Corvelin");
}

// Only exact lowercase names keep their form, and every other name (including "Cash", " cash" and
// "") is summed into "other": in the long case, gift 2, " cash" 4 and "" 7 give other 13. Cash
// comes first, the rest in order of first appearance. Positive change is added to cash, creating
// that entry if needed; negative change is ignored. Zero and negative amounts are kept.
TEST(MergedPayments, OneEntryPerFormCashFirstChangeInCash) {
  struct Case {
    std::vector<Payment> in;
    std::int64_t change;
    std::vector<Payment> out;
  };
  const Case cases[] = {
      {{{"cash", 1000}, {"card", 500}, {"cash", 200}}, 300, {{"cash", 1500}, {"card", 500}}},
      {{{"card", 500}, {"Cash", 1000}}, 0, {{"card", 500}, {"other", 1000}}},
      {{{"card", 2000}}, 100, {{"cash", 100}, {"card", 2000}}},
      {{}, 0, {}},
      {{}, 250, {{"cash", 250}}},
      {{{"card", 2000}}, -100, {{"card", 2000}}},
      {{{"voucher", 1}, {"gift", 2}, {"mobile", 3}, {" cash", 4}, {"transfer", 5}, {"cash", 6}, {"", 7}},
       0,
       {{"cash", 6}, {"voucher", 1}, {"other", 13}, {"mobile", 3}, {"transfer", 5}}},
      {{{"card", 0}, {"card", -300}, {"cash", 0}}, 0, {{"cash", 0}, {"card", -300}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merged_payments(c.in, c.change), c.out);
}

// Sums saturate instead of wrapping: max plus 1 stays max, max-5 plus change 10 gives max, and min
// plus -1 stays min.
TEST(MergedPayments, SumsThatDoNotFitStopAtTheLimit) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(merged_payments({{"cash", max}, {"cash", 1}}, 0), (std::vector<Payment>{{"cash", max}}));
  EXPECT_EQ(merged_payments({{"cash", max - 5}}, 10), (std::vector<Payment>{{"cash", max}}));
  EXPECT_EQ(merged_payments({{"card", min}, {"card", -1}}, 0), (std::vector<Payment>{{"card", min}}));
}

// Only exactly ten ASCII digits pass, unchanged. Spaces, dashes, a country prefix, nine or eleven
// digits, a non-ASCII digit, empty text and a missing number all give nullopt.
TEST(BuyerNip, OnlyTenAsciiDigits) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"1234567890", "1234567890"},
      {"0000000000", "0000000000"},
      {" 1234567890", std::nullopt},
      {"123-456-78-90", std::nullopt},
      {"PL1234567890", std::nullopt},
      {"123456789", std::nullopt},
      {"12345678901", std::nullopt},
      {"12345678\xD9\xA0", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    Receipt r;
    r.buyer_nip = in;
    EXPECT_EQ(buyer_nip(r), out) << in.value_or("(none)");
  }
}
