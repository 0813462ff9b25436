#pragma once
// Fake payment terminals for the tests: plain blocking sockets on 127.0.0.1 that the
// test thread drives by hand, so each test decides exactly when bytes arrive.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/common/fd.hpp"
#include "peers/loopback.hpp"

namespace terminal_test {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text);  // "02 41 03" -> {0x02, 0x41, 0x03}

using Fd = bridge::Fd;

// The terminal's end of one accepted link.
class Peer {
 public:
  explicit Peer(Fd fd);
  void write(const Bytes& bytes);
  // True once the bridge's end has taken every byte written so far (its kernel has
  // acknowledged them), within `limit`: what the bridge reads next finds them there.
  bool delivered(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Exactly n bytes, or fewer when the link ends or `limit` passes first.
  Bytes read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the bridge closes its end within `limit` (bytes before the end are skipped).
  bool sees_eof(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when nothing has arrived and the link is still open after `wait`.
  bool quiet_for(std::chrono::milliseconds wait);
  void close() { fd_ = Fd(); }
  // Closes with a reset instead of an orderly end.
  void reset();
  // True once the bridge's end of this link has gone too, within `limit`.
  bool link_gone(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  Fd fd_;
  std::uint16_t bridge_port_ = 0;    // the bridge's end
  std::uint16_t terminal_port_ = 0;  // this end
};

// A listening terminal on 127.0.0.1 at a free port.
class Listener {
 public:
  explicit Listener(int backlog = 8) : inner_(backlog) {}
  std::uint16_t port() const { return inner_.port(); }
  // The next link the bridge opened; fails the test when none comes within `limit`.
  Peer accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  peers::Listener inner_;
};

using peers::closed_port;
using peers::SilentHost;

}  // namespace terminal_test
