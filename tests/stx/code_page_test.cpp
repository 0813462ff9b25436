// The three Polish code pages in both directions.

#include <gtest/gtest.h>

#include <string>

#include "bridge/fiscal/stx/code_page.hpp"

namespace {

using bridge::fiscal::stx::CodePage;
using Bytes = std::vector<std::uint8_t>;

// Each row is one Polish letter as UTF-8 text, with the single byte it takes in each of the three
// code pages under test.
struct Letter {
  const char* utf8;
  std::uint8_t cp1250, cp852, mazovia;
};

const Letter kLetters[] = {
    {"Ą", 0xA5, 0xA4, 0x8F}, {"Ć", 0xC6, 0x8F, 0x95}, {"Ę", 0xCA, 0xA8, 0x90}, {"Ł", 0xA3, 0x9D, 0x9C},
    {"Ń", 0xD1, 0xE3, 0xA5}, {"Ó", 0xD3, 0xE0, 0xA3}, {"Ś", 0x8C, 0x97, 0x98}, {"Ź", 0x8F, 0x8D, 0xA0},
    {"Ż", 0xAF, 0xBD, 0xA1}, {"ą", 0xB9, 0xA5, 0x86}, {"ć", 0xE6, 0x86, 0x8D}, {"ę", 0xEA, 0xA9, 0x91},
    {"ł", 0xB3, 0x88, 0x92}, {"ń", 0xF1, 0xE4, 0xA4}, {"ó", 0xF3, 0xA2, 0xA2}, {"ś", 0x9C, 0x98, 0x9E},
    {"ź", 0x9F, 0xAB, 0xA6}, {"ż", 0xBF, 0xBE, 0xA7},
};

// Each letter must encode to exactly one byte, and that byte must decode back to the same letter,
// in every page: 18 letters times 3 pages gives 54 checks.
TEST(CodePage, PolishLettersBothWays) {
  for (const Letter& l : kLetters) {
    const std::pair<CodePage, std::uint8_t> pages[] = {
        {CodePage::Cp1250, l.cp1250}, {CodePage::Cp852, l.cp852}, {CodePage::Mazovia, l.mazovia}};
    for (const auto& [page, byte] : pages) {
      // The trace names the letter and the page id, so a failure inside the nested loop shows
      // which combination broke.
      SCOPED_TRACE(std::string(l.utf8) + " in page " + std::to_string(page.id()));
      EXPECT_EQ(page.encode(l.utf8), Bytes{byte});
      EXPECT_EQ(page.decode(Bytes{byte}), l.utf8);
    }
  }
}

// Beyond the letters, encode must keep anything unprintable from the device: controls become a
// blank, and a character with no byte in the page becomes one "?".
TEST(CodePage, Encode) {
  struct Case {
    CodePage page;
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {CodePage::Cp852, "Zażółć", {0x5A, 0x61, 0xBE, 0xA2, 0x88, 0x86}},
      {CodePage::Cp1250, "Zażółć", {0x5A, 0x61, 0xBF, 0xF3, 0xB3, 0xE6}},
      {CodePage::Mazovia, "Zażółć", {0x5A, 0x61, 0xA7, 0xA2, 0x92, 0x8D}},
      {CodePage::Cp1250, " ~Az09", {' ', '~', 'A', 'z', '0', '9'}},
      // Control characters of both C0 and C1 become blanks: none may reach the device.
      {CodePage::Cp1250, std::string("a\nb\tc\x00\x1d\x7f", 8), {'a', ' ', 'b', ' ', 'c', ' ', ' ', ' '}},
      {CodePage::Cp852, "\u0085\u009f", {' ', ' '}},
      {CodePage::Cp1250, "ü€\u00a0中😀", {'?', '?', '?', '?', '?'}},
      // Bytes that are not UTF-8: one "?" for each broken sequence.
      {CodePage::Cp1250, "a\xff\xe2\x82" "b", {'a', '?', '?', 'b'}},
      {CodePage::Mazovia, "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.page.encode(c.text), c.bytes) << c.text;
}

// Decode passes every byte below 0x80 through unchanged, controls included, unlike encode, which
// blanks them. A high byte with no character in the page becomes "?".
TEST(CodePage, Decode) {
  for (const CodePage page : {CodePage::Cp1250, CodePage::Cp852, CodePage::Mazovia}) {
    SCOPED_TRACE(page.id());
    EXPECT_EQ(page.decode(Bytes{0x0A, 0x00, 'A', 0x7F}), std::string("\n\0A\x7f", 4));
    EXPECT_EQ(page.decode(Bytes{0x80}), "?");
    EXPECT_EQ(page.decode(Bytes{0xFF, 0x20}), "? ");
    // Every byte is one character, and a mapped one encodes back to the same byte.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      // A "?" result marks an unmapped byte. Only mapped bytes must round-trip, because encoding
      // "?" gives 0x3F and not the original byte.
      const std::string ch = page.decode(Bytes{static_cast<std::uint8_t>(byte)});
      if (ch != "?") {
        EXPECT_EQ(page.encode(ch), Bytes{static_cast<std::uint8_t>(byte)}) << byte;
      }
    }
  }
  // This decodes the Cp852 bytes of the Encode case back to the same word.
  EXPECT_EQ(CodePage(CodePage::Cp852).decode(Bytes{0x5A, 0x61, 0xBE, 0xA2, 0x88, 0x86}), "Zażółć");
}

// The name's case and surrounding blanks, ASCII or Unicode, are ignored. What remains must spell
// one of the three names exactly, so a hyphen, inner blank, bare number or extra digit gives
// nullopt.
TEST(CodePage, FromName) {
  struct Case {
    const char* name;
    std::optional<CodePage> page;
  };
  const Case cases[] = {
      {"CP1250", CodePage::Cp1250}, {" cp852 ", CodePage::Cp852}, {"Mazovia", CodePage::Mazovia},
      {"\tmAzOvIa\n", CodePage::Mazovia}, {"\u00a0CP852\u3000", CodePage::Cp852},
      {"CP-852", std::nullopt}, {"1250", std::nullopt}, {"", std::nullopt}, {"UTF8", std::nullopt},
      {"CP 1250", std::nullopt}, {"CP12500", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CodePage::from_name(c.name), c.page) << c.name;
}

}  // namespace
