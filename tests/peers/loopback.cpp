#include "peers/loopback.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace peers {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// The port of an "address:port" field of the kernel's table, in hexadecimal.
std::uint16_t port_of(const std::string& field) {
  const auto colon = field.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
}

// Whether the kernel's table of TCP sockets (/proc/net/tcp) lists the link from
// 127.0.0.1:`from` to 127.0.0.1:`to`. Each line: slot, local address:port, remote
// address:port, state, ... in hexadecimal. The remains of a link that ended in
// order (TIME_WAIT, 06) are no link.
bool listed(std::uint16_t from, std::uint16_t to) {
  const std::string loopback_address = "0100007F";  // 127.0.0.1, as the table writes it
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "06" || !local.starts_with(loopback_address) || !remote.starts_with(loopback_address)) continue;
    if (port_of(local) == from && port_of(remote) == to) return true;
  }
  return false;
}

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

bool link_gone(std::uint16_t from, std::uint16_t to, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!listed(from, to)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace peers
