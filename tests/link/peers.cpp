#include "peers.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace link_test {

namespace {

// fail reads errno, so it must be called right after the system call that failed, before anything
// else can change errno.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

}  // namespace

Pty::Pty() {
  int m = -1;
  int s = -1;
  char name[128] = {};
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) fail("openpty");
  master = Fd(m);
  path = name;
  termios t{};
  if (::tcgetattr(m, &t) != 0) fail("tcgetattr master");
  ::cfmakeraw(&t);
  if (::tcsetattr(m, TCSANOW, &t) != 0) fail("tcsetattr master");
  // The link under test opens the slave by its path; when it closes it, the master sees the hang-up.
  ::close(s);
}

termios Pty::slave_settings() const {
  // Each call opens a fresh descriptor, which is closed when `s` goes out of scope.
  Fd s(::open(path.c_str(), O_RDWR | O_NOCTTY));
  if (!s) fail("open slave");
  termios t{};
  if (::tcgetattr(s.get(), &t) != 0) fail("tcgetattr slave");
  return t;
}

void Pty::set_slave_settings(const termios& t) const {
  Fd s(::open(path.c_str(), O_RDWR | O_NOCTTY));
  if (!s) fail("open slave");
  if (::tcsetattr(s.get(), TCSANOW, &t) != 0) fail("tcsetattr slave");
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A write interrupted by a signal is retried. A short write loops again on whatever is still
      // unwritten.
      if (errno == EINTR) continue;
      fail("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void wait_acknowledged(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // SIOCOUTQ reports how many bytes the socket still holds unacknowledged. The loop ends when that
  // count reaches zero or when the ioctl fails. Reaching the deadline simply returns without any
  // error.
  for (int unacknowledged = 0; ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string read_some(int fd, std::size_t n, std::chrono::milliseconds wait) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < n) {
    // The time left is recomputed on every pass, so the whole call waits at most `wait`, however
    // many reads it takes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    // Each read asks for no more than the bytes still wanted, so the result never grows past n.
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    // A return of 0 means the peer closed, which ends the read with whatever has arrived so far.
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::vector<std::uint8_t> bytes(std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); }

}  // namespace link_test
