/*
 * Prints raw bytes to a print queue through `lp` and lists the queues through `lpstat -e`, both
 * started without a shell by Spawn. print_system writes the bytes into `lp`'s standard input from
 * the caller's executor. It then waits, within lp_limit, for `lp`'s end, which watch_child
 * reports. system_printers reads `lpstat`'s output on the calling thread, collects the process and
 * splits the output with queue_lines.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bridge/common/utf8.hpp"
#include "bridge/printer/printer.hpp"
#include "bridge/printer/sigpipe.hpp"
#include "bridge/runtime/child.hpp"
#include "bridge/runtime/until.hpp"

// The bridge's own environment, handed to each child unchanged.
extern char** environ;

namespace bridge::printer {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long print_system waits for `lp` to end once its input has been written and closed.
constexpr auto lp_limit = 10s;

// The standard descriptors of a child, everything else closed, signals as a fresh
// process has them (the bridge ignores SIGPIPE; `lp` and `lpstat` must not inherit that).
class Spawn {
 public:
  // Gives the child an empty signal mask and sets SIGPIPE back to its default action; the flags
  // make posix_spawn apply both.
  Spawn() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attr_, &set);
    sigaddset(&set, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &set);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // The pipe ends are close-on-exec, but the copy dup2 makes at `target` is not, so it survives
  // the exec.
  void take(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void null(int target, int flags) { posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0); }

  // Started without a shell: each argument reaches the program as it is.
  std::optional<pid_t> start(const char* program, std::initializer_list<const char*> args) {
    // File actions run in the order they were added, so this runs after every take and null and
    // closes only the descriptors above 2.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks `program` up in PATH; any nonzero result, such as a program that cannot
    // be found, gives nothing.
    if (posix_spawnp(&pid, program, &actions_, &attr_, argv.data(), environ) != 0) return std::nullopt;
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The exit status, or nothing when waiting failed.
std::optional<int> wait_for(pid_t pid) {
  // Retries when a signal interrupts waitpid; any other failure gives nothing.
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace

// For example, "Office_1" and "lab@host" pass, while "-x" fails on its first character and "a b"
// fails on the space.
bool queue_name_ok(std::string_view queue) {
  if (queue.empty() || queue.front() == '-') return false;
  return std::all_of(queue.begin(), queue.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '@';
  });
}

asio::awaitable<Attempt> print_system(const std::string& queue, std::span<const std::uint8_t> data,
                                      runtime::BlockingPool& pool) {
  // Checked before any pipe is made or process started, so a rejected name costs nothing.
  if (!queue_name_ok(queue)) co_return std::unexpected(Failure::BadName);
  // Done before the write, so an `lp` that ends early makes the write fail with EPIPE instead of
  // ending the bridge.
  detail::ignore_sigpipe();

  int fds[2];
  // Both ends are close-on-exec, so neither leaks into another child started meanwhile; `lp` gets
  // the read end as its standard input only through dup2.
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return std::unexpected(Failure::Offline);
  std::optional<pid_t> pid;
  {
    // Scoped so that Spawn's attributes and file actions are destroyed right after the spawn.
    Spawn spawn;
    spawn.take(fds[0], 0);
    spawn.null(1, O_WRONLY);
    spawn.null(2, O_WRONLY);
    pid = spawn.start("lp", {"-d", queue.c_str(), "-o", "raw"});
  }
  ::close(fds[0]);
  // When the spawn fails, the write end is closed too, so no descriptor outlives the attempt.
  if (!pid) {
    ::close(fds[1]);
    co_return std::unexpected(Failure::Offline);
  }

  // `lp` is never killed. Its end is watched from here on and it is collected then,
  // whether or not anyone still waits for it; a hanging `lp` holds no thread.
  const auto executor = co_await asio::this_coro::executor;
  // `ended` is captured by value, so the channel stays alive for the callback even after this
  // attempt has returned.
  auto ended = runtime::result_channel<runtime::ChildStatus>(executor);
  // try_send does not block the callback when nobody receives any more, for example after a failed
  // write.
  runtime::watch_child(executor, *pid, pool,
                       [ended](runtime::ChildStatus status) { ended->try_send(boost::system::error_code{}, status); });

  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Set non-blocking first, so that async_write suspends on the executor instead of holding the
  // thread. The stream_descriptor then owns the write end.
  asio::posix::stream_descriptor input(executor, fds[1]);
  auto [write_ec, written] =
      co_await asio::async_write(input, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  // Closing the write end gives `lp` end of file, which it needs before it can end.
  boost::system::error_code ignored;
  input.close(ignored);
  // A failed write, EPIPE among others, fails the attempt at once; watch_child still collects `lp`
  // later.
  if (write_ec) co_return std::unexpected(Failure::Offline);

  // At most lp_limit from now. For example, an `lp` that is still running 10 s after its input was
  // closed gives no status.
  const auto status =
      co_await runtime::receive_until<runtime::ChildStatus>(std::move(ended), runtime::Clock::now() + lp_limit);
  // `lp` is left running here; watch_child collects it whenever it ends.
  if (!status) co_return std::unexpected(Failure::TimedOut);
  // `lp` ended, but waitpid could not give its status.
  if (!*status) co_return std::unexpected(Failure::Offline);
  const int code = **status;
  // Only a normal exit with code 0 succeeds; a nonzero code or death by a signal counts as
  // offline.
  if (WIFEXITED(code) && WEXITSTATUS(code) == 0) co_return Attempt{};
  co_return std::unexpected(Failure::Offline);
}

// For example, "a\r\n\nb" gives "a" (carriage return trimmed), drops the empty line, and takes "b"
// even though no line feed ends it.
std::vector<std::string> queue_lines(std::string_view output) {
  const std::string text = utf8::lossy(output);
  std::vector<std::string> names;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // With no line feed left, the rest is the last line and the loop ends after it.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    line = utf8::trim(line);  // also takes the carriage return of a CR LF ending
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

std::vector<std::string> system_printers() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::optional<pid_t> pid;
  {
    Spawn spawn;
    // `lpstat` reads from /dev/null, writes into the pipe and has its errors discarded.
    spawn.null(0, O_RDONLY);
    spawn.take(fds[1], 1);
    spawn.null(2, O_WRONLY);
    pid = spawn.start("lpstat", {"-e"});
  }
  ::close(fds[1]);
  // On a failed spawn the read end is closed as well, and the caller gets no queues.
  if (!pid) {
    ::close(fds[0]);
    return {};
  }
  std::string output;
  char chunk[4096];
  // The parent's copy of the write end is already closed, so read sees end of file once `lpstat`
  // and its children have closed theirs. A read error ends the loop with what was read so far.
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Collects `lpstat` but ignores its status, so whatever it printed is used even when it failed.
  wait_for(*pid);
  return queue_lines(output);
}

}  // namespace bridge::printer
