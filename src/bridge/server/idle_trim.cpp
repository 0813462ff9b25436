#include "bridge/server/idle_trim.hpp"

#include <malloc.h>

#include <cstdlib>

#include <boost/asio/post.hpp>

namespace bridge::server {

namespace {

// The allocator's own limits once messages of up to 16 MiB have come and gone: a
// block of a message's size stays in the arena for the next one, as does twice
// that at an arena's end.
constexpr int arena_blocks_up_to = 32 << 20;
constexpr int kept_at_arena_end = 64 << 20;
// Freed on a thread, a block of this size makes its arena give back its free end.
constexpr std::size_t trimming_block = 128 * 1024;

}  // namespace

IdleTrim::IdleTrim(boost::asio::any_io_executor executor, std::vector<boost::asio::any_io_executor> threads,
                   std::chrono::milliseconds quiet)
    : executor_(std::move(executor)), threads_(std::move(threads)), quiet_(quiet) {}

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
    self->trim();
  });
}

void IdleTrim::trim() {
  // Fixed, not moved by glibc with the blocks it has seen: the block freed below then
  // comes from the arena too.
  ::mallopt(M_MMAP_THRESHOLD, arena_blocks_up_to);
  ::mallopt(M_TRIM_THRESHOLD, 0);
  // Counted down on executor_, once by this call and once by each thread.
  auto left = std::make_shared<std::size_t>(threads_.size() + 1);
  const auto done = [left] {
    if (--*left > 0) return;
    ::mallopt(M_TRIM_THRESHOLD, kept_at_arena_end);
    ::malloc_trim(0);
  };
  for (const auto& thread : threads_) {
    boost::asio::post(thread, [back = executor_, done] {
      // Through a volatile, or the compiler drops the pair as doing nothing.
      void* volatile block = std::malloc(trimming_block);
      std::free(block);
      boost::asio::post(back, done);
    });
  }
  done();
}

}  // namespace bridge::server
