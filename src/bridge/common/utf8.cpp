/*
 * Decodes UTF-8 one character at a time with next. lossy, trim and first_chars all step through
 * text with it, so each treats an invalid sequence the same way: as one unit that stands for a
 * single U+FFFD.
 */
#include "bridge/common/utf8.hpp"

namespace bridge::utf8 {

CodePoint next(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  char32_t cp = 0;
  // Bounds of the second byte; they exclude overlong forms, surrogates and values past U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 needs a second byte of A0 or more, which rules out the overlong three-byte form; ED
    // allows at most 9F, which rules out the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 needs 90 or more, which rules out the overlong four-byte form; F4 allows at most 8F,
    // which caps values at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes and C0, C1 and F5 to FF cannot begin a character, so they take one byte.
    return {kReplacement, 1, false};
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // A sequence cut off by the end of the text takes the bytes read so far; for example, E2 82 as
    // the last two bytes gives length 2.
    if (at + len >= text.size()) return {kReplacement, len, false};
    const std::uint8_t b = byte(at + len);
    if (b < lo || b > hi) return {kReplacement, len, false};
    // Example: for E2 82 AC, cp starts at 0x2, becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    // Only the second byte has the narrowed bounds; later bytes accept any continuation byte.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true};
}

// The range is not checked, and any value from 0x10000 up takes four bytes; U+FFFD gives EF BF BD.
void append(std::string& out, char32_t cp) {
  const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const CodePoint c = next(bytes, i);
    if (c.valid) {
      // Valid characters are copied as their original bytes, so valid input comes out unchanged.
      out.append(bytes.substr(i, c.length));
    } else {
      // Each invalid unit of one to three bytes becomes the three bytes of U+FFFD, so the output
      // can outgrow the reserved size.
      append(out, kReplacement);
    }
    i += c.length;
  }
  return out;
}

std::string lossy(std::span<const std::uint8_t> bytes) {
  return lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = next(text, i);
    if (!(c.valid && is_space(c.value))) {
      // begin keeps text.size() until the first character that is not white space; invalid units
      // count as not white space and are kept.
      if (begin == text.size()) begin = i;
      end = i + c.length;
    }
    i += c.length;
  }
  // For empty or all-white-space text, the result is an empty view at the end of the text.
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // A count of zero gives an empty string.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += next(text, at).length;
  return std::string(text.substr(0, at));
}

}  // namespace bridge::utf8
