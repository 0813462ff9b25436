#include "bridge/common/base64.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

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

// The decoder must refuse and accept exactly what libsodium's strict decoder does.
TEST(Base64, AgreesWithLibsodiumOnRandomAndDamagedInput) {
  ASSERT_GE(sodium_init(), 0);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=- \n";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      // A valid encoding, then maybe one byte changed.
      std::vector<std::uint8_t> bytes(randombytes_uniform(12));
      if (!bytes.empty()) randombytes_buf(bytes.data(), bytes.size());
      text = bridge::base64::encode(bytes);
      if (!text.empty() && round % 4 == 0) text[randombytes_uniform(text.size())] = alphabet[randombytes_uniform(alphabet.size())];
    } else {
      const auto len = randombytes_uniform(13);
      for (std::uint32_t i = 0; i < len; ++i) text.push_back(alphabet[randombytes_uniform(alphabet.size())]);
    }
    std::vector<std::uint8_t> expected(text.size() + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    const bool sodium_ok = text.empty() ||
                           (sodium_base642bin(expected.data(), expected.size(), text.data(), text.size(), nullptr,
                                              &len, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                            end == text.data() + text.size());
    expected.resize(text.empty() ? 0 : len);
    const auto ours = bridge::base64::decode(text);
    ASSERT_EQ(ours.has_value(), sodium_ok) << '"' << text << '"';
    std::string in_place = text;
    ASSERT_EQ(bridge::base64::decode_in_place(in_place), sodium_ok) << '"' << text << '"';
    if (sodium_ok) {
      ASSERT_EQ(*ours, expected) << text;
      ASSERT_EQ(std::vector<std::uint8_t>(in_place.begin(), in_place.end()), expected) << text;
    }
  }
}
