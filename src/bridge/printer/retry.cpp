#include <boost/asio/steady_timer.hpp>

#include "bridge/printer/printer.hpp"
#include "bridge/runtime/until.hpp"

namespace bridge::printer {

namespace asio = boost::asio;

asio::awaitable<SendResult> send_with_retry(config::PrinterConfig printer, std::span<const std::uint8_t> data,
                                            std::vector<std::chrono::milliseconds> delays,
                                            runtime::BlockingPool& pool, NetworkLimits limits) {
  auto last = co_await send(printer, data, pool, limits);
  if (last) co_return 1u;
  std::uint32_t number = 1;
  for (const auto delay : delays) {
    // Measured from the end of the failed attempt, so a slow failure does not eat
    // into the pause before the next try.
    co_await runtime::sleep_until(runtime::Clock::now() + delay);
    ++number;
    last = co_await send(printer, data, pool, limits);
    if (last) co_return number;
  }
  co_return std::unexpected(last.error());
}

}  // namespace bridge::printer
