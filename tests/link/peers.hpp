#pragma once
// Small device stand-ins for the link tests: a pseudo-terminal pair in place of a
// serial cable, and loopback TCP listeners in place of a printer or scale. Plain POSIX,
// so these tests also build with the sanitizers.

#include <netinet/in.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/common/fd.hpp"

namespace link_test {

using bridge::Fd;

// A pseudo-terminal: the link opens `path` (the slave); the test plays the device on
// the raw master.
struct Pty {
  Pty();
  Fd master;
  std::string path;

  termios slave_settings() const;     // read through a fresh descriptor of the slave
  void set_slave_settings(const termios& t) const;
};

// A TCP listener on 127.0.0.1. Connections complete in the backlog; the test takes
// them with accept() whenever it is ready to play the peer.
class Listener {
 public:
  explicit Listener(int backlog = 8);
  std::uint16_t port() const { return port_; }
  sockaddr_in address() const;
  Fd accept() const;

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// A listener whose backlog is full: a new connection attempt gets no answer.
class SilentHost {
 public:
  SilentHost();
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::vector<Fd> waiting_;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port();

void write_all(int fd, std::string_view bytes);
// Reads exactly n bytes, or fewer when the peer closes or nothing comes for `wait`.
std::string read_some(int fd, std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(2));

std::string text(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytes(std::string_view text);

}  // namespace link_test
