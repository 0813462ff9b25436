#pragma once
// Threads for work that blocks: device I/O, file writes, name look-ups.
//
// A job never waits for another job to finish, so the pool grows instead of
// queueing: a fiscal printer's report of minutes must not hold up a path printer.
// Work that waits for its turn at a device waits on the run time, not in here.
// Idle threads stay for a while to be reused, then end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace bridge::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_idle = std::chrono::seconds(10));
  ~BlockingPool();  // waits for running jobs; queued jobs still run
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  std::chrono::milliseconds keep_idle_;
  bool stopping_ = false;
};

}  // namespace bridge::runtime
