#pragma once
// Turns at one resource (a device, the fiscal printer): one holder at a time, the
// others waiting in the order they came. A waiter holds no thread: it is resumed on
// its own executor when the turn reaches it.

#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace bridge::runtime {

class TurnQueue {
 public:
  // The turn of one holder; dropping it hands the turn to the next waiter.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    void release();

   private:
    friend class TurnQueue;
    explicit Turn(TurnQueue* queue) : queue_(queue) {}
    TurnQueue* queue_ = nullptr;
  };

  TurnQueue() = default;
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Waits until every earlier taker has had its turn. Not to be raced against a
  // timer: a turn handed to a waiter that has moved on would be lost. The queue must
  // outlive its turns and waiters.
  boost::asio::awaitable<Turn> take();

 private:
  struct Waiter {
    boost::asio::any_completion_handler<void()> resume;
    // Its executor has work while it waits, as it would for any other operation.
    boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
  };
  void pass_on();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> waiting_;
};

}  // namespace bridge::runtime
