#include "bridge/common/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

TEST(Decimal, ReadsPrinterCounters) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"0", 0u},
      {"+17", 17u},
      {"0042", 42u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::decimal::parse_unsigned<std::uint32_t>(c.text), c.want) << c.text;
    // The plain reader is the same without the sign.
    const auto plain = c.text.starts_with('+') ? std::nullopt : c.want;
    EXPECT_EQ(bridge::decimal::parse_digits<std::uint32_t>(c.text), plain) << c.text;
  }
  EXPECT_EQ(bridge::decimal::parse_unsigned<std::uint8_t>("255"), std::uint8_t{255});
  EXPECT_EQ(bridge::decimal::parse_unsigned<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
