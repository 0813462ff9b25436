/*
 * Implements the fake terminal's socket helpers: a hex parser for test bytes, the Peer operations
 * on one accepted blocking socket, and Listener::accept. Each wait is bounded by a deadline,
 * mostly through readable, so a helper gives up at its limit instead of blocking the test. A Peer
 * records both port numbers when it is built, so link_gone can still find the link after its
 * socket is closed.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace terminal_test {

namespace {

using Clock = std::chrono::steady_clock;

// Time left is clamped at 0, so a passed deadline polls without waiting. Poll also reports
// hang-ups and errors, which the caller's recv then sees as 0 or less.
bool readable(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left < 0 ? 0 : left)) > 0;
}

}  // namespace

// Each whitespace-separated token is read as base 16; stoul throws on a token that is not hex.
Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

Peer::Peer(Fd fd) : fd_(std::move(fd)) {
  sockaddr_in near{}, far{};
  socklen_t near_len = sizeof near, far_len = sizeof far;
  // Both ports stay 0 for an empty descriptor or when either lookup fails.
  if (fd_ && ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&near), &near_len) == 0 &&
      ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&far), &far_len) == 0) {
    terminal_port_ = ntohs(near.sin_port);
    bridge_port_ = ntohs(far.sin_port);
  }
}

bool Peer::link_gone(std::chrono::milliseconds limit) const {
  return peers::link_gone(bridge_port_, terminal_port_, limit);
}

void Peer::write(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed link into an error instead of SIGPIPE, and ASSERT_GT
    // then returns from write.
    const auto n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "fake terminal could not write";
    done += static_cast<std::size_t>(n);
  }
}

bool Peer::delivered(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int unacknowledged = 0;
    // SIOCOUTQ gives the bytes still in the send queue, not yet acknowledged by the other end; the
    // loop checks every millisecond.
    if (::ioctl(fd_.get(), SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Bytes Peer::read(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Bytes out;
  std::uint8_t chunk[65536];
  while (out.size() < n && readable(fd_.get(), deadline)) {
    // Asking for no more than the bytes still wanted leaves later bytes in the socket for the next
    // read.
    const auto got = ::recv(fd_.get(), chunk, std::min(sizeof chunk, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

bool Peer::sees_eof(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::uint8_t chunk[4096];
  while (readable(fd_.get(), deadline)) {
    const auto got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got <= 0) return true;
  }
  return false;
}

bool Peer::quiet_for(std::chrono::milliseconds wait) { return !readable(fd_.get(), Clock::now() + wait); }

void Peer::reset() {
  // Lingering with a zero time makes close send a reset.
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

Peer Listener::accept(std::chrono::milliseconds limit) {
  // Polling the listening socket first keeps accept from blocking. A failed wait gives a Peer with
  // no descriptor and ports 0.
  if (!readable(inner_.fd(), Clock::now() + limit)) {
    ADD_FAILURE() << "the bridge did not connect";
    return Peer(Fd());
  }
  return Peer(inner_.accept(limit));
}

}  // namespace terminal_test
