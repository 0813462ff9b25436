#include "emulators/device_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace emulators {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// False when the bridge went away before everything was written.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {  // the master does not block; the bridge is slow to read
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (w <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(w));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the bridge went away: what it misses is its problem
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) && ::cfgetispeed(&a) == ::cfgetispeed(&b);
}

}  // namespace

struct DevicePeer::Link final : Wire {
  Link(int fd, bool tcp, const termios& fresh = {}) : fd(fd), tcp(tcp), fresh(fresh) {}
  void send(std::span<const std::uint8_t> bytes) override {
    if (!dropped && !write_all(fd, bytes)) failed = true;
  }
  void drop(bool reset) override {
    dropped = true;
    reset_on_close = reset;
  }
  bool is_tcp() const override { return tcp; }
  bool gone() const override { return dropped || failed; }
  void await_line_setup(std::chrono::milliseconds limit) override {
    if (tcp) return;
    const auto until = std::chrono::steady_clock::now() + limit;
    // The master sees the settings of the slave: the bridge's, once it has set them.
    for (termios now{}; ::tcgetattr(fd, &now) == 0 && same_settings(now, fresh);) {
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int fd;
  bool tcp;
  termios fresh;  // the pty's settings before the bridge set anything
  bool dropped = false;
  bool failed = false;
  bool reset_on_close = false;
};

DevicePeer::DevicePeer(Device& device) : device_(device) {
  if (::listen(listener_.fd(), 16) != 0) fail("listen");
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) fail("openpty");
  master_ = bridge::Fd(master);
  pty_path_ = name;
  termios t{};
  ::tcgetattr(master, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(master, TCSANOW, &t);
  ::tcgetattr(master, &fresh_);
  // A link on the pty is the time between the bridge opening the slave and closing it
  // again; our own slave descriptor would hide that.
  ::close(slave);
  watch_ = bridge::Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch_ || ::inotify_add_watch(watch_.get(), name, IN_OPEN | IN_CLOSE) < 0) fail("inotify");
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  stop_read_ = bridge::Fd(fds[0]);
  stop_write_ = bridge::Fd(fds[1]);
  thread_ = std::thread([this] { run(); });
}

DevicePeer::~DevicePeer() {
  const char c = 0;
  [[maybe_unused]] const auto n = ::write(stop_write_.get(), &c, 1);
  thread_.join();
}

int DevicePeer::links_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int DevicePeer::links_open() const {
  std::lock_guard lock(mutex_);
  return open_now_;
}

void DevicePeer::run() {
  std::vector<std::unique_ptr<Link>> sockets;
  std::unique_ptr<Link> pty;  // the current link on the pty, while the slave is open
  int slave_opens = 0;
  std::uint8_t buffer[4096];
  auto deliver = [&](Link& link, std::size_t n) {
    if (link.dropped) return;
    std::lock_guard lock(mutex_);
    device_.on_bytes(std::span(buffer, n), link);
  };
  // Opens and closes of the slave come from inotify, in order: a hang-up seen on the
  // master would be missed when the bridge closes and opens again at once.
  struct Event {
    bool open;
  };
  auto pending_opens = [&] {
    std::vector<Event> found;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch_.get(), events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_OPEN) found.push_back({true});
        if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) found.push_back({false});
      }
    }
    return found;
  };
  auto apply = [&](const std::vector<Event>& events) {
    for (const auto& e : events) {
      if (e.open) {
        if (slave_opens++ == 0) {
          pty = std::make_unique<Link>(master_.get(), false, fresh_);
          std::lock_guard lock(mutex_);
          ++opened_;
          device_.on_open(*pty);
        }
      } else if (slave_opens > 0 && --slave_opens == 0) {
        pty.reset();
      }
    }
  };
  // Bytes just read may have been written after opens and closes not applied yet.
  // When a new link opened meanwhile, they are more likely its first request, written
  // right after the open, and go to it; otherwise they are the current link's last.
  auto drain_pty = [&] {
    for (ssize_t n; (n = ::read(master_.get(), buffer, sizeof buffer)) > 0;) {
      const auto events = pending_opens();
      const bool opened = std::any_of(events.begin(), events.end(), [](const Event& e) { return e.open; });
      if (opened) apply(events);
      if (pty) deliver(*pty, static_cast<std::size_t>(n));
      if (!opened) apply(events);
    }
  };
  for (;;) {
    std::vector<pollfd> want{{stop_read_.get(), POLLIN, 0}, {listener_.fd(), POLLIN, 0},
                             {watch_.get(), POLLIN, 0}, {master_.get(), POLLIN, 0}};
    for (const auto& s : sockets) want.push_back({s->fd, POLLIN, 0});
    if (::poll(want.data(), want.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (want[0].revents) return;
    if (want[1].revents & POLLIN) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        sockets.push_back(std::make_unique<Link>(fd, true));
        std::lock_guard lock(mutex_);
        ++opened_;
        device_.on_open(*sockets.back());
      }
    }
    if (want[2].revents & POLLIN) apply(pending_opens());
    if (want[3].revents & POLLIN) drain_pty();
    // Sockets accepted in this round were not polled yet.
    for (std::size_t i = 0; i + 4 < want.size(); ++i) {
      if (!want[4 + i].revents) continue;
      Link& link = *sockets[i];
      const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, 0);
      if (n > 0) deliver(link, static_cast<std::size_t>(n));
      if (n <= 0) link.dropped = true;
    }
    for (auto it = sockets.begin(); it != sockets.end();) {
      if ((*it)->dropped) {
        if ((*it)->reset_on_close) {
          linger l{1, 0};
          ::setsockopt((*it)->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close((*it)->fd);
        it = sockets.erase(it);
      } else {
        ++it;
      }
    }
    std::lock_guard lock(mutex_);
    open_now_ = static_cast<int>(sockets.size()) + (slave_opens > 0 ? 1 : 0);
    changed_.notify_all();
  }
}

}  // namespace emulators
