/*
 * Gives one resource to one holder at a time, in arrival order, by suspending coroutines instead
 * of blocking threads. take either claims a free resource at once or queues its completion handler
 * with a work guard on the handler's executor. Releasing a Turn calls pass_on, which hands the
 * turn straight to the first waiter or marks the resource free. held_ and waiting_ are shared
 * under mutex_, and every resumption is posted after the lock is dropped.
 */
#include "bridge/runtime/turns.hpp"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::runtime {

namespace asio = boost::asio;

TurnQueue::Turn::Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}

TurnQueue::Turn& TurnQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The turn this object held is passed on first, before it takes over the other's.
    release();
    queue_ = std::exchange(other.queue_, nullptr);
  }
  return *this;
}

void TurnQueue::Turn::release() {
  if (auto* queue = std::exchange(queue_, nullptr)) queue->pass_on();
}

asio::awaitable<std::optional<TurnQueue::Turn>> TurnQueue::take() {
  const bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this](auto handler) {
        // A free turn is also resumed by a post, so the caller never resumes inside the initiation
        // itself.
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        std::unique_lock lock(mutex_);
        if (held_) {
          waiting_.push_back(Waiter{std::move(handler), asio::make_work_guard(executor)});
          return;
        }
        // held_ stays true from here until pass_on finds no waiter.
        held_ = true;
        lock.unlock();
        asio::post(executor, asio::append(std::move(handler), true));
      },
      asio::use_awaitable);
  if (!granted) co_return std::nullopt;
  co_return Turn(this);
}

void TurnQueue::pass_on() {
  std::unique_lock lock(mutex_);
  if (waiting_.empty()) {
    held_ = false;
    return;
  }
  // The turn goes straight to the next waiter: nobody can take it in between.
  Waiter next = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  const auto executor = next.work.get_executor();
  asio::post(executor, asio::append(std::move(next.resume), true));
}

void TurnQueue::send_away_waiting() {
  std::deque<Waiter> sent;
  {
    std::lock_guard lock(mutex_);
    // held_ is untouched, so the holder keeps its turn and later takers queue behind it.
    sent.swap(waiting_);
  }
  for (auto& waiter : sent) {
    const auto executor = waiter.work.get_executor();
    asio::post(executor, asio::append(std::move(waiter.resume), false));
  }
}

}  // namespace bridge::runtime
