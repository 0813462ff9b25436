#include "bridge/common/utf8.hpp"

#include <cstdint>

namespace bridge::utf8 {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which
    // excludes overlong forms, surrogates and values above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of the sequence seen to be valid so far
    if (i + 1 < n) {
      const auto second = static_cast<std::uint8_t>(bytes[i + 1]);
      if (second >= lo && second <= hi) {
        good = 2;
        while (good < len && i + good < n && continuation(static_cast<std::uint8_t>(bytes[i + good]))) ++good;
      }
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += replacement;
    }
    i += good;
  }
  return out;
}

}  // namespace bridge::utf8
