#pragma once
// Hands memory freed by large messages back to the system once they have stopped
// coming for a while.
//
// Handing it back after every large message would cost the next one its pages: a
// page given back is faulted in again, zeroed, when it is written next, and a
// stream of 2 MiB jobs would pay that on every job. While large messages keep
// coming their memory is reused; when none has come for `quiet`, it goes back.

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bridge::server {

class IdleTrim : public std::enable_shared_from_this<IdleTrim> {
 public:
  // The trim runs on `executor`, best one that does little else: it walks the
  // allocator's free lists while holding its locks.
  IdleTrim(boost::asio::any_io_executor executor, std::chrono::milliseconds quiet);

  // A large message has been handled; callable from any thread.
  void noted();

 private:
  using Clock = std::chrono::steady_clock;
  void wait();  // on the timer's executor

  std::chrono::milliseconds quiet_;
  boost::asio::steady_timer timer_;
  std::mutex mutex_;
  Clock::time_point last_;
  bool waiting_ = false;
};

}  // namespace bridge::server
