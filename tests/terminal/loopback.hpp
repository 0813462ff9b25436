#pragma once
// Fake payment terminals for the tests: plain blocking sockets on 127.0.0.1 that the
// test thread drives by hand, so each test decides exactly when bytes arrive.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/common/fd.hpp"

namespace terminal_test {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text);  // "02 41 03" -> {0x02, 0x41, 0x03}

using Fd = bridge::Fd;

// The terminal's end of one accepted link.
class Peer {
 public:
  explicit Peer(Fd fd) : fd_(std::move(fd)) {}
  void write(const Bytes& bytes);
  // Exactly n bytes, or fewer when the link ends or `limit` passes first.
  Bytes read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the bridge closes its end within `limit` (bytes before the end are skipped).
  bool sees_eof(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when nothing has arrived and the link is still open after `wait`.
  bool quiet_for(std::chrono::milliseconds wait);
  void close() { fd_ = Fd(); }
  // Closes with a reset instead of an orderly end.
  void reset();

 private:
  Fd fd_;
};

// A listening terminal on 127.0.0.1 at a free port.
class Listener {
 public:
  explicit Listener(int backlog = 8);
  std::uint16_t port() const { return port_; }
  // The next link the bridge opened; fails the test when none comes within `limit`.
  Peer accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Fills the accept queue with links that are never accepted, so that a further
  // connect waits for ever (only meaningful with backlog 0).
  void fill_backlog();

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
  std::vector<Fd> stuck_;
};

// A port on 127.0.0.1 that nothing listens on: bound, so no other test takes it, but
// never listening, so a connect is refused.
class ClosedPort {
 public:
  ClosedPort();
  std::uint16_t port() const { return port_; }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace terminal_test
