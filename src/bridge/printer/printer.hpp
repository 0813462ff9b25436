#pragma once
// Printer output: raw bytes to a network printer, a system print queue or a path.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/config/config.hpp"
#include "bridge/runtime/blocking_pool.hpp"

namespace bridge::printer {

// The attempt that succeeded (from 1), or the error code of the last attempt:
// "printer_offline", "printer_timeout" or "bad_printer_name".
using SendResult = std::expected<std::uint32_t, std::string>;

// A first attempt at once, then one more after each delay, each delay measured from
// the end of the failed attempt. `data` must stay alive until the send completes.
boost::asio::awaitable<SendResult> send_with_retry(config::PrinterConfig printer, std::span<const std::uint8_t> data,
                                                   std::vector<std::chrono::milliseconds> delays,
                                                   runtime::BlockingPool& pool);

// The installed print queues, from `lpstat -e`; empty when it cannot run.
std::vector<std::string> system_printers();

}  // namespace bridge::printer
