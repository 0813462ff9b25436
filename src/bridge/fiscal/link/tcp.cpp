/*
 * Opens the TCP link to a network fiscal printer and performs each read and write on it. tcp
 * resolves the host, and connect_first makes a non-blocking connect to the first address, bounded
 * by the limit. The socket is then made blocking, with send and receive time-outs. TcpStream's
 * read resets the receive time-out on each call to the time its caller has left.
 */
#include "bridge/fiscal/link/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "bridge/fiscal/link/stream_link.hpp"

namespace bridge::fiscal::link {

namespace {

using Clock = std::chrono::steady_clock;

IoError unknown_address() { return {ErrorKind::NotFound, "unknown printer address"}; }

// A socket time-out of zero means "wait for ever", so anything shorter is one millisecond.
timeval to_timeval(std::chrono::nanoseconds d) {
  // Rounding up keeps a wait from ending early: 2.5 s gives tv_sec 2 and tv_usec 500000, and 300
  // ns gives 1 ms.
  auto us = std::chrono::ceil<std::chrono::microseconds>(d);
  us = std::max(us, std::chrono::microseconds(std::chrono::milliseconds(1)));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(us);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs.count());
  tv.tv_usec = static_cast<suseconds_t>((us - secs).count());
  return tv;
}

// Waits for a non-blocking connect to finish before the deadline.
IoResult<void> finish_connect(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    // A connect that outlasts the limit reports ETIMEDOUT's system text, not "no reply".
    if (now >= deadline) return std::unexpected(os_error(ETIMEDOUT));
    // Rounded up so poll does not return just before the deadline and spin; the 60 s cap keeps the
    // count within an int.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (r == 0) continue;  // the deadline check above decides
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the connect finished. SO_ERROR says whether it succeeded, holding the
    // errno of a failure such as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error(errno));
    if (err != 0) return std::unexpected(os_error(err));
    return {};
  }
}

}  // namespace

IoResult<void> TcpStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a printer that went away must give EPIPE, not kill the bridge.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(IoError{ErrorKind::WriteZero, "failed to write whole buffer"});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::size_t> TcpStream::read(std::span<std::uint8_t> into, std::chrono::nanoseconds timeout) {
  const timeval tv = to_timeval(timeout);
  // Set on every read because the caller's remaining time shrinks. When it runs out, recv fails
  // with EAGAIN, which maps to WouldBlock and is retried by receive_framed against its deadline.
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(os_error(errno));
  }
  const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
  if (n < 0) return std::unexpected(os_error(errno));
  // A zero-byte recv is the peer closing, reported with the same kind and text as a hung-up serial
  // line.
  if (n == 0) return std::unexpected(IoError{ErrorKind::ConnectionAborted, "printer closed the connection"});
  return static_cast<std::size_t>(n);
}

// errnum is the errno taken right after getaddrinfo, and it is used only for EAI_SYSTEM.
IoError resolver_error(int code, int errnum) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return unknown_address();
    case EAI_SYSTEM: return os_error(errnum);
    default: return {ErrorKind::Other, std::string("failed to look up address: ") + ::gai_strerror(code)};
  }
}

IoResult<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(resolver_error(rc, errno));
  // Frees the resolver's list on every return below, once the addresses have been copied out.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.size = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

IoResult<LinkBox> connect_first(std::span<const SocketAddress> addresses, std::chrono::milliseconds limit) {
  // An empty list reports as an unknown address, like a failed lookup.
  if (addresses.empty()) return std::unexpected(unknown_address());
  const SocketAddress& addr = addresses.front();
  const auto deadline = Clock::now() + limit;

  // Non-blocking so that the connect itself can be bounded by the deadline.
  Fd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os_error(errno));

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.size) != 0) {
    // EINPROGRESS and EINTR both leave the connect running in the background, so both are waited
    // for; an immediate success skips the wait.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
    if (auto done = finish_connect(fd.get(), deadline); !done) return std::unexpected(done.error());
  }

  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Back to blocking: reads and writes now wait, bounded only by the socket time-outs.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));

  // Requests are small and answered one by one: do not wait to coalesce them.
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const timeval tv = to_timeval(limit);
  // A send that makes no progress for the connect limit fails with a would-block error instead of
  // waiting on.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));

  return std::make_unique<StreamLink>(TcpStream(std::move(fd)));
}

IoResult<LinkBox> tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  // The limit starts only at connect_first; name resolution runs before it.
  auto addresses = resolve(host, port);
  if (!addresses) return std::unexpected(addresses.error());
  return connect_first(*addresses, limit);
}

}  // namespace bridge::fiscal::link
