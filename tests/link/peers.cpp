#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace link_test {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

Pty::Pty() {
  int m = -1;
  int s = -1;
  char name[128] = {};
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) fail("openpty");
  master = Fd(m);
  path = name;
  termios t{};
  if (::tcgetattr(m, &t) != 0) fail("tcgetattr master");
  ::cfmakeraw(&t);
  if (::tcsetattr(m, TCSANOW, &t) != 0) fail("tcsetattr master");
  // The link under test opens the slave by its path; when it closes it, the master sees the hang-up.
  ::close(s);
}

termios Pty::slave_settings() const {
  Fd s(::open(path.c_str(), O_RDWR | O_NOCTTY));
  if (!s) fail("open slave");
  termios t{};
  if (::tcgetattr(s.get(), &t) != 0) fail("tcgetattr slave");
  return t;
}

void Pty::set_slave_settings(const termios& t) const {
  Fd s(::open(path.c_str(), O_RDWR | O_NOCTTY));
  if (!s) fail("open slave");
  if (::tcsetattr(s.get(), TCSANOW, &t) != 0) fail("tcsetattr slave");
}

Listener::Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) fail("socket");
  const sockaddr_in a = loopback(0);
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(fd_.get(), backlog) != 0) fail("listen");
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&got), &len) != 0) fail("getsockname");
  port_ = ntohs(got.sin_port);
}

sockaddr_in Listener::address() const { return loopback(port_); }

Fd Listener::accept() const {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("no connection to accept");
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
  // Bound but not listening: connections are refused, and no one else gets the port meanwhile.
  static const Fd held = [] {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(0);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
    return fd;
  }();
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (::getsockname(held.get(), reinterpret_cast<sockaddr*>(&got), &len) != 0) fail("getsockname");
  return ntohs(got.sin_port);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_some(int fd, std::size_t n, std::chrono::milliseconds wait) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::vector<std::uint8_t> bytes(std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); }

}  // namespace link_test
