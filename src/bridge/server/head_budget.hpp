#pragma once
// The memory of upgrade request heads still being read, capped over all the
// server's connections.
//
// A head may take up to 64 KiB, and any local process, paired or not, may open
// connections that send most of one and wait: without a cap, what they hold is
// bounded only by the open-file limit. Past the cap the oldest unfinished heads are
// closed. A page sends its whole head at once, so it is among the newest and gets
// through; heads that linger make room for it.
//
// A closed head's memory is free only once its connection has run to its end on its
// own thread, which may be busy with many others first. Until then it still counts,
// and a head that needs room waits for it instead of taking it: what the heads hold
// stays within the cap however far the closing lags behind.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bridge::server {

class HeadBudget : public std::enable_shared_from_this<HeadBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeadBudget(std::size_t bytes) : limit_(bytes) {}

  // One unfinished head's part of the budget, held by its connection while it reads
  // the head, on the connection's executor; given back when destroyed.
  class Share {
   public:
    Share(std::shared_ptr<HeadBudget> budget, std::uint64_t age, const boost::asio::any_io_executor& executor,
          std::function<void()> close);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Counts `bytes` more, before they are allocated. Past the cap the oldest heads
    // are closed to make room, and this one waits for it until `deadline`. False when
    // this head has been closed itself (the oldest, or while it waited) or the
    // deadline has passed: it must then end without the bytes.
    boost::asio::awaitable<bool> grow(std::size_t bytes, Clock::time_point deadline);

   private:
    friend class HeadBudget;
    std::shared_ptr<HeadBudget> budget_;
    const std::uint64_t age_;
    std::function<void()> close_;
    boost::asio::steady_timer wake_;  // cancelled when the room is there or the head closed
  };

  // A share for a head read on `executor`, newer than every other. When it must make
  // room, `close` runs on `executor`, and only while the share lives: a connection
  // runs on one executor, so a share alive there is a head still being read.
  std::shared_ptr<Share> open(const boost::asio::any_io_executor& executor, std::function<void()> close);

 private:
  struct Head {
    std::size_t bytes = 0;   // counted
    std::size_t wanted = 0;  // waited for, when in waiting_
    std::uint64_t ticket = 0;
    bool granted = false;  // the wait is over: `wanted` has been counted
    boost::asio::any_io_executor executor;
    // Only ever locked on `executor`, where the share lives and dies.
    std::weak_ptr<Share> share;
  };
  enum class Step { stop, wake };
  struct Notice {
    std::uint64_t age;
    boost::asio::any_io_executor executor;
    std::weak_ptr<Share> share;
    Step step;
  };
  using Notices = std::vector<Notice>;
  enum class Asked { counted, waiting, closed };

  // All but send() under mutex_; send() after it is let go.
  Asked ask(std::uint64_t age, std::size_t bytes, Notices& notices);
  std::optional<bool> after_wait(std::uint64_t age, bool timed_out, Notices& notices);
  void release(std::uint64_t age, Notices& notices);
  void close(std::map<std::uint64_t, Head>::iterator head, Notices& notices);
  void grant_waiting(Notices& notices);
  static void send(const Notices& notices);

  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t used_ = 0;     // counted by every share alive, closed ones too until they go
  std::size_t leaving_ = 0;  // of that, by closed ones
  std::size_t wanted_ = 0;   // waited for
  std::uint64_t next_age_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, Head> open_;     // by age, the oldest first
  std::map<std::uint64_t, Head> closed_;   // closed to make room, not yet gone
  std::map<std::uint64_t, std::uint64_t> waiting_;  // ticket to age, in the order they asked
};

}  // namespace bridge::server
