#include "bridge/runtime/blocking_pool.hpp"

#include <thread>

namespace bridge::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_idle)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_idle_(keep_idle) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  // More queued jobs than waiting workers: start one more, so that no job waits
  // behind another that may block for minutes.
  if (queue_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
  wake_.notify_one();
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // destroy captured state outside the lock
      lock.lock();
    }
    if (stopping_) break;
    ++idle_;
    const bool work = wake_.wait_for(lock, keep_idle_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!work) break;  // idle for too long
  }
  if (--threads_ == 0) all_done_.notify_all();
}

}  // namespace bridge::runtime
