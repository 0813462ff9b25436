/*
 * This runs a loopback listener that stands in for a network printer. A background accept loop
 * numbers each connection. In Capture mode it starts a reader thread that follows that
 * connection's Conduct from the script, or a default one past its end. Each reader reads until the
 * peer ends, a planned reset or stop applies, or the printer is stopping, then records the
 * connection in done_ under mutex_. changed_ wakes both wait_for callers and readers held until
 * enough connections are accepted. In AcceptButNeverRead mode accepted sockets are only kept open,
 * and the destructor closes them after every thread has joined.
 */
#include "support/fake_printer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace testing_support {

FakePrinter::FakePrinter(Mode mode, bool listening) : mode_(mode) {
  listener_ = peers::bound_socket(port_);
  // The buffer is set on the listener before it listens, so accepted sockets start with the small
  // window.
  if (mode_ == Mode::AcceptButNeverRead) {
    // A small window, so that the sender's buffers fill up soon.
    int small = 4096;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // Until start_listening runs, the bound port refuses connections.
  if (listening) start_listening();
}

FakePrinter::FakePrinter(std::vector<Conduct> script, Window window)
    : mode_(Mode::Capture), script_(std::move(script)) {
  listener_ = peers::bound_socket(port_);
  if (window == Window::smallest) {
    int smallest = 1;  // raised to the kernel's minimum
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  }
  start_listening();
}

void FakePrinter::start_listening() {
  // A bound socket that does not listen refuses connections; from here on it accepts.
  if (::listen(listener_.get(), 64) != 0) throw std::runtime_error("listen failed");
  // The accept loop gets its own thread, which the destructor joins.
  thread_ = std::thread([this] { accept_loop(); });
}

FakePrinter::~FakePrinter() {
  {
    // stopping_ is set under the mutex, so a reader inside changed_.wait cannot check the flag and
    // then miss the notify.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // Readers are joined only after the accept loop has ended, since that loop is the only code that
  // adds to readers_.
  for (auto& r : readers_) r.join();
  for (int fd : held_) ::close(fd);
}

void FakePrinter::accept_loop() {
  for (;;) {
    pollfd p{listener_.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
    if (stopping_) return;
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is retried on the next round.
    if (fd < 0) continue;
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      // The connection number is taken under the mutex, so readers waiting on accepted_ see the
      // increase before the notify.
      number = accepted_++;
    }
    changed_.notify_all();
    if (mode_ == Mode::AcceptButNeverRead) {
      held_.push_back(fd);
      continue;
    }
    // Connections past the script get the default Conduct, with no stall, hold or limits: a plain
    // capture.
    const Conduct conduct = number < script_.size() ? script_[number] : Conduct{};
    readers_.emplace_back([this, fd, number, conduct] { receive(fd, number, conduct); });
  }
}

void FakePrinter::receive(int fd, std::size_t number, Conduct conduct) {
  if (!conduct.says_first.empty()) {
    ::send(fd, conduct.says_first.data(), conduct.says_first.size(), MSG_NOSIGNAL);
  }
  // The stall comes first, then the hold, and only then any reading.
  std::this_thread::sleep_for(conduct.stall);
  {
    std::unique_lock lock(mutex_);
    // The wait also ends when stopping_ is set, so the destructor can finish even if the count is
    // never reached.
    changed_.wait(lock, [&] { return accepted_ >= conduct.hold_until_accepted || stopping_; });
  }
  Received r;
  r.connection = number;
  char chunk[65536];
  for (;;) {
    std::size_t want = sizeof chunk;
    if (conduct.reset_after) {
      if (r.bytes.size() >= *conduct.reset_after) {
        // Acknowledges what it read before the reset goes out: a reset may otherwise
        // overtake a delayed acknowledgement, and the sender could not tell that the
        // printer has every byte.
        int now = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now);
        // A zero linger makes the close below abort the connection with a reset instead of a
        // normal end.
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
      }
      // Reads are capped so the reset falls exactly at the limit: with reset_after 10 and 4 bytes
      // read, the next read takes at most 6.
      want = std::min(want, *conduct.reset_after - r.bytes.size());
    }
    if (conduct.stop_after && r.bytes.size() >= *conduct.stop_after) {
      // Waits, reading nothing, until the sender resets or closes.
      pollfd q{fd, POLLRDHUP, 0};
      ::poll(&q, 1, 100);
      // POLLRDHUP reports the sender's shutdown without reading its data.
      if (stopping_ || (q.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) break;
      continue;
    }
    // The cap makes reading stop exactly at stop_after bytes, not past it within one chunk.
    if (conduct.stop_after) want = std::min(want, *conduct.stop_after - r.bytes.size());
    if (conduct.pace) want = std::min(want, conduct.pace->bytes);
    pollfd q{fd, POLLIN, 0};
    // A poll of 0 is a timeout, checked against stopping_ so an idle connection does not block the
    // destructor.
    if (::poll(&q, 1, 100) == 0) {
      if (stopping_) break;
      continue;
    }
    const ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is the sender's orderly end; a reset instead gives a negative result and leaves
    // half_closed false.
    if (n == 0) r.half_closed = true;
    if (n <= 0) break;
    r.bytes.append(chunk, static_cast<std::size_t>(n));
    r.last_read = std::chrono::steady_clock::now();
    if (conduct.pace) std::this_thread::sleep_for(conduct.pace->every);
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // The lock is still held from above, so waiters see done_ only once this connection is complete.
  done_.push_back(std::move(r));
  changed_.notify_all();
}

std::vector<Received> FakePrinter::wait_for(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // When the limit passes first, fewer than count connections come back, so callers must check the
  // size. The result is a copy, taken under the lock.
  changed_.wait_for(lock, limit, [&] { return done_.size() >= count; });
  return done_;
}

}  // namespace testing_support
