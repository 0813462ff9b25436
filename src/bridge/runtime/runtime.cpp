#include "bridge/runtime/runtime.hpp"

namespace bridge::runtime {

Runtime::Runtime(unsigned threads)
    : io_(static_cast<int>(threads == 0 ? 1 : threads)), work_(boost::asio::make_work_guard(io_)) {
  for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace bridge::runtime
