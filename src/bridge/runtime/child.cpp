#include "bridge/runtime/child.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 takes Asio's recycling allocator of coroutine frames for a mismatched
// new/delete pair and warns; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bridge::runtime {

namespace asio = boost::asio;

namespace {

ChildStatus collect(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

void collect_on_worker(pid_t pid, BlockingPool& pool, std::function<void(ChildStatus)> ended) {
  pool.post([pid, ended = std::move(ended)] { ended(collect(pid)); });
}

// A pidfd becomes readable when its process has ended; waitpid then returns at once.
asio::awaitable<void> await_end(asio::posix::stream_descriptor pidfd, pid_t pid, BlockingPool& pool,
                                std::function<void(ChildStatus)> ended) {
  auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
  if (ec) {
    collect_on_worker(pid, pool, std::move(ended));
    co_return;
  }
  ended(collect(pid));
}

}  // namespace

void watch_child(const asio::any_io_executor& executor, pid_t pid, BlockingPool& pool,
                 std::function<void(ChildStatus)> ended) {
  // Through syscall(): the C library's header of pidfd_open lacks C linkage for C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
  if (fd < 0) {
    collect_on_worker(pid, pool, std::move(ended));
    return;
  }
  asio::co_spawn(executor, await_end(asio::posix::stream_descriptor(executor, fd), pid, pool, std::move(ended)),
                 asio::detached);
}

}  // namespace bridge::runtime
