/*
 * Reads and adjusts the test process's open-file limit and reads kernel counters from /proc, with
 * one small function for each.
 */
#include "support/process.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

bool open_files_at_least(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  // The soft limit may be raised up to the hard limit without privilege; a hard limit of
  // RLIM_INFINITY allows any value.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::size_t unread_by_server(std::uint16_t port) {
  char local_port[8];
  // /proc/net/tcp writes ports as four uppercase hex digits after a colon, so port 8080 is matched
  // as :1F90.
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // Established connections whose local end is the server's (tx_queue:rx_queue).
    const auto colon = queues.find(':');
    // State 01 is ESTABLISHED. Matching the local port keeps the server's ends and skips the
    // clients' ends of the same connections.
    if (state != "01" || !local.ends_with(local_port) || colon == std::string::npos) continue;
    unread += std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return unread;
}

std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The count follows the label; stoul skips the whitespace before it.
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

}  // namespace testing_support
