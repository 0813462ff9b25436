#include "bridge/server/idle_trim.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

namespace bridge::server {

IdleTrim::IdleTrim(boost::asio::any_io_executor executor, std::chrono::milliseconds quiet)
    : quiet_(quiet), timer_(std::move(executor)) {}

void IdleTrim::noted() {
  std::lock_guard lock(mutex_);
  last_ = Clock::now();
  if (waiting_) return;  // the waiting timer sees the new time when it fires
  waiting_ = true;
  boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->wait(); });
}

void IdleTrim::wait() {
  Clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    due = last_ + quiet_;
  }
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // the run time is ending
    bool quiet = false;
    {
      std::lock_guard lock(self->mutex_);
      quiet = Clock::now() >= self->last_ + self->quiet_;
      if (quiet) self->waiting_ = false;
    }
    if (!quiet) {
      self->wait();  // another large message came meanwhile
      return;
    }
    ::malloc_trim(0);
  });
}

}  // namespace bridge::server
