#pragma once
// A connected TCP stream and the steps of opening one.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bridge/common/fd.hpp"
#include "bridge/fiscal/link/link.hpp"

namespace bridge::fiscal::link {

class TcpStream {
 public:
  explicit TcpStream(Fd fd) noexcept : fd_(std::move(fd)) {}

  // Whole write under the write time-out set when the stream was opened.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);

  // One read waiting at most `timeout` (at least 1 ms). A peer that closed gives a
  // connection-aborted "printer closed the connection".
  IoResult<std::size_t> read(std::span<std::uint8_t> into, std::chrono::nanoseconds timeout);

  int native_handle() const noexcept { return fd_.get(); }

 private:
  Fd fd_;
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// Every address that host and port resolve to, in the resolver's order.
IoResult<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port);

// The error of a failed getaddrinfo call: a name without any address is the
// not-found "unknown printer address", everything else the resolver's own error.
IoError resolver_error(int code, int errnum);

// Connects to the first address only, within the limit; the others are never tried.
IoResult<LinkBox> connect_first(std::span<const SocketAddress> addresses, std::chrono::milliseconds limit);

}  // namespace bridge::fiscal::link
