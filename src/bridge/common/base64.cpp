#include "bridge/common/base64.hpp"

#include <sodium.h>

#include <array>
#include <optional>

#include "bridge/common/sodium.hpp"

namespace bridge::base64 {

std::string encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

namespace {

// Value of each byte in the standard alphabet, -1 for any other byte ("=" included).
constexpr std::array<std::int8_t, 256> alphabet_values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

int value_of(char c) { return alphabet_values[static_cast<unsigned char>(c)]; }

// Decodes the strict form into `out`, which has room for the decoded length and
// may be the text itself: every byte is written behind the bytes still to be read.
// Gives the decoded length, or nothing.
std::optional<std::size_t> decode_to(std::string_view text, std::uint8_t* out) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  if (n % 4 != 0) return std::nullopt;
  const std::size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
  const std::size_t decoded = n / 4 * 3 - pad;

  // Every quantum but a padded last one.
  const std::size_t full = pad ? n - 4 : n;
  std::uint8_t* o = out;
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = value_of(text[i]), b = value_of(text[i + 1]), c = value_of(text[i + 2]), d = value_of(text[i + 3]);
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  if (pad == 0) return decoded;

  // The padded quantum: its unused low bits must be zero.
  const int a = value_of(text[n - 4]), b = value_of(text[n - 3]);
  if ((a | b) < 0) return std::nullopt;
  if (pad == 2) {
    if (b & 0x0F) return std::nullopt;
    *o = static_cast<std::uint8_t>(a << 2 | b >> 4);
    return decoded;
  }
  const int c = value_of(text[n - 2]);
  if (c < 0 || (c & 0x03)) return std::nullopt;
  *o++ = static_cast<std::uint8_t>(a << 2 | b >> 4);
  *o = static_cast<std::uint8_t>((b & 0x0F) << 4 | c >> 2);
  return decoded;
}

}  // namespace

// Decoded with a lookup table rather than libsodium's constant-time decoder: the
// input is print data, not a secret, and arrives in megabytes, where the
// constant-time form is several times slower.
std::expected<std::vector<std::uint8_t>, std::monostate> decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const auto length = decode_to(text, out.data());
  if (!length) return std::unexpected(std::monostate{});
  out.resize(*length);
  return out;
}

bool decode_in_place(std::string& text) {
  // The reads stay ahead of the writes: quantum k is read from 4k and written to 3k.
  const auto length = decode_to(text, reinterpret_cast<std::uint8_t*>(text.data()));
  if (!length) return false;
  text.resize(*length);
  return true;
}

}  // namespace bridge::base64
