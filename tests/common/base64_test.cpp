#include "bridge/common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Base64, DecodesOnlyTheStrictPaddedForm) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YQ", false, ""},       // padding missing
      {"YQ=", false, ""},
      {"YR==", false, ""},     // unused bits not zero
      {"YWJ=", false, ""},
      {"YQ==YQ==", false, ""},  // padding in the middle
      {"YQ==\n", false, ""},
      {"Y Q==", false, ""},
      {"YWJj\n", false, ""},
      {"YW-j", false, ""},     // URL alphabet
  };
  for (const auto& c : cases) {
    auto out = bridge::base64::decode(c.text);
    ASSERT_EQ(out.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(out->begin(), out->end()), c.bytes) << c.text;
    }
  }
}

TEST(Base64, EncodesWithPadding) {
  const std::vector<std::uint8_t> bytes{0x00, 0xFF, 0x10, 0x80};
  EXPECT_EQ(bridge::base64::encode(bytes), "AP8QgA==");
  auto back = bridge::base64::decode("AP8QgA==");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
}
