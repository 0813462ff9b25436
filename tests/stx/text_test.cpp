// The decimal-comma texts of money and quantities.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "bridge/fiscal/stx/text.hpp"

namespace {

using bridge::fiscal::parse_price;
using bridge::fiscal::stx::price;
using bridge::fiscal::stx::quantity;

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(Price, Texts) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {123456, "1234,56"}, {5, "0,05"},    {-1234, "-12,34"},
      {0, "0,00"},         {-5, "-0,05"},  {100, "1,00"},
      {kMax, "92233720368547758,07"},      {kMin, "-92233720368547758,08"},
  };
  for (const auto& [amount, text] : cases) EXPECT_EQ(price(amount), text) << amount;
}

TEST(Quantity, Texts) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"1.500", "1,5"},
      {"2.000", "2"},
      {" 3.10 ", "3,1"},
      {"0.12345", "0,12345"},
      {"007", "007"},
      {"1.", "1"},
      {"1.1234500", "1,12345"},
      {"\u00a0" "4.25\u3000", "4,25"},
      {"0.123456", std::nullopt},
      {"1,5", std::nullopt},
      {".5", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"1.5.0", std::nullopt},
      {"1 .5", std::nullopt},
      {"1e3", std::nullopt},
      {"\u0661", std::nullopt},  // an Arabic-Indic one: digits are ASCII only
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quantity(text), expected) << text;
}

TEST(ParsePrice, Texts) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"12,5", 1250},
      {"12", 1200},
      {"12,", 1200},
      {"0,05", 5},
      {" 7,1 ", 710},
      {"\t23,00\r\n", 2300},
      {"\u00a0" "8,00\u2003", 800},
      {"92233720368547758,07", kMax},
      {"92233720368547758,08", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12,345", std::nullopt},
      {",5", std::nullopt},
      {"12.50", std::nullopt},
      {"-1,00", std::nullopt},
      {"+1,00", std::nullopt},
      {"", std::nullopt},
      {"1 2,00", std::nullopt},
      {"1,2,3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_price(text), expected) << text;
}

}  // namespace
