// Settings window benchmark: the memory of the program at rest with its window
// open, for the program and each web process it started and summed over them
// (from /proc), on a private X display and with settings in a private directory.
//
//   window_bench PROGRAM

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

// The memory of one process at rest.
struct Figures {
  std::string name;
  long rss = 0;  // KiB
  long pss = 0;  // KiB
  bool gl = false;  // maps a GL driver (Mesa's and the LLVM it pulls in)
};

bool maps_gl_driver(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("_dri.so") != std::string::npos || line.find("libLLVM") != std::string::npos) return true;
  }
  return false;
}

// One start of the program with fresh settings: the figures of the program and
// of the processes below it once the page has been shown and has settled, or
// nothing when the program had ended by then.
std::optional<std::vector<Figures>> measure(const char* program_path, const std::string& display) {
  char pattern[] = "/tmp/window-bench-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const fs::path dir = home / "config" / "com.corvelin.dozez-udirur";
  fs::create_directories(dir);
  // Port 0: the job server takes any free port, beside whatever else runs here.
  std::ofstream(dir / "dozez-udirur.json") << R"({"token":"BENCH234","port":0,"allowed_origins":[],"printers":[]})";

  const pid_t program = spawn({program_path}, {{"DISPLAY", display},
                                               {"HOME", home.string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CACHE_HOME", (home / "cache").string()}});
  // Long enough for the page to be shown and the web processes to settle.
  std::this_thread::sleep_for(10s);

  std::vector<Figures> figures;
  for (const pid_t pid : tree(program)) {
    const fs::path base = "/proc/" + std::to_string(pid);
    Figures f{name_of(pid), kib(base / "status", "VmRSS"), kib(base / "smaps_rollup", "Pss"), maps_gl_driver(pid)};
    // A short-lived child (a print queue listing) that ended while it was read.
    if (f.name.empty()) continue;
    figures.push_back(std::move(f));
  }
  const bool running = ::waitpid(program, nullptr, WNOHANG) == 0;
  end(program);
  fs::remove_all(home);
  if (!running) return std::nullopt;
  return figures;
}

long median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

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

  // Figures move by a few hundred KiB between starts: the medians of three.
  constexpr int runs = 3;
  std::vector<std::vector<Figures>> measured;
  for (int run = 0; run < runs; ++run) {
    auto figures = measure(argv[1], display);
    if (!figures) {
      std::printf("window at rest: the program ended before it was measured\n");
      end(xvfb);
      return 1;
    }
    measured.push_back(std::move(*figures));
  }
  end(xvfb);

  // Processes are matched across runs by their place among their kind: the
  // program, then the helpers by name in the order they appear.
  std::map<std::string, std::vector<std::vector<const Figures*>>> by_name;
  std::vector<std::pair<std::string, std::size_t>> order;
  for (const auto& run : measured) {
    std::map<std::string, std::size_t> seen;
    for (const auto& f : run) {
      const std::size_t place = seen[f.name]++;
      auto& places = by_name[f.name];
      if (places.size() <= place) {
        places.resize(place + 1);
        order.emplace_back(f.name, place);
      }
      places[place].push_back(&f);
    }
  }
  std::printf("window at rest, medians of %d starts:\n", runs);
  for (const auto& [name, place] : order) {
    const auto& found = by_name[name][place];
    std::vector<long> rss, pss;
    bool gl = false;
    for (const Figures* f : found) {
      rss.push_back(f->rss);
      pss.push_back(f->pss);
      gl = gl || f->gl;
    }
    std::printf("  %-16s resident %7ld KiB (%4.0f MiB), proportional %7ld KiB (%4.0f MiB)%s%s\n", name.c_str(),
                median(rss), mib(median(rss)), median(pss), mib(median(pss)), gl ? ", GL driver loaded" : "",
                found.size() < measured.size() ? ", not in every start" : "");
  }
  std::vector<long> rss, pss;
  for (const auto& run : measured) {
    long r = 0, p = 0;
    for (const auto& f : run) {
      r += f.rss;
      p += f.pss;
    }
    rss.push_back(r);
    pss.push_back(p);
  }
  std::printf("  all processes    resident %7ld KiB (%4.0f MiB), proportional %7ld KiB (%4.0f MiB); goal: resident < 250 MiB\n",
              median(rss), mib(median(rss)), median(pss), mib(median(pss)));
  return 0;
}
