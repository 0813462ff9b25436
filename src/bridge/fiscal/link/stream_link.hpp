#pragma once
// The link over a byte stream: a serial port or a TCP connection. The two differ only
// in how one read is done.

#include <chrono>
#include <variant>

#include "bridge/fiscal/link/link.hpp"
#include "bridge/fiscal/link/serial.hpp"
#include "bridge/fiscal/link/tcp.hpp"

namespace bridge::fiscal::link {

class StreamLink final : public Link {
 public:
  explicit StreamLink(serial::Port port) : stream_(std::move(port)) {}
  explicit StreamLink(TcpStream stream) : stream_(std::move(stream)) {}

  IoResult<void> send(std::span<const std::uint8_t> bytes) override;
  IoResult<Bytes> receive_framed(std::chrono::milliseconds limit, const Framing& framing) override;

 private:
  IoResult<std::size_t> read(std::span<std::uint8_t> into, std::chrono::nanoseconds remaining);

  Bytes buffer_;
  std::variant<serial::Port, TcpStream> stream_;
};

}  // namespace bridge::fiscal::link
