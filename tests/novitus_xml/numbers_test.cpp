/*
 * Pins the two number formatters: money writes a signed count of hundredths with a point and two
 * digits, and quantity takes only plain non-negative decimals with a point, giving nullopt for
 * anything else.
 */
#include "bridge/fiscal/novitus_xml/numbers.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace xml = bridge::fiscal::novitus_xml;

TEST(Money, PointAndTwoDigits) {
  EXPECT_EQ(xml::money(123), "1.23");
  EXPECT_EQ(xml::money(-5), "-0.05");
  EXPECT_EQ(xml::money(0), "0.00");
  EXPECT_EQ(xml::money(100000), "1000.00");
  EXPECT_EQ(xml::money(std::numeric_limits<std::int64_t>::min()), "-92233720368547758.08");
  EXPECT_EQ(xml::money(std::numeric_limits<std::int64_t>::max()), "92233720368547758.07");
}

TEST(Quantity, PlainDecimalsWithAPointOnly) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Blanks and trailing zeros are dropped first, so 0.1234560000 keeps six decimals and passes
  // while 0.1234567 keeps seven and fails.
  const Case cases[] = {
      {"1.500", "1.5"},          {"2.000", "2"},       {"2.", "2"},           {"7", "7"},
      {" 0.35 ", "0.35"},        {"007.10", "007.1"},  {"0.1234560000", "0.123456"},
      {"0.1234567", std::nullopt}, {"1,5", std::nullopt}, {".5", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt},      {"1.-5", std::nullopt}, {"1e3", std::nullopt}, {"1.5.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml::quantity(c.in), c.out) << c.in;
}

}  // namespace
