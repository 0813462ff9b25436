// Settings window benchmark: the memory of the program at rest with its window
// open, summed over the program and the web processes it started (from /proc),
// on a private X display and with settings in a private directory.
//
//   window_bench PROGRAM

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A child running argv with stdout and stderr to /dev/null; `fd3` becomes its
// descriptor 3 when given.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int fd3 = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (fd3 >= 0) ::dup2(fd3, 3);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 1);
  ::dup2(null, 2);
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Xvfb's display (":N"), or empty.
std::string start_xvfb(pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto limit = std::chrono::steady_clock::now() + 20s;
  char c;
  while (std::chrono::steady_clock::now() < limit) {
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) return {};
  number.insert(0, 1, ':');
  return number;
}

// A "Name:   value kB" figure of a /proc file, or 0.
long kib(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  pid_t parent = -1;
  std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent);
  return parent;
}

std::string name_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// `root` and every process below it.
std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parents[pid] = parent_of(pid);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_bench PROGRAM\n");
    return 2;
  }
  pid_t xvfb = -1;
  const std::string display = start_xvfb(xvfb);
  if (display.empty()) {
    std::printf("window at rest: skipped, Xvfb did not start\n");
    end(xvfb);
    return 0;
  }
  char pattern[] = "/tmp/window-bench-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const fs::path dir = home / "config" / "com.corvelin.dozez-udirur";
  fs::create_directories(dir);
  // Port 0: the job server takes any free port, beside whatever else runs here.
  std::ofstream(dir / "dozez-udirur.json") << R"({"token":"BENCH234","port":0,"allowed_origins":[],"printers":[]})";

  const pid_t program = spawn({argv[1]}, {{"DISPLAY", display},
                                          {"HOME", home.string()},
                                          {"XDG_CONFIG_HOME", (home / "config").string()},
                                          {"XDG_DATA_HOME", (home / "data").string()},
                                          {"XDG_CACHE_HOME", (home / "cache").string()}});
  // Long enough for the page to be shown and the web processes to settle.
  std::this_thread::sleep_for(10s);

  long rss = 0, pss = 0;
  std::string names;
  const auto processes = tree(program);
  for (const pid_t pid : processes) {
    const fs::path base = "/proc/" + std::to_string(pid);
    rss += kib(base / "status", "VmRSS");
    pss += kib(base / "smaps_rollup", "Pss");
    names += ' ';
    names += name_of(pid);
  }
  const bool running = ::waitpid(program, nullptr, WNOHANG) == 0;
  std::printf("window at rest, %zu processes (%s ):\n", processes.size(), names.c_str());
  std::printf("  resident %ld KiB (%.0f MiB), proportional %ld KiB (%.0f MiB); goal: resident < 250 MiB\n", rss,
              static_cast<double>(rss) / 1024, pss, static_cast<double>(pss) / 1024);
  end(program);
  end(xvfb);
  fs::remove_all(home);
  return running ? 0 : 1;
}
