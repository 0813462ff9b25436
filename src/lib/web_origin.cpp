#include "lib/web_origin.hpp"

#include <charconv>
#include <cstdint>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

namespace bridge::app {

namespace {

struct WebScheme {
  std::string_view name;
  std::uint16_t default_port;
};

constexpr WebScheme web_schemes[] = {{"http", 80}, {"https", 443}};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = boost::urls::grammar::to_lower(c);
  return out;
}

}  // namespace

std::optional<std::string> web_origin(std::string_view address) {
  const auto mark = address.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  const WebScheme* scheme = nullptr;
  for (const auto& s : web_schemes) {
    if (boost::urls::grammar::ci_is_equal(address.substr(0, mark), s.name)) scheme = &s;
  }
  if (!scheme) return std::nullopt;

  // Only the authority counts; what follows it is cut before parsing, so a path or
  // query that browsers take but RFC 3986 does not (blanks, "[" in a query) still
  // leaves its site. Browsers read "\" as "/" in web addresses.
  std::string_view rest = address.substr(mark + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  const auto authority = boost::urls::parse_authority(rest);
  if (!authority) return std::nullopt;

  // Browsers send an IPv6 host in its shortest lower-case form, "[fe80::1]".
  std::string host;
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv6:
      host = "[" + authority->host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::ipvfuture:  // no browser opens such an address
      return std::nullopt;
    default:
      host = lower(authority->encoded_host());
  }
  if (host.empty()) return std::nullopt;

  std::string origin = std::string(scheme->name) + "://" + host;
  // An empty port ("host:") is the scheme's own, as for browsers.
  const std::string_view digits = authority->port();
  if (!digits.empty()) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (port != scheme->default_port) origin += ":" + std::to_string(port);
  }
  return origin;
}

}  // namespace bridge::app
