#pragma once
// Loopback TCP stand-ins shared by the tests: a listener, a host that never answers a
// connection attempt, and a port where nothing listens. Plain POSIX, so the tests
// built with the sanitizers can use them too. Everything stays on 127.0.0.1.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bridge/common/fd.hpp"

namespace peers {

using bridge::Fd;

sockaddr_in loopback(std::uint16_t port);

// A TCP socket bound to a free port on 127.0.0.1, not yet listening (connections to
// it are refused until listen()).
Fd bound_socket(std::uint16_t& port);

// A TCP listener on 127.0.0.1 at a free port. Connections complete in the backlog;
// the test takes them with accept() whenever it is ready to play the peer.
class Listener {
 public:
  explicit Listener(int backlog = 8);
  std::uint16_t port() const { return port_; }
  sockaddr_in address() const { return loopback(port_); }
  int fd() const { return fd_.get(); }
  // The next connection; throws when none comes within `limit`.
  Fd accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::uint16_t port_ = 0;  // before fd_: bound_socket() fills it in while fd_ is built
  Fd fd_;
};

// A listener whose backlog is full: a further connection attempt gets no answer, as
// from a host that is switched off.
class SilentHost {
 public:
  SilentHost();
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::vector<Fd> waiting_;
};

// A port on 127.0.0.1 where nothing listens: bound for the life of the process, so
// no other test takes it, but never listening, so a connection is refused.
std::uint16_t closed_port();

// Waits until the link from 127.0.0.1:`from` to 127.0.0.1:`to` is gone from the
// kernel's table of TCP sockets: the end of a link that the other end reset is gone
// once the reset has arrived. Both ends are named: other programs on the machine
// may hold links to a port of the same number (one a listener had before, left
// half-closed). False when it is still there after `limit`.
bool link_gone(std::uint16_t from, std::uint16_t to, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace peers
