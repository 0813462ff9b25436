#include "bridge/printer/path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/common/fd.hpp"
#include "bridge/printer/idle.hpp"
#include "bridge/printer/output_queue.hpp"
#include "bridge/printer/path_turns.hpp"
#include "bridge/printer/sigpipe.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/runtime/until.hpp"

namespace bridge::printer::detail {

namespace asio = boost::asio;
using runtime::Clock;
using namespace std::chrono_literals;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
// A device that says it can take more and then takes nothing (one the kernel cannot
// watch always says so) is tried again after 1 ms, 2 ms, ... and then every 20 ms.
constexpr Clock::duration first_look = 1ms;
constexpr Clock::duration last_look = 20ms;
// A USB printer's device takes each write() whole as one transfer (up to 8 KiB) and
// is ready for more only once the printer has taken all of it: an impact printer with
// a full buffer takes 200 bytes a second, so 8 KiB would show no progress for 40 s.
// A piece this size is through in under 3 s.
constexpr std::size_t usb_piece = 512;

// A device may report a failed write only when it is closed.
bool close_checked(int fd) { return ::close(fd) == 0 || errno == EINTR; }

// Owns its descriptor: an open that finishes after its attempt has given up is
// closed with its dropped result, and nothing is written.
struct Opened {
  Fd fd;
  Kind kind = Kind::file;
};

// Nothing when the path cannot be opened. Never waits for a device: without a
// reader a FIFO fails at once (ENXIO), where a blocking open would wait for one.
std::optional<Opened> open_for_append(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    return Opened{std::move(fd), Kind::file};
  }
  return Opened{std::move(fd), S_ISCHR(st.st_mode) ? Kind::character_device : Kind::stream};
}

// Every byte handed to the system, then closed; false on any failure. Blocking.
bool write_file(Fd file, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return close_checked(file.release());
}

// Whether the device reports an error or a hang-up (a USB printer unplugged, a line
// whose other end went away). Asio's wait completes on these as on readiness.
bool broken(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Until the device can take more, reports an error, or cannot be watched (/dev/null:
// Asio answers at once that it cannot wait); false when the deadline passes first.
asio::awaitable<bool> writable(asio::posix::stream_descriptor& device, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto first = co_await (device.async_wait(asio::posix::descriptor_base::wait_write, no_throw) ||
                               runtime::sleep_until(deadline));
  co_return first.index() == 0;
}

// The length of a terminal's output queue; nothing when it cannot be read.
std::optional<int> queued_output(int fd) {
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

// Until the device can take more; false once it has taken nothing for the limit. A
// terminal says it can take more only when its output queue is down to a low mark,
// which a slow line takes longer than the limit to reach: while it waits, the queue
// going down is the printer taking bytes.
asio::awaitable<bool> ready_for_more(asio::posix::stream_descriptor& device, bool terminal, IdleLimit& idle) {
  if (!terminal) co_return co_await writable(device, idle.until());
  const int fd = device.native_handle();
  OutputQueue queue;
  queue.went_down(queued_output(fd));
  for (auto pause = first_look;; pause = std::min(pause * 2, last_look)) {
    if (co_await writable(device, std::min(idle.until(), Clock::now() + pause))) co_return true;
    if (queue.went_down(queued_output(fd))) idle.took();
    if (idle.passed()) co_return false;
  }
}

// Writes as much as the device takes, at most `piece` bytes a call, each time it can
// take more, until every byte is taken or the device has taken nothing for the limit.
asio::awaitable<Attempt> write_device(asio::posix::stream_descriptor& device, std::span<const std::uint8_t> data,
                                      std::size_t piece, bool terminal, IdleLimit& idle) {
  std::size_t done = 0;
  bool said_ready = false;
  auto pause = first_look;
  while (done < data.size()) {
    const ssize_t n = ::write(device.native_handle(), data.data() + done, std::min(piece, data.size() - done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      idle.took();
      said_ready = false;
      pause = first_look;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return std::unexpected(Failure::Offline);
    if (idle.passed()) co_return std::unexpected(Failure::TimedOut);
    if (said_ready) {
      co_await runtime::sleep_until(std::min(idle.until(), Clock::now() + pause));
      pause = std::min(pause * 2, last_look);
    }
    if (!co_await ready_for_more(device, terminal, idle)) co_return std::unexpected(Failure::TimedOut);
    said_ready = true;
  }
  co_return Attempt{};
}

// A device may still be sending what write() took: a USB printer sends its last
// block after the call returned and drops it when closed, a serial line drains its
// output queue. Waits until that is done; a device that fails meanwhile has lost
// the end of the ticket.
asio::awaitable<Attempt> handed_over(asio::posix::stream_descriptor& device, bool terminal, IdleLimit& idle) {
  const int fd = device.native_handle();
  // A line's output queue going down is the printer taking bytes.
  OutputQueue queue;
  for (auto pause = first_look; terminal; pause = std::min(pause * 2, last_look)) {
    const auto queued = queued_output(fd);
    // A line whose queue cannot be read tells nothing of how far it has got.
    if (!queued) break;
    if (broken(fd)) co_return std::unexpected(Failure::Offline);
    if (*queued <= 0) co_return Attempt{};
    if (queue.went_down(queued)) idle.took();
    if (idle.passed()) co_return std::unexpected(Failure::TimedOut);
    co_await runtime::sleep_until(std::min(idle.until(), Clock::now() + pause));
  }
  // Nothing tells how far the device has got: the limit runs from the last write.
  if (!co_await writable(device, idle.until())) co_return std::unexpected(Failure::TimedOut);
  if (broken(fd)) co_return std::unexpected(Failure::Offline);
  co_return Attempt{};
}

// Opens `path` and writes the whole ticket, once the device's turn is this attempt's.
asio::awaitable<Attempt> open_and_write(const std::string& path, std::span<const std::uint8_t> data,
                                        runtime::BlockingPool& pool, const NetworkLimits& limits) {
  auto open = [path] { return open_for_append(path); };
  auto opened = co_await runtime::blocking_until(pool, Clock::now() + limits.write, std::move(open));
  if (!opened) co_return std::unexpected(Failure::TimedOut);
  if (!*opened || !**opened) co_return std::unexpected(Failure::Offline);
  Opened target = std::move(***opened);

  if (target.kind != Kind::file) {
    ignore_sigpipe();
    co_return co_await send_device(std::move(target.fd), target.kind, data, limits);
  }
  // Writes to a file end by themselves: they keep to a worker and to no limit.
  auto file = std::make_shared<Fd>(std::move(target.fd));
  auto write = [file, data] { return write_file(std::move(*file), data); };
  auto written = co_await runtime::blocking(pool, write);
  if (!written || !*written) co_return std::unexpected(Failure::Offline);
  co_return Attempt{};
}

}  // namespace

asio::awaitable<Attempt> send_device(Fd fd, Kind kind, std::span<const std::uint8_t> data,
                                     const NetworkLimits& limits) {
  IdleLimit idle(limits.write);
  const bool terminal = ::isatty(fd.get()) == 1;
  // A terminal, a pipe or a file shows its progress byte by byte and keeps taking
  // whole writes; another character device is a printer's port such as USB.
  const std::size_t piece = kind == Kind::character_device && !terminal ? usb_piece : data.size();
  asio::posix::stream_descriptor device(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  device.assign(fd.get(), ec);
  if (ec) co_return std::unexpected(Failure::Offline);
  fd.release();
  auto sent = co_await write_device(device, data, piece, terminal, idle);
  if (sent && kind == Kind::character_device) sent = co_await handed_over(device, terminal, idle);
  if (!sent) {
    // What a serial line still holds is dropped, and the descriptor is closed (a USB
    // printer then cancels its last block): a printer that recovers after we gave up
    // must not print the rest of this copy while the next attempt sends another.
    if (terminal) ::tcflush(device.native_handle(), TCOFLUSH);
    co_return sent;
  }
  if (!close_checked(device.release())) co_return std::unexpected(Failure::Offline);
  co_return Attempt{};
}

asio::awaitable<Attempt> send_path(const std::string& path, std::span<const std::uint8_t> data,
                                   runtime::BlockingPool& pool, const NetworkLimits& limits) {
  // The device is known before it is opened, and opened in its turn: a USB or a
  // parallel printer's device refuses a second open while one is open.
  auto look_up = [path] { return device_at(path); };
  auto device = co_await runtime::blocking_until(pool, Clock::now() + limits.write, std::move(look_up));
  if (!device) co_return std::unexpected(Failure::TimedOut);
  if (!*device) co_return std::unexpected(Failure::Offline);
  const auto queue = turns_at(**device);
  // The attempt's clock starts with its turn: a job queued behind a slow ticket has
  // not met a slow printer. Sent away, it has met a dead one.
  const auto turn = co_await queue->take();
  if (!turn) co_return std::unexpected(Failure::TimedOut);
  auto sent = co_await open_and_write(path, data, pool, limits);
  // A device that has taken nothing for the limit (or not opened within it) would
  // take nothing from the attempts waiting behind this one either: rather than each
  // meeting it in turn, one limit after another, they end now as theirs would, and
  // go on to their retries. One that keeps taking bytes keeps them waiting.
  if (!sent && sent.error() == Failure::TimedOut) queue->send_away_waiting();
  co_return sent;
}

}  // namespace bridge::printer::detail
