/*
 * Implements a Link over a serial port or a TCP stream held in a variant, with one receive buffer
 * that outlives each call. send empties that buffer before writing. receive_framed reads into it
 * until the framing reports a complete frame, returns that frame, and keeps any bytes after it for
 * the next receive.
 */
#include "bridge/fiscal/link/stream_link.hpp"

#include <algorithm>
#include <array>

namespace bridge::fiscal::link {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 512;
// Enough of "<packet" to survive a read that cut the opening tag in two.
constexpr std::size_t kPacketTail = 6;

bool retried(ErrorKind kind) {
  // These only mean nothing came within one read's wait; receive_framed then reads again until its
  // own deadline.
  return kind == ErrorKind::WouldBlock || kind == ErrorKind::TimedOut || kind == ErrorKind::Interrupted;
}

}  // namespace

IoResult<void> StreamLink::send(std::span<const std::uint8_t> bytes) {
  // Whatever arrived since the last frame belongs to an earlier exchange.
  buffer_.clear();
  return std::visit([&](auto& s) { return s.write_all(bytes); }, stream_);
}

IoResult<std::size_t> StreamLink::read(std::span<std::uint8_t> into, std::chrono::nanoseconds remaining) {
  if (auto* port = std::get_if<serial::Port>(&stream_)) return port->read(into);
  return std::get<TcpStream>(stream_).read(into, remaining);
}

IoResult<Bytes> StreamLink::receive_framed(std::chrono::milliseconds limit, const Framing& framing) {
  const auto deadline = Clock::now() + limit;
  std::array<std::uint8_t, kReadSize> scratch;
  for (;;) {
    // The buffer is searched before any read, so a frame left by the previous call is returned at
    // once, even with a zero limit.
    if (const auto b = framing.bounds(buffer_)) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(b->start));
      if (b->complete) {
        const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(b->end - b->start);
        Bytes frame(buffer_.begin(), end);
        buffer_.erase(buffer_.begin(), end);
        return frame;
      }
      if (buffer_.size() > framing.limit()) buffer_.clear();
    } else if (framing.kind == Framing::Kind::Packet) {
      const std::size_t keep = std::min(buffer_.size(), kPacketTail);
      buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(keep));
    } else {
      buffer_.clear();
    }

    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(IoError{ErrorKind::TimedOut, std::string(no_reply)});

    // The TCP stream turns the time left into its socket time-out; the serial port ignores it and
    // gives up after its own 0.1 s.
    const auto got = read(scratch, deadline - now);
    if (!got) {
      if (retried(got.error().kind)) continue;
      return std::unexpected(got.error());
    }
    buffer_.insert(buffer_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

}  // namespace bridge::fiscal::link
