#pragma once
// What the benchmarks share: the open-file limit, the memory figures of a process,
// and a job server of its own in a child process, so that its memory is measured
// alone.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/runtime/runtime.hpp"
#include "bridge/server/fiscal_journal.hpp"
#include "bridge/server/serve.hpp"

namespace bench {

inline void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A memory figure of /proc/PID/status in KiB: "VmRSS" (resident now), "VmHWM" (peak).
inline long status_kib(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A job server with `config` on `threads` threads in a child process of its own,
// listening on 127.0.0.1. Call it before the caller starts any thread: the child
// is a fork. The child's id (or -1), its port in `port`. The child lives until it
// is sent a signal.
inline pid_t start_server_child(std::uint16_t& port, bridge::config::BridgeConfig config, unsigned threads) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    bridge::runtime::Runtime runtime(threads);
    auto acceptor = bridge::server::listen_loopback(runtime.listener(), 0);
    if (!acceptor) ::_exit(2);
    const std::uint16_t bound = acceptor->local_endpoint().port();
    boost::asio::co_spawn(runtime.listener(),
                          bridge::server::serve_on(std::move(*acceptor),
                                                   bridge::make_shared_locked("config", std::move(config)),
                                                   bridge::server::JobLog(), runtime.blocking(),
                                                   std::make_shared<bridge::server::FiscalJournal>(),
                                                   runtime.executors()),
                          boost::asio::detached);
    (void)!::write(ready[1], &bound, sizeof bound);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  const bool got = ::read(ready[0], &port, sizeof port) == sizeof port;
  ::close(ready[0]);
  if (!got) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

}  // namespace bench
