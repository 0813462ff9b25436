/*
 * Converts between UTF-8 text and the single-byte sets of the fiscal printers through one table of
 * Polish letters, whose byte is picked by the code page id. from_name turns a configured name into
 * that id. Both directions scan the same table, so a letter and its byte map to each other.
 */
#include "bridge/fiscal/stx/code_page.hpp"

#include <array>

#include "bridge/common/utf8.hpp"

namespace bridge::fiscal::stx {

namespace {

struct Letter {
  char32_t cp;
  // Indexed by the Id values Cp1250, Cp852 and Mazovia in that order, so the enum order must match
  // these columns.
  std::array<std::uint8_t, 3> byte;  // by CodePage::Id
};

constexpr std::array<Letter, 18> kLetters{{
    {U'\u0104', {0xA5, 0xA4, 0x8F}},  // Ą
    {U'\u0106', {0xC6, 0x8F, 0x95}},  // Ć
    {U'\u0118', {0xCA, 0xA8, 0x90}},  // Ę
    {U'\u0141', {0xA3, 0x9D, 0x9C}},  // Ł
    {U'\u0143', {0xD1, 0xE3, 0xA5}},  // Ń
    {U'\u00D3', {0xD3, 0xE0, 0xA3}},  // Ó
    {U'\u015A', {0x8C, 0x97, 0x98}},  // Ś
    {U'\u0179', {0x8F, 0x8D, 0xA0}},  // Ź
    {U'\u017B', {0xAF, 0xBD, 0xA1}},  // Ż
    {U'\u0105', {0xB9, 0xA5, 0x86}},  // ą
    {U'\u0107', {0xE6, 0x86, 0x8D}},  // ć
    {U'\u0119', {0xEA, 0xA9, 0x91}},  // ę
    {U'\u0142', {0xB3, 0x88, 0x92}},  // ł
    {U'\u0144', {0xF1, 0xE4, 0xA4}},  // ń
    {U'\u00F3', {0xF3, 0xA2, 0xA2}},  // ó
    {U'\u015B', {0x9C, 0x98, 0x9E}},  // ś
    {U'\u017A', {0x9F, 0xAB, 0xA6}},  // ź
    {U'\u017C', {0xBF, 0xBE, 0xA7}},  // ż
}};

}  // namespace

std::optional<CodePage> CodePage::from_name(std::string_view name) {
  std::string upper(utf8::trim(name));
  for (char& c : upper) {
    // Only ASCII letters are upper-cased, so "cp1250" matches but non-ASCII look-alikes do not.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CP1250") return CodePage(Cp1250);
  if (upper == "CP852") return CodePage(Cp852);
  if (upper == "MAZOVIA") return CodePage(Mazovia);
  return std::nullopt;
}

std::vector<std::uint8_t> CodePage::encode(std::string_view text) const {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::CodePoint c = utf8::next(text, i);
    i += c.length;
    const char32_t cp = c.value;
    if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<std::uint8_t>(cp));
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out.push_back(' ');
    } else {
      std::uint8_t byte = '?';
      for (const Letter& l : kLetters) {
        if (l.cp == cp) byte = l.byte[id_];
      }
      out.push_back(byte);
    }
  }
  return out;
}

std::string CodePage::decode(std::span<const std::uint8_t> bytes) const {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    // Bytes below 0x80 pass unchanged, control bytes included. So a control character sent through
    // encode comes back from decode as a blank, not as itself.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    char32_t cp = '?';
    for (const Letter& l : kLetters) {
      if (l.byte[id_] == b) cp = l.cp;
    }
    utf8::append(out, cp);
  }
  return out;
}

}  // namespace bridge::fiscal::stx
