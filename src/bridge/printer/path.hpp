#pragma once
// One attempt on a path printer: the bytes appended to a file or device.

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/printer/printer.hpp"

namespace bridge::printer::detail {

// Opens on a blocking worker, creating the file with mode 0666 less the umask, and
// appends. A regular file is written there too. A device (a FIFO, a printer's
// character device) is written from the caller's executor as fast as it takes the
// bytes, so a device that stops reading holds no worker; opening, writing and
// handing over the last bytes end within `limits.write`.
boost::asio::awaitable<Attempt> send_path(const std::string& path, std::span<const std::uint8_t> data,
                                          runtime::BlockingPool& pool, const NetworkLimits& limits);

}  // namespace bridge::printer::detail
