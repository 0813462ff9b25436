#pragma once
// Which addresses a payment terminal may have: the counter's own network and the
// computer itself, never the internet. A page could otherwise use the bridge to
// open raw TCP links to any host.

#include <span>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bridge::terminal {

// IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 exactly ::1, fc00::/7 and
// fe80::/10. An IPv4 address mapped into IPv6 is refused like any other IPv6 address
// outside those ranges.
bool address_allowed(const boost::asio::ip::address& address);

// True only when there is at least one address and every one is allowed: a name
// that also resolves to a public address is refused as a whole, whichever address
// would have been tried first.
bool all_allowed(std::span<const boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace bridge::terminal
