/*
 * Holds the checks an upgrade request passes through. Only loopback peers are admitted, and
 * control bytes in Origin fields are masked so the HTTP parser keeps the request. The request is
 * allowed when the query's percent-decoded token equals the pairing code and the settings accept
 * the origin. The functions share no state, and the token is compared with sodium's memcmp over
 * the common length.
 */
#include "bridge/server/handshake.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "bridge/common/sodium.hpp"
#include "bridge/common/utf8.hpp"

namespace bridge::server {

namespace {

// Gives the digit's value 0 to 15, or -1 for any other character, so callers test for >= 0 before
// using it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Equal length and equal bytes; the bytes of the common length are always all
// compared, so the time taken does not tell how much of a guess was right.
bool same_code(std::string_view given, std::string_view code) {
  ensure_sodium();
  // Comparing only the common length keeps both reads in bounds. A longer or shorter guess still
  // fails on the size test afterwards.
  const auto common = std::min(given.size(), code.size());
  const bool bytes_equal = sodium_memcmp(given.data(), code.data(), common) == 0;
  return bytes_equal && given.size() == code.size();
}

}  // namespace

bool peer_admitted(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  return peer.to_v6().to_bytes() == boost::asio::ip::address_v6::loopback().to_bytes();
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The i + 2 < size test needs both digits present: in "a%4" the "%" is kept as it is, while
    // "%41" gives 'A' and skips its two digits.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  // A lone "%FF" yields one invalid byte, which becomes U+FFFD here.
  return utf8::lossy(bytes);
}

std::string_view query_token(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = target.substr(mark + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Each piece must start with the name itself, so "xtoken=1" does not match. In
    // "?a=1&token=x%20y&token=z" the raw "x%20y" is returned.
    if (piece.starts_with("token=")) return piece.substr(6);
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string_view> usable_origin(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const bool visible = std::all_of(header->begin(), header->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
  if (!visible) return std::nullopt;
  return header;
}

void mask_origin_controls(std::span<char> head) {
  constexpr std::string_view name = "origin:";
  std::size_t line = 0;
  while (line < head.size()) {
    const std::string_view rest(head.data() + line, head.size() - line);
    const auto end = std::min(rest.find("\r\n"), rest.size());
    // The head's byte is lowered before comparing, so "Origin:" and "ORIGIN:" both match. The
    // value starts right after the colon.
    const bool origin = end >= name.size() && std::equal(name.begin(), name.end(), rest.begin(), [](char a, char b) {
                          return a == std::tolower(static_cast<unsigned char>(b));
                        });
    if (origin) {
      // Only bytes inside the line are masked, never its closing CR LF, so the line breaks stay
      // where they were.
      for (std::size_t i = line + name.size(); i < line + end; ++i) {
        const auto b = static_cast<unsigned char>(head[i]);
        if ((b < 0x20 && b != '\t') || b == 0x7F) head[i] = '\xFF';
      }
    }
    // The last piece has no CR LF: end is then its length, line passes the span's end and the loop
    // stops.
    line += end + 2;
  }
}

bool handshake_allowed(std::string_view target, std::optional<std::string_view> origin_header,
                       const config::BridgeConfig& settings) {
  const std::string token = percent_decode(query_token(target));
  // Both results are computed before they are combined, so the token is compared even when the
  // origin fails.
  const bool paired = same_code(token, settings.token);
  const bool origin_ok = settings.origin_allowed(usable_origin(origin_header));
  return paired && origin_ok;
}

}  // namespace bridge::server
