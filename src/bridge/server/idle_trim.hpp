#pragma once
// Hands memory freed by large messages back to the system once they have stopped
// coming for a while.
//
// Handing it back after every large message would cost the next one its pages: a
// page given back is faulted in again, zeroed, when it is written next, and a
// stream of 2 MiB jobs would pay that on every job. While large messages keep
// coming their memory is reused; when none has come for `quiet`, it goes back.
//
// A message's memory comes from the allocator's arena of the thread that reads it,
// and what such an arena holds free at its end goes back only when a block freed
// there finds more of it than the trim threshold; malloc_trim() leaves it. Left so,
// each thread kept up to twice the largest message: some 250 MiB for eight threads.
// So the threshold is held high while messages come and lowered for a moment when
// they have stopped, while a large block is freed on each of `threads`.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bridge::server {

class IdleTrim : public std::enable_shared_from_this<IdleTrim> {
 public:
  // The trim runs on `executor`, which had best do little else: it walks the
  // allocator's free lists while holding their locks. `threads`: where large
  // messages are read.
  IdleTrim(boost::asio::any_io_executor executor, std::vector<boost::asio::any_io_executor> threads,
           std::chrono::milliseconds quiet);

  // A large message has been handled; callable from any thread.
  void noted();

 private:
  using Clock = std::chrono::steady_clock;
  // On `executor_`. The timer belongs to the wait alone, not to this object, which
  // connections on other io_contexts hold and may release after the executor's
  // io_context is gone.
  void wait(std::shared_ptr<boost::asio::steady_timer> timer);
  // On `executor_`, once quiet.
  void trim();

  boost::asio::any_io_executor executor_;
  std::vector<boost::asio::any_io_executor> threads_;
  std::chrono::milliseconds quiet_;
  std::mutex mutex_;
  Clock::time_point last_;
  bool waiting_ = false;
};

}  // namespace bridge::server
