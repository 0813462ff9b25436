#pragma once
// The system's name resolution as TCP endpoints, for callers on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace bridge::runtime {

// Every IPv4 and IPv6 TCP address of `host`, in the resolver's order, with `port`.
// Blocks for the look-up; nothing when the name cannot be resolved.
std::optional<std::vector<boost::asio::ip::tcp::endpoint>> lookup(const std::string& host, std::uint16_t port);

}  // namespace bridge::runtime
