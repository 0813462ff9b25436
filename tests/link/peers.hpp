#pragma once
// Small device stand-ins for the link tests: a pseudo-terminal pair in place of a
// serial cable, and the loopback TCP peers in place of a printer or scale. Plain POSIX,
// so these tests also build with the sanitizers.

#include <netinet/in.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/common/fd.hpp"
#include "peers/loopback.hpp"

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

using peers::closed_port;
using peers::Listener;
using peers::SilentHost;

void write_all(int fd, std::string_view bytes);
// Waits until the other end's TCP stack has acknowledged every byte written on the
// socket `fd`, so they wait in its receive buffer for its next read; at most `limit`.
void wait_acknowledged(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Reads exactly n bytes, or fewer when the peer closes or nothing comes for `wait`.
std::string read_some(int fd, std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(2));

std::string text(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytes(std::string_view text);

}  // namespace link_test
