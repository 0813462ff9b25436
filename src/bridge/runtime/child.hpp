#pragma once
// The end of a child process, seen by the run time instead of a waiting thread.

#include <sys/types.h>

#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/runtime/blocking_pool.hpp"

namespace bridge::runtime {

// The wait status of an ended child (as waitpid gives it), or nothing when it could
// not be collected.
using ChildStatus = std::optional<int>;

// Calls `ended` once, with the child's status, when `pid` has ended; the child is
// collected then, so it never lingers as a zombie, and it is never signalled.
//
// A child that hangs holds no thread: its end is watched through a pidfd on
// `executor`. Only when no pidfd can be had (no descriptors left) does a blocking
// worker of `pool` wait for it instead.
void watch_child(const boost::asio::any_io_executor& executor, pid_t pid, BlockingPool& pool,
                 std::function<void(ChildStatus)> ended);

}  // namespace bridge::runtime
