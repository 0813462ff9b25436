#pragma once
// The asynchronous run time: a few threads, each running an io_context of its own
// for the job server, its connections, printer output and timers, beside a pool of
// blocking workers for device work.
//
// A connection lives on one of the threads from start to end, so its steps never
// hand over to another thread and need no strand: every executor given out here
// runs its handlers one at a time.
//
// A listener accepts on a thread of its own. Asio keeps the reactor entry of every
// socket it has opened, for reuse, until its io_context ends, and the entry is made
// by the thread that accepts. Made beside the memory of the connections, one such
// entry left on a page would keep the page from going back to the system after a
// burst of connections has closed; made by a thread that allocates nothing else,
// they lie together.

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/runtime/blocking_pool.hpp"

namespace bridge::runtime {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();  // stops the io_contexts and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first thread's.
  boost::asio::io_context& context() { return *contexts_.front(); }
  boost::asio::any_io_executor executor() { return contexts_.front()->get_executor(); }
  // One per thread, for spreading connections over them.
  std::vector<boost::asio::any_io_executor> executors();
  // The listener's thread: accepting and handing connections over, nothing else.
  boost::asio::any_io_executor listener() { return listener_.get_executor(); }
  BlockingPool& blocking() { return pool_; }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  boost::asio::io_context listener_{1};
  std::vector<Guard> work_;
  std::vector<std::thread> threads_;
  // Last member, so it is destroyed first: its finished jobs still post their
  // results to the io_contexts, which must outlive them.
  BlockingPool pool_;
};

// Why a blocking worker gave no result: the text of the exception that ended it.
struct WorkerFailed {
  std::string text;
};

// f()'s result, or the text of the exception that ended it: a crashed device job
// turns into a reply instead of taking the connection or the pool down.
template <class F>
std::expected<std::invoke_result_t<F&>, WorkerFailed> caught(F& f) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return std::unexpected(WorkerFailed{e.what()});
  } catch (...) {
    return std::unexpected(WorkerFailed{"worker stopped"});
  }
}

// Runs f() on the blocking pool and resumes the awaiting coroutine on its own
// executor with f's result. An exception thrown by f becomes WorkerFailed, so a
// crashed device job turns into a reply instead of taking the connection down.
//
// f must be a named object, which is consumed: g++ 12 destroys a temporary that
// lives across the suspension of a co_await expression twice, so
// `co_await blocking(pool, [s = text] {...})` would crash at run time. Taking an
// lvalue reference turns that mistake into a compile error.
template <class F>
auto blocking(BlockingPool& pool, F& f)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, WorkerFailed>> {
  using R = std::invoke_result_t<F&>;
  using Result = std::expected<R, WorkerFailed>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [&pool](auto handler, F fn) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post([shared, executor, fn = std::move(fn)]() mutable {
          Result out = caught(fn);
          boost::asio::post(executor, [shared, out = std::move(out)]() mutable { (*shared)(std::move(out)); });
        });
      },
      boost::asio::use_awaitable, F(std::move(f)));
}

}  // namespace bridge::runtime
