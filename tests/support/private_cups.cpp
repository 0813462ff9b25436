/*
 * Runs a cupsd of the test's own in a temporary directory and points the CUPS client environment
 * at it. The constructor writes both configuration files, spawns cupsd in the foreground and polls
 * its Unix socket until it answers. Only then does it set CUPS_SERVER through a ScopedEnv, which
 * restores the old value when destroyed. Failures are kept as text in failure_, not thrown.
 * add_socket_queue and run_program start the standard CUPS tools, which reach the private
 * scheduler through that variable.
 */
#include "support/private_cups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/files.hpp"

extern char** environ;

namespace testing_support {

namespace {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A successful connect to the Unix socket is the readiness test; a path longer than sun_path is
// cut to fit.
bool answers(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The child reads /dev/null, and its stdout and stderr are appended to `output`, so cupsd's
// messages survive for the failure text. posix_spawnp searches PATH; a failed spawn gives -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// previous_ is read from name_ after name_ has been moved in, which relies on name_ being declared
// first.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), previous_(get_env(name_)) {
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

int run_program(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = spawn(program, args, "/dev/null");
  if (pid < 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it. A child killed by a signal gives -1, the same
  // as a failure to start.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateCups::PrivateCups() {
  const auto root = dir_.path();
  for (const char* sub : {"spool", "cache", "state", "tmp", "log", "ppd"}) std::filesystem::create_directory(root / sub);
  const std::string socket = (root / "cups.sock").string();
  write_file(root / "cupsd.conf",
             "Listen " + socket + "\nPrintcap " + (root / "printcap").string() +
                 "\nLogLevel warn\nWebInterface no\nBrowsing no\n"
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n");
  write_file(root / "cups-files.conf",
             "ServerRoot " + root.string() + "\nRequestRoot " + (root / "spool").string() + "\nCacheDir " +
                 (root / "cache").string() + "\nStateDir " + (root / "state").string() + "\nTempDir " +
                 (root / "tmp").string() + "\nAccessLog " + (root / "log/access_log").string() + "\nErrorLog " +
                 (root / "log/error_log").string() + "\nPageLog " + (root / "log/page_log").string() +
                 "\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n");

  // -f keeps cupsd in the foreground, so pid_ is the scheduler itself and the destructor can stop
  // and reap it.
  pid_ = spawn("cupsd", {"-f", "-c", (root / "cupsd.conf").string(), "-s", (root / "cups-files.conf").string()},
               (root / "log/cupsd.out").string());
  if (pid_ < 0) {
    failure_ = "cupsd could not be started (is the cups package installed?)";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answers(socket)) {
    int status = 0;
    // A cupsd that exits before its socket answers is reaped here and pid_ is cleared, so the
    // destructor signals nothing. Its output and error log become the failure text.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "cupsd ended at once: " + read_bytes(root / "log/cupsd.out") + read_bytes(root / "log/error_log");
      return;
    }
    // On timeout pid_ stays set, so the destructor still stops the cupsd that is running.
    if (std::chrono::steady_clock::now() > deadline) {
      failure_ = "cupsd did not open its socket within 10 s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // CUPS_SERVER is set only once the socket answers, so a failed start leaves the environment
  // untouched.
  server_env_.emplace("CUPS_SERVER", socket);
}

// server_env_ is destroyed after this body runs, so CUPS_SERVER is restored only after cupsd has
// been stopped and waited for; dir_ goes last.
PrivateCups::~PrivateCups() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string PrivateCups::add_socket_queue(const std::string& name, std::uint16_t port) {
  // -E enables the queue and lets it accept jobs. No -m or -P is given, so no driver is set.
  const int rc = run_program("lpadmin", {"-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port)});
  if (rc != 0) return "lpadmin ended with " + std::to_string(rc) + ": " + read_bytes(dir_.path() / "log/error_log");
  return {};
}

}  // namespace testing_support
