#include "lib/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "lib/settings.hpp"

namespace bridge::app {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The running program's answer, sent once it has presented its window. It keeps the
// connection open after it, while it runs.
constexpr std::string_view presented = "ok\n";
// A later start's request is one line: the launcher's startup identifier, or nothing.
constexpr std::size_t request_limit = 1024;
constexpr std::size_t startup_id_limit = 512;

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Room for the closing zero too.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The listening socket, owner only, or none when it cannot be made: later starts then
// cannot reach this one.
Fd listen_at(const fs::path& path) {
  const auto address = socket_address(path);
  if (!address) return {};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  // A socket file left by a program that has ended: the lock says none runs now.
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return {};
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    ::unlink(path.c_str());
    return {};
  }
  return fd;
}

std::string os_text(int err) { return std::strerror(err); }

int millis_until(steady_clock::time_point until) {
  const auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

std::string duration_text(milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

// One line of visible text, or it is not handed on.
bool fits_a_request(std::string_view startup_id) {
  return startup_id.size() <= startup_id_limit &&
         std::ranges::all_of(startup_id, [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

enum class Heard { bytes, closed, nothing };

// Waits until `until` for what the peer sends, adding it to `heard`.
Heard listen_for(int fd, steady_clock::time_point until, std::string& heard) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, millis_until(until));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Heard::nothing;
    if (n < 0) return Heard::closed;
    char buffer[64];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      heard.append(buffer, static_cast<std::size_t>(got));
      return Heard::bytes;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return Heard::closed;
  }
}

}  // namespace

bool Instance::read_from(Peer& peer) {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      if (peer.told) return false;
      peer.request.append(buffer, static_cast<std::size_t>(got));
      if (peer.request.size() > request_limit) return false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

Instance::Served Instance::serve(const std::function<bool(std::string_view)>& present) {
  Served served = Served::done;
  for (;;) {
    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd.get();
      // One that cannot be watched is let go unanswered, and asks again.
      if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, fd.get(), &event) == 0) {
        peers_.push_back(Peer{.fd = std::move(fd), .request = {}, .told = false});
      }
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) served = Served::out_of_descriptors;
    break;
  }
  // A peer gone before its request was whole asks for nothing: the window stays where it is.
  std::erase_if(peers_, [this](Peer& peer) { return !read_from(peer); });

  const auto asking = [](const Peer& peer) { return !peer.told && peer.request.find('\n') != std::string::npos; };
  std::optional<std::string_view> startup_id;
  for (const auto& peer : peers_) {
    if (asking(peer)) startup_id = std::string_view(peer.request).substr(0, peer.request.find('\n'));
  }
  if (!startup_id) return served;
  const bool shown = present(*startup_id);
  std::erase_if(peers_, [&](Peer& peer) {
    if (!asking(peer)) return false;
    if (!shown) return true;
    // A few bytes into an empty socket buffer: never blocks; a peer gone meanwhile is no matter.
    (void)::send(peer.fd.get(), presented.data(), presented.size(), MSG_NOSIGNAL);
    peer.told = true;
    return false;
  });
  return served;
}

void Instance::end() {
  if (listener_) {
    ::unlink(socket_path_.c_str());
    // Later starts still in its queue find the connection closed unanswered.
    listener_.reset();
  }
  peers_.clear();
}

Claim claim_folder(const fs::path& dir) {
  if (!make_private_dirs(dir)) return Unguarded{};
  const fs::path lock_path = dir / lock_file_name;
  // A link at the lock's name is not followed: the lock would fall on a file elsewhere,
  // or make one there.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  // A lock file that this user may only read still carries the lock.
  if (!lock) lock = Fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!lock) return Unguarded{};
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return AlreadyRunning{};
    if (errno != EINTR) return Unguarded{};
  }
  const fs::path socket_path = dir / socket_file_name;
  Fd listener = listen_at(socket_path);
  Fd poller(listener ? ::epoll_create1(EPOLL_CLOEXEC) : -1);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener.get();
  if (listener && (!poller || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener.get(), &event) != 0)) {
    ::unlink(socket_path.c_str());
    listener.reset();
    poller.reset();
  }
  return Instance(std::move(lock), std::move(listener), std::move(poller), socket_path);
}

std::expected<void, std::string> ask_to_present(const fs::path& dir, std::string_view startup_id,
                                                milliseconds answer, milliseconds settle) {
  const fs::path path = dir / socket_file_name;
  const auto address = socket_address(path);
  if (!address) return std::unexpected("the path " + path.string() + " is too long for a local socket");
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(path.string() + ": " + os_text(errno));
  }
  const std::string request = std::string(fits_a_request(startup_id) ? startup_id : "") + "\n";
  // Into an empty socket buffer, whole.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::unexpected(path.string() + ": " + os_text(errno));
  }

  std::string heard;
  const auto answer_by = steady_clock::now() + answer;
  while (!heard.starts_with(presented)) {
    switch (listen_for(fd.get(), answer_by, heard)) {
      case Heard::nothing:
        return std::unexpected("it did not answer within " + std::to_string(answer.count()) + " ms");
      case Heard::closed:
        return std::unexpected(std::string("it ended the connection without an answer"));
      case Heard::bytes:
        break;
    }
  }
  // The program keeps the connection while it runs: closed within a moment, it has
  // begun to end all the same, its window closed as the request came.
  const auto settled = steady_clock::now() + settle;
  for (;;) {
    switch (listen_for(fd.get(), settled, heard)) {
      case Heard::nothing:
        return {};
      case Heard::closed:
        return std::unexpected(std::string("it began to end as it brought its window forward"));
      case Heard::bytes:
        break;
    }
  }
}

Start claim_or_ask(const fs::path& dir, std::string_view startup_id, const AskLimits& limits) {
  // Where no socket address fits, no answer can come, and nothing tells a program that
  // is ending from one that runs on: the lock is watched only for a moment.
  const milliseconds wait = socket_address(dir / socket_file_name) ? limits.ending : limits.settle;
  const auto give_up = steady_clock::now() + wait;
  for (;;) {
    auto claim = claim_folder(dir);
    if (auto* instance = std::get_if<Instance>(&claim)) return std::move(*instance);
    if (std::holds_alternative<Unguarded>(claim)) return Unguarded{};
    // Held, and no answer: the program that holds the folder is still starting, or it
    // is ending. Once it has ended, this start takes its place.
    const auto asked = ask_to_present(dir, startup_id, limits.answer, limits.settle);
    if (asked) return Presented{};
    if (steady_clock::now() >= give_up) {
      return GaveUp{"its window was not brought to the front, and it did not end within " + duration_text(wait) +
                    ": " + asked.error()};
    }
    std::this_thread::sleep_for(limits.pause);
  }
}

}  // namespace bridge::app
