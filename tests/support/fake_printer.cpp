#include "support/fake_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  auto a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

FakePrinter::FakePrinter(Mode mode, bool listening) : mode_(mode) {
  listener_ = bound_socket();
  if (mode_ == Mode::AcceptButNeverRead) {
    // A small window, so that the sender's buffers fill up soon.
    int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  port_ = port_of(listener_);
  if (listening) start_listening();
}

void FakePrinter::start_listening() {
  // A bound socket that does not listen refuses connections; from here on it accepts.
  if (::listen(listener_, 64) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { accept_loop(); });
}

FakePrinter::~FakePrinter() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (auto& r : readers_) r.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
}

void FakePrinter::accept_loop() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    ::poll(&p, 1, 100);
    if (stopping_) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    if (mode_ == Mode::AcceptButNeverRead) {
      held_.push_back(fd);
      continue;
    }
    readers_.emplace_back([this, fd] {
      Received r;
      char chunk[65536];
      for (;;) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 100) == 0) {
          if (stopping_) break;
          continue;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) r.half_closed = true;
        if (n <= 0) break;
        r.bytes.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(r));
      changed_.notify_all();
    });
  }
}

std::vector<Received> FakePrinter::wait_for(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return done_.size() >= count; });
  return done_;
}

std::uint16_t closed_port() {
  // Bound but never listening: the port stays ours, and connections are refused.
  static const int reserved = bound_socket();
  return port_of(reserved);
}

SilentHost::SilentHost() {
  listener_ = bound_socket();
  port_ = port_of(listener_);
  if (::listen(listener_, 0) != 0) throw std::runtime_error("listen failed");
  // Fill the accept queue with connections nobody accepts; later attempts are not answered.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto a = loopback(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
  // Let the handshakes of the fillers settle.
  ::usleep(100 * 1000);
}

SilentHost::~SilentHost() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

}  // namespace testing_support
