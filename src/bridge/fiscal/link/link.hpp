#pragma once
// Device links: the byte pipe to a fiscal printer or a scale, over a serial port or
// TCP. Everything here blocks the calling thread; a link is used by one thread at a
// time and is closed when dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/link/parity.hpp"

namespace bridge::fiscal::link {

enum class ErrorKind {
  NotFound,           // "unknown printer address", ENOENT, ...
  InvalidInput,       // "unsupported speed", EINVAL
  TimedOut,           // "no reply", ETIMEDOUT
  WouldBlock,         // a serial read without bytes, EAGAIN; retried inside receive_framed
  ConnectionAborted,  // "printer closed the connection", ECONNABORTED
  ConnectionRefused,
  ConnectionReset,
  Interrupted,
  WriteZero,          // "failed to write whole buffer"
  PermissionDenied,
  BrokenPipe,
  Unsupported,        // ENOSYS, EOPNOTSUPP; the scale answers "scale_unsupported" for it
  Other,
};

// The text of a link that waited in vain for the device's reply.
inline constexpr std::string_view no_reply = "no reply";

struct IoError {
  ErrorKind kind;
  std::string text;
  bool operator==(const IoError&) const = default;
};

// The kind and the system's text of an errno value.
IoError os_error(int errnum);

template <class T>
using IoResult = std::expected<T, IoError>;

using Bytes = std::vector<std::uint8_t>;

// Where one frame starts and ends in the receive buffer.
struct Framing {
  enum class Kind { StxEtx, Packet, TextLine, StxCr, Terminator, Fixed };
  Kind kind = Kind::StxEtx;
  std::uint8_t byte = 0;    // Terminator: the end byte; Fixed: the start byte
  std::size_t length = 0;   // Fixed: the frame length

  static Framing stx_etx() { return {Kind::StxEtx}; }
  static Framing packet() { return {Kind::Packet}; }
  static Framing text_line() { return {Kind::TextLine}; }
  static Framing stx_cr() { return {Kind::StxCr}; }
  static Framing terminator(std::uint8_t end) { return {Kind::Terminator, end}; }
  static Framing fixed(std::uint8_t start, std::size_t len) { return {Kind::Fixed, start, len}; }

  struct Bounds {
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive; meaningful only when complete
    bool complete = false;
    bool operator==(const Bounds&) const = default;
  };
  // Nothing when the buffer holds no frame start.
  std::optional<Bounds> bounds(std::span<const std::uint8_t> buffer) const;

  // Bytes an incomplete frame may fill before the buffer is dropped.
  std::size_t limit() const { return kind == Kind::StxEtx ? 2048 : 16384; }
};

class Link {
 public:
  virtual ~Link() = default;
  // Drops whatever is buffered, then writes all bytes.
  virtual IoResult<void> send(std::span<const std::uint8_t> bytes) = 0;
  // One complete frame within the time limit.
  virtual IoResult<Bytes> receive_framed(std::chrono::milliseconds limit, const Framing& framing) = 0;
  IoResult<Bytes> receive(std::chrono::milliseconds limit) { return receive_framed(limit, Framing::stx_etx()); }
};

using LinkBox = std::unique_ptr<Link>;

// Line settings word: baud in bits 0-31, data bits 32-39, stop bits 40-47, parity 48-55.
constexpr std::uint64_t line_settings(std::uint32_t baud, std::uint8_t data_bits, std::uint8_t stop_bits,
                                      Parity parity) {
  return static_cast<std::uint64_t>(baud) | (static_cast<std::uint64_t>(data_bits) << 32) |
         (static_cast<std::uint64_t>(stop_bits) << 40) | (static_cast<std::uint64_t>(parity) << 48);
}

namespace serial {
// Opens a serial device in raw mode with the given line settings.
IoResult<LinkBox> open_with(const std::string& path, std::uint64_t settings);
}  // namespace serial

// Connects to the first resolved address of host:port within the limit.
IoResult<LinkBox> tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace bridge::fiscal::link
