#pragma once
// The ways an attempt reaches a printer (system queues: print_system).

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/printer/printer.hpp"

namespace bridge::printer::detail {

inline const std::string offline = "printer_offline";
inline const std::string timed_out = "printer_timeout";

// Resolution and connection within 3 s; writing and half-closing within 10 s of
// the connection.
boost::asio::awaitable<Attempt> send_network(const std::string& host, std::uint16_t port,
                                             std::span<const std::uint8_t> data, runtime::BlockingPool& pool);

// Appends on a blocking worker; creates the file with mode 0666 less the umask.
boost::asio::awaitable<Attempt> send_path(const std::string& path, std::span<const std::uint8_t> data,
                                          runtime::BlockingPool& pool);

}  // namespace bridge::printer::detail
