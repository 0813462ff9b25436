#include "peers/loopback.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace peers {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

}  // namespace

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

Fd bound_socket(std::uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  sockaddr_in a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  port = ntohs(a.sin_port);
  return fd;
}

Listener::Listener(int backlog) : fd_(bound_socket(port_)) {
  if (::listen(fd_.get(), backlog) != 0) fail("listen");
}

Fd Listener::accept(std::chrono::milliseconds limit) const {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) throw std::runtime_error("no connection to accept");
  Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!c) fail("accept");
  return c;
}

SilentHost::SilentHost() : listener_(0) {
  const sockaddr_in a = listener_.address();
  // Connect until one attempt stays unanswered: from then on the backlog is full.
  for (int i = 0; i < 64; ++i) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!c) fail("socket");
    const int r = ::connect(c.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (r != 0 && errno != EINPROGRESS) fail("connect");
    pollfd p{c.get(), POLLOUT, 0};
    const int ready = r == 0 ? 1 : ::poll(&p, 1, 200);
    waiting_.push_back(std::move(c));
    if (ready == 0) return;
  }
  throw std::runtime_error("could not fill the listen backlog");
}

std::uint16_t closed_port() {
  static std::uint16_t port = 0;
  static const Fd held = bound_socket(port);
  (void)held;
  return port;
}

}  // namespace peers
