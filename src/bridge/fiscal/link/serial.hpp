#pragma once
// An open serial device.

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bridge/common/fd.hpp"
#include "bridge/fiscal/link/link.hpp"

namespace bridge::fiscal::link::serial {

class Port {
 public:
  explicit Port(Fd fd) noexcept : fd_(std::move(fd)) {}

  IoResult<void> write_all(std::span<const std::uint8_t> bytes);

  // One read of the device. The line is set to give up after 0.1 s without bytes;
  // that gives a would-block "no data yet". A line that is hung up gives the
  // connection-aborted "printer closed the connection", as a closed TCP peer does.
  IoResult<std::size_t> read(std::span<std::uint8_t> into);

  int native_handle() const noexcept { return fd_.get(); }

 private:
  Fd fd_;
};

// The speed constant of an accepted line speed; nothing for any other.
std::optional<speed_t> speed_constant(std::uint32_t baud);

// Turns the device's current settings into raw mode with the line settings word
// (speed, data bits, stop bits, parity), without software flow control or input
// parity checking; every other control flag stays as it was.
// An unaccepted speed gives the invalid-input "unsupported speed".
IoResult<void> configure(termios& tio, std::uint64_t settings);

}  // namespace bridge::fiscal::link::serial
