#include "bridge/server/idle_trim.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

namespace bridge::server {

IdleTrim::IdleTrim(boost::asio::any_io_executor executor, std::chrono::milliseconds quiet)
    : executor_(std::move(executor)), quiet_(quiet) {}

void IdleTrim::noted() {
  std::lock_guard lock(mutex_);
  last_ = Clock::now();
  if (waiting_) return;  // the waiting timer sees the new time when it fires
  waiting_ = true;
  boost::asio::post(executor_, [self = shared_from_this()] {
    self->wait(std::make_shared<boost::asio::steady_timer>(self->executor_));
  });
}

void IdleTrim::wait(std::shared_ptr<boost::asio::steady_timer> timer) {
  Clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    due = last_ + quiet_;
  }
  timer->expires_at(due);
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
    if (ec) return;  // the run time is ending
    bool quiet = false;
    {
      std::lock_guard lock(self->mutex_);
      quiet = Clock::now() >= self->last_ + self->quiet_;
      if (quiet) self->waiting_ = false;
    }
    if (!quiet) {
      self->wait(timer);  // another large message came meanwhile
      return;
    }
    ::malloc_trim(0);
  });
}

}  // namespace bridge::server
