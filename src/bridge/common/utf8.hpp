#pragma once
// UTF-8 reading shared by the codecs: lossy decoding and Unicode white space.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bridge::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

struct CodePoint {
  char32_t value;       // kReplacement when the bytes are not valid UTF-8
  std::size_t length;   // bytes taken: a whole character, or the longest invalid start of one
  bool valid;
};

// The character starting at `at` (which must be < text.size()). An invalid sequence
// takes its longest prefix that could still have begun a character, so every
// invalid sequence is replaced by one U+FFFD, as the Unicode standard recommends.
CodePoint next(std::string_view text, std::size_t at);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy(std::span<const std::uint8_t> bytes);
std::string lossy(std::string_view bytes);

void append(std::string& out, char32_t cp);

// Unicode White_Space (tabs, line ends, blanks, no-break and ideographic spaces, ...).
bool is_space(char32_t cp);

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// At most `count` characters from the start, cut between characters (an invalid
// sequence counts as the one character that replaces it).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace bridge::utf8
