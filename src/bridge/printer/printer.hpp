#pragma once
// Printer output: raw bytes to a network printer, a system print queue or a path.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/config/config.hpp"
#include "bridge/printer/failure.hpp"
#include "bridge/runtime/blocking_pool.hpp"

namespace bridge::printer {

// The time limits of one attempt on a network or path printer. The defaults are the
// production values; tests shorten them.
struct NetworkLimits {
  // Name resolution and connection, together.
  std::chrono::milliseconds connect = std::chrono::seconds(3);
  // How long the printer may take no byte: after the connection, the bytes its
  // stack has acknowledged; on a path, the bytes written and a line's output queue
  // going down. The open of a path must also end within it.
  std::chrono::milliseconds write = std::chrono::seconds(10);
};

// The attempt that succeeded (from 1), or the failure of the last attempt.
using SendResult = std::expected<std::uint32_t, Failure>;

// One attempt: nothing, or its failure.
using Attempt = std::expected<void, Failure>;

// A first attempt at once, then one more after each delay, each delay measured from
// the end of the failed attempt. Attempts on one path printer's device take turns,
// one whole attempt each; those waiting when the device has taken nothing for the
// write limit fail with the one holding it. `data` must stay alive until the send
// completes.
// The caller's executor must run its handlers one at a time (an io_context run by
// one thread, or a strand): an attempt's time limit fires on it beside the work it
// guards.
boost::asio::awaitable<SendResult> send_with_retry(config::PrinterConfig printer, std::span<const std::uint8_t> data,
                                                   std::vector<std::chrono::milliseconds> delays,
                                                   runtime::BlockingPool& pool, NetworkLimits limits = {});

// One attempt on the way the printer is reached.
boost::asio::awaitable<Attempt> send(const config::PrinterConfig& printer, std::span<const std::uint8_t> data,
                                     runtime::BlockingPool& pool, const NetworkLimits& limits = {});

// One attempt through `lp -d QUEUE -o raw`.
boost::asio::awaitable<Attempt> print_system(const std::string& queue, std::span<const std::uint8_t> data,
                                             runtime::BlockingPool& pool);

// A queue name that `lp` gets as one plain argument: not empty, no leading hyphen,
// only ASCII letters, digits, "_", "-", "." and "@".
bool queue_name_ok(std::string_view queue);

// The installed print queues, from `lpstat -e`; empty when it cannot run. Blocks
// the calling thread until `lpstat` has ended.
std::vector<std::string> system_printers();

// The lines of `lpstat -e` output: UTF-8 with invalid sequences replaced, split at
// line feeds, trimmed, empty lines dropped.
std::vector<std::string> queue_lines(std::string_view output);

}  // namespace bridge::printer
