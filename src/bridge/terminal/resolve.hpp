#pragma once
// Turning the page's host and port into the addresses of a terminal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/terminal/failure.hpp"

namespace bridge::terminal {

// An IP address literal gives itself at once; a host name is looked up on a blocking
// worker, with no time limit of our own. A failed look-up is "terminal_unreachable"
// / "dns". The result may be empty.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, Failure>> resolve(
    std::string host, std::uint16_t port, runtime::BlockingPool& pool);

}  // namespace bridge::terminal
