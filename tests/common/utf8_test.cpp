// Lossy UTF-8 reading and Unicode white space, used wherever device or page text
// is trimmed or decoded.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "bridge/common/utf8.hpp"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyReplacesEachBrokenSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"zażółć €😀", "zażółć €😀"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xE2\x82" "A", R + "A"},            // a cut three-byte sequence is one replacement
      {"\xF0\x9F\x98", R},                  // so is a cut four-byte one at the end
      {"\xC0\x80", R + R},                  // overlong: neither byte could start a character
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\x80\x80", R + R},
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bridge::utf8::lossy(in), out) << in;
}

TEST(Utf8, FirstCharactersAreCutBetweenCharacters) {
  const struct {
    std::string text;
    std::size_t count;
    std::string expected;
  } cases[] = {
      {"receipt", 3, "rec"},
      {"receipt", 7, "receipt"},
      {"receipt", 64, "receipt"},
      {"", 5, ""},
      {"zażółć", 4, "zażó"},
      {"€😀€", 2, "€😀"},
      {"😀😀", 0, ""},
      {"a\xE2\x82" "bc", 2, "a\xE2\x82"},  // a cut sequence is one character
      {"\xFF\xFEx", 2, "\xFF\xFE"},
      {"ab\xF0\x9F\x98", 3, "ab\xF0\x9F\x98"},
      {"a\xff\xE2\x82" "bc", 3, "a\xff\xE2\x82"},  // each broken sequence is one character
      {"\xF0\x9F\x98", 1, "\xF0\x9F\x98"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::utf8::first(c.text, c.count), c.expected) << c.text << " " << c.count;
}

TEST(Utf8, TrimTakesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\x1c", "x\x1c"},  // FS is not white space
      {"\u00a0\u3000\u2003\u0085x\u2028\u202f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      {"\xff  ", "\xff"},
      {" \xC2", "\xC2"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bridge::utf8::trim(in), out) << in;
}

}  // namespace
