/*
 * Drives a connection flood at a local port from a background thread and times separate page
 * visits made alongside it. The HeadFlood constructor starts the thread. That thread keeps a fixed
 * number of slots, each a non-blocking socket bound to a rotating loopback source address. Each
 * slot sends its bytes once it is writable, then only reads, and is opened again as soon as the
 * peer ends it. The made and closed counters are atomics, written by that thread and read by the
 * test. visit_pages runs on the caller's thread with connections of its own, each under one
 * deadline.
 */
#include "support/head_flood.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "peers/loopback.hpp"
#include "support/ws_client.hpp"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// 127.1.0.1 and on: each address has ports for some 28,000 connections.
sockaddr_in flood_address(std::uint64_t n) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The counter wraps at 60,000, so attempt 60,005 binds the same source address as attempt 5.
  const std::uint32_t host = 0x7F010001u + static_cast<std::uint32_t>(n % 60'000);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// A non-blocking connection under way from the `n`th address; -1 when none can be
// made now.
int start_connection(std::uint16_t port, std::uint64_t n) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
  const auto from = flood_address(n);
  const auto to = peers::loopback(port);
  // A failed bind or an immediate connect error closes the socket and gives -1. EINPROGRESS is the
  // normal answer of a non-blocking connect: the handshake finishes later and shows up as
  // EPOLLOUT.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HeadFlood::HeadFlood(std::uint16_t port, std::size_t connections, std::string sent)
    : port_(port), connections_(connections), sent_(std::move(sent)), thread_([this](std::stop_token stop) {
        run(stop);
      }) {}

HeadFlood::~HeadFlood() {
  thread_.request_stop();
  thread_.join();
}

void HeadFlood::run(std::stop_token stop) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return;
  // Per slot: its socket (-1 while it waits to be made again), and whether its bytes
  // have gone out.
  std::vector<int> fds(connections_, -1);
  std::vector<bool> sent(connections_, false);
  std::vector<std::size_t> to_make;
  for (std::size_t slot = 0; slot < connections_; ++slot) to_make.push_back(slot);
  std::uint64_t attempts = 0;
  // At most 1024 ready events are handled per wait; the rest stay pending for the next turn.
  std::vector<epoll_event> events(1024);
  while (!stop.stop_requested()) {
    // Made again at once; a slot that cannot be made now waits for the next turn.
    std::vector<std::size_t> later;
    for (const auto slot : to_make) {
      const int fd = start_connection(port_, attempts++);
      if (fd < 0) {
        later.push_back(slot);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
      event.data.u64 = slot;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
      fds[slot] = fd;
      // A remade slot starts unsent, so its new socket sends the bytes again.
      sent[slot] = false;
      ++made_;
    }
    to_make = std::move(later);
    // Waits 50 ms when every slot has a socket, but only 1 ms while some slot still needs
    // remaking, so failed slots are retried almost at once. A stop request is noticed within one
    // such wait.
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), to_make.empty() ? 50 : 1);
    for (int i = 0; i < n; ++i) {
      const auto slot = static_cast<std::size_t>(events[i].data.u64);
      const int fd = fds[slot];
      if (fd < 0) continue;
      // EPOLLRDHUP means the server shut its side; any of these ends the slot without reading.
      bool ended = (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
      if (!ended && (events[i].events & EPOLLIN)) {
        char sink[1024];
        const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        // EAGAIN only means nothing has arrived yet; zero bytes is an orderly close, and any other
        // error also ends the slot.
        ended = got == 0 || (got < 0 && errno != EAGAIN);
      }
      if (!ended && !sent[slot] && (events[i].events & EPOLLOUT)) {
        // A partial send is treated like a failure and the slot is remade. After the send, the
        // socket is watched again without EPOLLOUT, since a writable socket would otherwise wake
        // every wait.
        ended = ::send(fd, sent_.data(), sent_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent_.size());
        sent[slot] = true;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = slot;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
      }
      if (ended) {
        ::close(fd);
        fds[slot] = -1;
        // Queued for the top of the next turn, which keeps the number of open connections at the
        // target.
        to_make.push_back(slot);
        ++closed_;
      }
    }
  }
  // Sockets still open at stop are closed here. If epoll_create1 fails, nothing runs and both
  // counters stay zero.
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  ::close(epoll);
}

namespace {

PageVisit visit(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto end = start + limit;
  PageVisit out;
  // Every return goes through finish, so waited always counts from the start of the visit to its
  // failure or to the answer head.
  const auto finish = [&](std::string failure) {
    out.failure = std::move(failure);
    out.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return out;
  };
  const auto wait_for = [&](int fd, short what) {
    // Each wait gets only what remains of the single deadline, so connecting, sending and reading
    // share one limit. A deadline already passed fails without polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, what, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  };
  bridge::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const auto to = peers::loopback(port);
  if (!fd) return finish("socket: " + std::string(std::strerror(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    return finish("connect: " + std::string(std::strerror(errno)));
  }
  if (!wait_for(fd.get(), POLLOUT)) return finish("not connected in time");
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) return finish("connect: " + std::string(std::strerror(error)));
  out.connected = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return finish("send: " + std::string(std::strerror(errno)));
  }
  std::string received;
  // Reads until the blank line that ends an HTTP head. Bytes after it are ignored, and an EAGAIN
  // after a poll wakeup simply loops.
  while (received.find("\r\n\r\n") == std::string::npos) {
    if (!wait_for(fd.get(), POLLIN)) return finish("no answer in time");
    char chunk[512];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n == 0) return finish("closed after \"" + received + "\"");
    if (n < 0 && errno != EAGAIN) return finish("recv: " + std::string(std::strerror(errno)));
    if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
  }
  // Only a 101 status line counts as upgraded; otherwise the failure text is the first line of the
  // answer.
  out.upgraded = received.starts_with("HTTP/1.1 101 ");
  return finish(out.upgraded ? "" : received.substr(0, received.find("\r\n")));
}

}  // namespace

std::vector<PageVisit> visit_pages(std::uint16_t port, const std::string& target, int count,
                                   std::chrono::milliseconds every, std::chrono::milliseconds limit) {
  const std::string request = upgrade_request(port, target, std::nullopt);
  std::vector<PageVisit> visits;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    // next advances by `every` whatever a visit took, so after a visit that ran late the next one
    // starts at once and the schedule catches up.
    std::this_thread::sleep_until(next);
    next += every;
    visits.push_back(visit(port, request, limit));
  }
  return visits;
}

}  // namespace testing_support
