#pragma once
// One attempt on a path printer: the bytes appended to a file or device.

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/printer/printer.hpp"

namespace bridge::printer::detail {

// Appends on a blocking worker; creates the file with mode 0666 less the umask.
boost::asio::awaitable<Attempt> send_path(const std::string& path, std::span<const std::uint8_t> data,
                                          runtime::BlockingPool& pool);

}  // namespace bridge::printer::detail
