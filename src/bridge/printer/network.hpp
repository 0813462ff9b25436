#pragma once
// One attempt on a network printer: raw bytes over TCP.

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/printer/printer.hpp"

namespace bridge::printer::detail {

// Resolution and connection within `limits.connect`; then every byte written, the
// sending side shut down and every byte acknowledged by the printer, failing once
// the printer has acknowledged nothing for `limits.write`. A failure after
// connecting resets the connection.
boost::asio::awaitable<Attempt> send_network(const std::string& host, std::uint16_t port,
                                             std::span<const std::uint8_t> data, runtime::BlockingPool& pool,
                                             const NetworkLimits& limits);

}  // namespace bridge::printer::detail
