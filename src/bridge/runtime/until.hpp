#pragma once
// Waiting with a time limit, without holding a thread: for a moment, for a result
// handed over from elsewhere, for work on the blocking pool.

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/runtime/runtime.hpp"

namespace bridge::runtime {

using Clock = std::chrono::steady_clock;

inline boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// One result handed over from elsewhere (a blocking worker, a child's end) to the
// task that waits for it.
template <class T>
using ResultChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
std::shared_ptr<ResultChannel<T>> result_channel(const boost::asio::any_io_executor& executor) {
  return std::make_shared<ResultChannel<T>>(executor, 1);
}

// The result sent on `channel`, or nothing when the deadline passes first. A result
// sent later is dropped with the channel.
template <class T>
boost::asio::awaitable<std::optional<T>> receive_until(std::shared_ptr<ResultChannel<T>> channel,
                                                       Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                         sleep_until(deadline));
  if (first.index() != 0) co_return std::nullopt;
  auto& [ec, out] = std::get<0>(first);
  if (ec) co_return std::nullopt;
  co_return std::move(out);
}

// Runs f on the blocking pool. Nothing when the deadline passes first; the work
// then goes on to its end and its result is dropped.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<std::expected<R, WorkerFailed>>> blocking_until(
    BlockingPool& pool, Clock::time_point deadline, F f) {
  using Out = std::expected<R, WorkerFailed>;
  auto channel = result_channel<Out>(co_await boost::asio::this_coro::executor);
  pool.post([channel, f = std::move(f)]() mutable {
    Out out = caught(f);
    channel->try_send(boost::system::error_code{}, std::move(out));
  });
  co_return co_await receive_until<Out>(std::move(channel), deadline);
}

}  // namespace bridge::runtime
