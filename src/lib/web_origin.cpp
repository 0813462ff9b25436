#include "lib/web_origin.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/ipv6_address.hpp>

namespace bridge::app {

namespace {

struct WebScheme {
  std::string_view name;
  std::uint16_t default_port;
};

constexpr WebScheme web_schemes[] = {{"http", 80}, {"https", 443}};

// Browsers take none of these in a host name (the URL standard's forbidden domain
// code points); a name holding one is no site.
bool forbidden_in_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = boost::urls::grammar::to_lower(c);
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// "%2E" as "."; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && digit_value(text[i + 1]) < 16 && digit_value(text[i + 2]) < 16) {
      out.push_back(static_cast<char>(digit_value(text[i + 1]) * 16 + digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Beyond any value an address part may take; larger values stop growing here.
constexpr std::uint64_t too_large = std::uint64_t{1} << 40;

// One part of a dotted address as browsers read it: decimal, hexadecimal after "0x",
// octal after a leading "0" ("0x" and "0" alone are 0). Nothing when it is no number.
std::optional<std::uint64_t> address_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const auto digit = static_cast<std::uint64_t>(digit_value(c));
    if (digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, too_large);
  }
  return value;
}

// Whether browsers read the name as an IPv4 address: its last part (a final "." aside)
// is a number. "pos.example.1" is then no site at all.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return address_number(last).has_value();
}

// An IPv4 address in any of the forms browsers take ("127.1", "0x7f.0.0.1",
// "2130706433"), written as four decimal numbers; the last part fills the bytes the
// others leave.
std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = address_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  const std::uint64_t last = numbers.back();
  numbers.pop_back();
  if (std::ranges::any_of(numbers, [](std::uint64_t n) { return n > 255; })) return std::nullopt;
  if (last >= std::uint64_t{1} << (8 * (4 - numbers.size()))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// An IPv6 address as browsers write it: lower-case hexadecimal pieces without leading
// zeros, the first longest run of two or more zero pieces as "::", and no dotted IPv4
// tail ("::ffff:7f00:1", where RFC 5952 would write "::ffff:127.0.0.1").
std::optional<std::string> ipv6_host(std::string_view inside) {
  const auto parsed = boost::urls::parse_ipv6_address(inside);
  if (!parsed) return std::nullopt;
  const auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];

  std::size_t run_at = 8, run_length = 1;
  for (std::size_t i = 0, length = 0; i < 8; ++i) {
    length = pieces[i] == 0 ? length + 1 : 0;
    if (length > run_length) run_at = i + 1 - length, run_length = length;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_at) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    char piece[4];
    out.append(piece, std::to_chars(piece, piece + sizeof piece, pieces[i], 16).ptr);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// The name in the ASCII form browsers send: international labels through IDNA
// (UTS #46, non-transitional), the rest in lower case.
std::optional<std::string> ascii_domain(const std::string& domain) {
  // The URL standard's own shortcut: an ASCII name without an "xn--" label only loses
  // its capitals. It also keeps names that the stricter checks of libidn2 refuse but
  // browsers open, such as "r1---sn-4g5e.example" or a label of 64 letters.
  const auto labels = split(domain, '.');
  const bool punycode = std::ranges::any_of(labels, [](std::string_view label) {
    return label.size() >= 4 && boost::urls::grammar::ci_is_equal(label.substr(0, 4), "xn--");
  });
  if (is_ascii(domain) && !punycode) return ascii_lower(domain);
  char* converted = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
  return std::string(converted);
}

std::optional<std::string> host_of(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    return ipv6_host(host.substr(1, host.size() - 2));
  }
  const std::string domain = percent_decode(host);
  // A NUL would end the name early for libidn2; browsers refuse it anyway.
  if (domain.empty() || domain.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = ascii_domain(domain);
  if (!ascii || ascii->empty() || std::ranges::any_of(*ascii, forbidden_in_domain)) return std::nullopt;
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

// The port of "host:port"; nothing when it is not a port number. An empty port is the
// scheme's own, as for browsers, and so are leading zeros ("0443").
std::optional<std::uint16_t> port_of(std::string_view digits, std::uint16_t default_port) {
  if (digits.empty()) return default_port;
  std::uint64_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = std::min<std::uint64_t>(port * 10 + static_cast<unsigned>(c - '0'), too_large);
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::expected<std::string, NoOrigin> web_origin(std::string_view address) {
  const auto no_origin = std::unexpected(NoOrigin::not_web_address);
  const auto mark = address.find("://");
  if (mark == std::string_view::npos) return no_origin;
  const auto scheme = std::ranges::find_if(
      web_schemes, [&](const WebScheme& s) { return boost::urls::grammar::ci_is_equal(address.substr(0, mark), s.name); });
  if (scheme == std::end(web_schemes)) return no_origin;

  // Only the authority counts; browsers end it at any of these ("\" is "/" in web
  // addresses), so what follows may hold anything.
  std::string_view authority = address.substr(mark + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // Browsers open "https://pos.example.com@other.example" on other.example: such an
  // entry is refused, since whoever typed it may well have meant the part before "@".
  if (authority.find('@') != std::string_view::npos) return std::unexpected(NoOrigin::user_info);

  // The port follows the first ":" outside an IPv6 address's brackets.
  const bool bracketed = authority.starts_with('[');
  const auto host_end = authority.find(bracketed ? ']' : ':');
  std::string_view host = authority, digits;
  if (host_end != std::string_view::npos) {
    host = authority.substr(0, host_end + bracketed);
    const std::string_view rest = authority.substr(host.size());
    if (!rest.empty() && rest[0] != ':') return no_origin;
    digits = rest.substr(rest.empty() ? 0 : 1);
  }

  const auto name = host_of(host);
  const auto port = port_of(digits, scheme->default_port);
  if (!name || !port) return no_origin;
  std::string origin = std::string(scheme->name) + "://" + *name;
  if (*port != scheme->default_port) origin += ":" + std::to_string(*port);
  return origin;
}

}  // namespace bridge::app
