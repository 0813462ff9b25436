/*
 * Decides whether a terminal address is loopback, private or link-local. IPv4 is judged by its
 * first two bytes. IPv6 is judged by loopback or its first two bytes. all_allowed applies this
 * test to every resolved endpoint.
 */
#include "bridge/terminal/allow.hpp"

#include <algorithm>

namespace bridge::terminal {

namespace {

bool v4_allowed(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // 172.16/12 checks only the top four bits of the second byte: 172.31.x.x gives 31 & 0xF0 = 16
  // and is allowed, while 172.32.x.x gives 32 and is refused.
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

bool v6_allowed(const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_loopback()) return true;                      // exactly ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

}  // namespace

bool address_allowed(const boost::asio::ip::address& address) {
  return address.is_v4() ? v4_allowed(address.to_v4()) : v6_allowed(address.to_v6());
}

bool all_allowed(std::span<const boost::asio::ip::tcp::endpoint> endpoints) {
  return !endpoints.empty() &&
         std::all_of(endpoints.begin(), endpoints.end(), [](const auto& e) { return address_allowed(e.address()); });
}

}  // namespace bridge::terminal
