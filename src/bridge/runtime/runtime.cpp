#include "bridge/runtime/runtime.hpp"

namespace bridge::runtime {

namespace {

// An exception out of a handler (an allocation that failed inside an operation of
// one connection) ends that handler, and with it the task whose operation it was:
// Asio destroys a task whose operation is gone. The thread runs on for the other
// tasks it carries; Asio lets run() go on after such an exception.
void run_on(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned threads) {
  const unsigned count = threads == 0 ? 1 : threads;
  for (unsigned i = 0; i < count; ++i) {
    // Run by one thread only: Asio then takes no lock for work its thread posts.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  work_.push_back(boost::asio::make_work_guard(listener_));
  for (auto& context : contexts_) {
    threads_.emplace_back([io = context.get()] { run_on(*io); });
  }
  // The listener's task holds the listening socket: lost to such an exception, it
  // would leave a window that shows an address nobody answers on, so there an
  // exception still ends the program.
  threads_.emplace_back([this] { listener_.run(); });
}

Runtime::~Runtime() {
  work_.clear();
  for (auto& context : contexts_) context->stop();
  listener_.stop();
  for (auto& t : threads_) t.join();
}

std::vector<boost::asio::any_io_executor> Runtime::executors() {
  std::vector<boost::asio::any_io_executor> out;
  for (auto& context : contexts_) out.push_back(context->get_executor());
  return out;
}

}  // namespace bridge::runtime
