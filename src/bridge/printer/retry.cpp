#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/printer/printer.hpp"
#include "bridge/printer/until.hpp"

namespace bridge::printer {

namespace asio = boost::asio;

namespace {

asio::awaitable<SendResult> attempts(config::PrinterConfig printer, std::span<const std::uint8_t> data,
                                     std::vector<std::chrono::milliseconds> delays, runtime::BlockingPool& pool) {
  auto last = co_await send(printer, data, pool);
  if (last) co_return 1u;
  std::uint32_t number = 1;
  for (const auto delay : delays) {
    // Measured from the end of the failed attempt, so a slow failure does not eat
    // into the pause before the next try.
    co_await detail::sleep_until(detail::Clock::now() + delay);
    ++number;
    last = co_await send(printer, data, pool);
    if (last) co_return number;
  }
  co_return std::unexpected(last.error());
}

}  // namespace

asio::awaitable<SendResult> send_with_retry(config::PrinterConfig printer, std::span<const std::uint8_t> data,
                                            std::vector<std::chrono::milliseconds> delays,
                                            runtime::BlockingPool& pool) {
  // On a strand of its own, so that the time limits of an attempt and the work they
  // guard never run at the same moment, whatever executor the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, attempts(std::move(printer), data, std::move(delays), pool),
                                    asio::use_awaitable);
}

}  // namespace bridge::printer
