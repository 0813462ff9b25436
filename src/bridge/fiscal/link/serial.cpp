#include "bridge/fiscal/link/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/fiscal/link/stream_link.hpp"

namespace bridge::fiscal::link::serial {

namespace {

IoError write_zero() { return {ErrorKind::WriteZero, "failed to write whole buffer"}; }
IoError closed() { return {ErrorKind::ConnectionAborted, "printer closed the connection"}; }

}  // namespace

std::optional<speed_t> speed_constant(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return std::nullopt;
  }
}

IoResult<void> Port::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::size_t> Port::read(std::span<std::uint8_t> into) {
  // A hung-up line (a pulled USB adapter, a printer switched off) reads nothing at
  // once, for ever: taken for silence it would be read again and again until the time
  // limit, at full speed. Poll tells the two apart.
  for (bool again = false;; again = true) {
    const ssize_t n = ::read(fd_.get(), into.data(), into.size());
    if (n < 0) return std::unexpected(os_error(errno));
    if (n > 0) return static_cast<std::size_t>(n);
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) p.revents = 0;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return std::unexpected(closed());
    if ((p.revents & POLLIN) == 0) return std::unexpected(IoError{ErrorKind::WouldBlock, "no data yet"});
    // Readable: bytes may have come just after the read gave up waiting, and the next
    // read takes them. Readable twice and still nothing is the end of the line.
    if (again) return std::unexpected(closed());
  }
}

IoResult<void> configure(termios& tio, std::uint64_t settings) {
  const auto baud = static_cast<std::uint32_t>(settings & 0xFFFF'FFFFu);
  const auto data_bits = static_cast<std::uint8_t>((settings >> 32) & 0xFF);
  const auto stop_bits = static_cast<std::uint8_t>((settings >> 40) & 0xFF);
  const auto parity = static_cast<std::uint8_t>((settings >> 48) & 0xFF);

  ::cfmakeraw(&tio);
  // cfmakeraw leaves these input flags as the device had them. With IXOFF the kernel
  // may put XON/XOFF bytes on the line (0x11 is also a scale's read command), with
  // IXANY any byte restarts stopped output, and with INPCK a byte with a parity error
  // reads as NUL: none of that belongs on a raw line.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY | INPCK);
  // Only the framing flags change; HUPCL and hardware flow control stay as the device had them.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CREAD | PARENB | PARODD | CLOCAL);
  tio.c_cflag |= data_bits == 7 ? CS7 : CS8;
  tio.c_cflag |= CREAD | CLOCAL;
  if (parity == static_cast<std::uint8_t>(Parity::Even)) tio.c_cflag |= PARENB;
  if (parity == static_cast<std::uint8_t>(Parity::Odd)) tio.c_cflag |= PARENB | PARODD;
  if (stop_bits == 2) tio.c_cflag |= CSTOPB;

  const auto speed = speed_constant(baud);
  if (!speed) return std::unexpected(IoError{ErrorKind::InvalidInput, "unsupported speed"});
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) {
    return std::unexpected(os_error(errno));
  }

  // A read gives what has arrived, or nothing after 0.1 s of silence.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;
  return {};
}

IoResult<LinkBox> open_with(const std::string& path, std::uint64_t settings) {
  // No O_CREAT: a mistyped path must not leave a new file behind. O_NONBLOCK only
  // for the open: a line whose settings still wait for a carrier would otherwise
  // block the open for ever, and with it every fiscal job behind this one.
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error(errno));

  // The speed is checked only after the device was opened and read, so a wrong path
  // reports the path and not the speed.
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return std::unexpected(os_error(errno));
  if (auto done = configure(tio, settings); !done) return std::unexpected(done.error());
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return std::unexpected(os_error(errno));
  // Reads wait for bytes up to VTIME again, which needs a blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  return std::make_unique<StreamLink>(Port(std::move(fd)));
}

}  // namespace bridge::fiscal::link::serial
