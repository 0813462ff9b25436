#include "lib/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "lib/settings.hpp"

namespace bridge::app {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// The running program's answer, sent once it has presented its window.
constexpr std::string_view presented = "ok\n";
// Between two tries to reach a program that has the lock but no socket yet.
constexpr std::chrono::milliseconds retry_pause{50};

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
// cannot reach this one and end with a line that says so.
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

}  // namespace

void Instance::answer(const std::function<void()>& present) {
  std::vector<Fd> waiting;
  for (;;) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      waiting.emplace_back(fd);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (waiting.empty()) return;
  present();
  // A few bytes into an empty socket buffer: never blocks; a peer gone meanwhile is no matter.
  for (const auto& peer : waiting) (void)::send(peer.get(), presented.data(), presented.size(), MSG_NOSIGNAL);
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
  return Instance(std::move(lock), listen_at(dir / socket_file_name));
}

std::expected<void, std::string> ask_to_present(const fs::path& dir, std::chrono::milliseconds limit) {
  const fs::path path = dir / socket_file_name;
  const auto address = socket_address(path);
  if (!address) return std::unexpected("the path " + path.string() + " is too long for a local socket");

  const auto deadline = steady_clock::now() + limit;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()));
  };
  Fd fd;
  for (;;) {
    fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(os_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
    const int err = errno;
    // The lock is taken a moment before the socket listens; a full queue empties.
    const bool not_yet = err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR;
    if (!not_yet || left().count() == 0) return std::unexpected(path.string() + ": " + os_text(err));
    std::this_thread::sleep_for(std::min(retry_pause, left()));
  }

  pollfd ready{fd.get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, static_cast<int>(left().count()));
    if (n > 0) break;
    if (n == 0) return std::unexpected("it did not answer within " + std::to_string(limit.count()) + " ms");
    if (errno != EINTR) return std::unexpected(os_text(errno));
  }
  char reply[16];
  const ssize_t got = ::recv(fd.get(), reply, sizeof reply, 0);
  if (got > 0 && std::string_view(reply, static_cast<std::size_t>(got)) == presented) return {};
  return std::unexpected(std::string("it ended the connection without an answer"));
}

}  // namespace bridge::app
