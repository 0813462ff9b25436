#pragma once
// Turns at one resource (a device, the fiscal printer): one holder at a time, the
// others waiting in the order they came. A waiter holds no thread: it is resumed on
// its own executor when the turn reaches it.
//
// A holder that finds the resource dead (a printer that takes nothing, a fiscal
// printer that does not answer) can send away everyone waiting at that moment: each
// would only meet it dead in turn, one full time limit after another.

#include <deque>
#include <mutex>
#include <optional>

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

  // Waits until every earlier taker has had its turn: the turn, or nothing when the
  // wait was ended by send_away_waiting. Not to be raced against a timer: a turn
  // handed to a waiter that has moved on would be lost. The queue must outlive its
  // turns and waiters.
  boost::asio::awaitable<std::optional<Turn>> take();

  // Ends the wait of every taker waiting now, without a turn. The holder keeps its
  // turn; takers that ask later wait behind it as usual.
  void send_away_waiting();

 private:
  struct Waiter {
    // Resumed with true when the turn is its own, false when sent away.
    boost::asio::any_completion_handler<void(bool)> resume;
    // Its executor has work while it waits, as it would for any other operation.
    boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
  };
  void pass_on();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> waiting_;
};

}  // namespace bridge::runtime
