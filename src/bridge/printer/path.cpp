#include "bridge/printer/path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/runtime/runtime.hpp"

namespace bridge::printer::detail {

namespace {

// Every byte handed to the system, or false. Existing content is never truncated.
bool append(const std::string& path, std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A device may report a failed write only when it is closed.
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

}  // namespace

boost::asio::awaitable<Attempt> send_path(const std::string& path, std::span<const std::uint8_t> data,
                                          runtime::BlockingPool& pool) {
  auto write = [&path, data] { return append(path, data); };
  auto written = co_await runtime::blocking(pool, write);
  if (!written || !*written) co_return std::unexpected(Failure::Offline);
  co_return Attempt{};
}

}  // namespace bridge::printer::detail
