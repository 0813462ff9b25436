#pragma once
// What any local process may do to the job server without a pairing code: keep
// thousands of connections open, each having sent the start of a request head and
// nothing more, and make each again as soon as the server closes it. Pages that
// connect meanwhile are timed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The flood, on a thread of its own until it is destroyed: `connections` at once to
// 127.0.0.1:port, from many addresses of 127.0.0.0/8 (one address alone would run out
// of ports), with non-blocking sockets, each sending `sent`.
class HeadFlood {
 public:
  HeadFlood(std::uint16_t port, std::size_t connections, std::string sent);
  ~HeadFlood();
  HeadFlood(const HeadFlood&) = delete;
  HeadFlood& operator=(const HeadFlood&) = delete;

  // Connections made so far, the first ones included.
  std::uint64_t made() const { return made_.load(); }
  // Connections the server has closed so far.
  std::uint64_t closed() const { return closed_.load(); }

 private:
  void run(std::stop_token stop);

  const std::uint16_t port_;
  const std::size_t connections_;
  const std::string sent_;
  std::atomic<std::uint64_t> made_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::jthread thread_;
};

// A page that sent its whole upgrade request at once: what it got and how long it
// waited for it.
struct PageVisit {
  bool upgraded = false;
  std::string failure;  // when not upgraded: what happened instead
  std::chrono::milliseconds waited{};
  std::chrono::milliseconds connected{};  // of that, until the connection was made
};

// `count` pages, one every `every`, each connecting, sending its whole upgrade
// request with `target` and waiting at most `limit` for the head of the answer.
std::vector<PageVisit> visit_pages(std::uint16_t port, const std::string& target, int count,
                                   std::chrono::milliseconds every, std::chrono::milliseconds limit);

}  // namespace testing_support
