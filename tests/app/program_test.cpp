// The real program on a private X display: it starts, shows its window, writes
// its settings, answers a paired page on its job server, and ends when the
// window is closed.
//
// PROGRAM_UNDER_TEST names another build of the program to run instead of the one of
// this build tree: the package test runs this test on the program of the package.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/common/fd.hpp"
#include "bridge/config/config.hpp"
#include "display.hpp"
#include "lib/instance.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::read_bytes;

// A port that was free a moment ago on the loopback interface.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A settings folder under `config_home` whose file pairs "TESTPAIR" and names a
// port that was free a moment ago.
struct SettingsFolder {
  fs::path dir;
  std::uint16_t port;
};
SettingsFolder settings_folder(const fs::path& config_home) {
  const fs::path dir = config_home / "com.corvelin.dozez-udirur";
  fs::create_directories(dir);
  const std::uint16_t port = free_port();
  std::ofstream(dir / "dozez-udirur.json")
      << R"({"token":"TESTPAIR","port":)" << port << R"(,"allowed_origins":[],"printers":[]})";
  return {dir, port};
}

// The program to start, and the name its screenshot is kept under.
std::pair<std::string, std::string> program_under_test() {
  if (const char* path = std::getenv("PROGRAM_UNDER_TEST"); path && *path) return {path, "packaged-program-window.png"};
  return {APP_EXECUTABLE, "program-window.png"};
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(Program, StartsShowsItsWindowAndEndsWhenItIsClosed) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();

  testing_support::TempDir tmp;
  const auto [dir, port] = settings_folder(tmp.path() / "config");
  const fs::path file = dir / "dozez-udirur.json";
  bridge::config::BridgeConfig expected;
  expected.token = "TESTPAIR";
  expected.port = port;
  const std::string pretty = bridge::config::write_pretty(expected);

  const auto [executable, screenshot] = program_under_test();
  const fs::path log = tmp.path() / "program.log";
  testing_support::Child program({executable},
                                 {{"DISPLAY", x.display()},
                                  {"HOME", tmp.path().string()},
                                  {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                                  {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                                  {"XDG_CACHE_HOME", (tmp.path() / "cache").string()}},
                                 log);

  std::optional<testing_support::WindowInfo> window;
  ASSERT_TRUE(eventually(
      [&] {
        window = testing_support::find_window(x.display(), "Corvelin Dozez Udirur");
        return window.has_value() || !program.running();
      },
      60s));
  ASSERT_TRUE(window.has_value()) << "no window; Xvfb " << (x.running() ? "running" : "ended")
                                 << "; program output:\n" << read_bytes(log);
  EXPECT_EQ(window->width, 720);
  EXPECT_EQ(window->height, 640);
  // The desktop entry of the package names this class, so the desktop shows the
  // window under the entry's icon.
  const auto wm_class = testing_support::window_class(x.display(), window->id);
  ASSERT_TRUE(wm_class.has_value());
  EXPECT_EQ(wm_class->first, "com.corvelin.dozez-udirur");
  EXPECT_EQ(wm_class->second, "com.corvelin.dozez-udirur");
  EXPECT_NE(read_bytes(DESKTOP_ENTRY).find("\nStartupWMClass=" + wm_class->second + "\n"), std::string::npos);

  // Setup ran after the window was made: the file is in its pretty form now.
  EXPECT_TRUE(eventually([&] { return read_bytes(file) == pretty; }, 30s)) << read_bytes(file);

  // The job server listens on the port of the file and admits the paired page.
  std::string reply;
  EXPECT_TRUE(eventually(
      [&] {
        testing_support::WsOptions options;
        options.target = "/?token=TESTPAIR";
        options.timeout = 5s;
        auto client = testing_support::WsClient::connect(port, options);
        if (!client) return false;
        auto answer = client->request(R"({"type":"status"})");
        client->close();
        if (answer) reply = *answer;
        return answer.has_value();
      },
      30s));
  EXPECT_EQ(reply, R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");

  // Give the page a moment to draw, then keep a picture of the screen.
  std::this_thread::sleep_for(2s);
  fs::create_directories(ARTIFACT_DIR);
  const std::string shot = std::string(ARTIFACT_DIR) + "/" + screenshot;
  const std::string import = "import -display " + x.display() + " -window root '" + shot + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(import.c_str()), 0);
  EXPECT_TRUE(fs::exists(shot));

  ASSERT_TRUE(program.running()) << read_bytes(log);
  ASSERT_TRUE(testing_support::send_delete_window(x.display(), window->id));
  const auto status = program.wait(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not end after its window was closed";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << read_bytes(log);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_bytes(log);
}

// The program's environment in a test: the display, and a home of the test's own with
// the settings under `config_home`.
std::map<std::string, std::string> program_env(const testing_support::Xvfb& x, const fs::path& home,
                                               const fs::path& config_home) {
  return {{"DISPLAY", x.display()},
          {"HOME", home.string()},
          {"XDG_CONFIG_HOME", config_home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()}};
}

// The window of the program, once its job server admits the paired page.
std::optional<testing_support::WindowInfo> wait_until_serving(const testing_support::Xvfb& x,
                                                              testing_support::Child& program, std::uint16_t port) {
  std::optional<testing_support::WindowInfo> window;
  eventually(
      [&] {
        if (!window) window = testing_support::find_window(x.display(), "Corvelin Dozez Udirur");
        return (window && testing_support::WsClient::connect(port, {.target = "/?token=TESTPAIR", .timeout = 5s})) ||
               !program.running();
      },
      60s);
  return window;
}

// A double click on the icon while the window is still being drawn starts the program
// again with the same settings folder. The second start ends soon and the running
// program goes on as it was, its window brought to the front with the second start's
// startup identifier from the launcher: the same settings file, the same pairing code,
// and its job server still answers the paired page. Where the folder's path is too long
// for a local socket, the second start cannot ask: it says why in a dialog and in one
// line, and ends with a failure status once the dialog is closed.
TEST(Program, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  const struct {
    const char* what;
    std::size_t extra_depth;  // letters of a folder added to the configuration home
    bool reachable;
  } cases[] = {
      {"an ordinary settings folder", 0, true},
      {"a settings folder too deep for a local socket", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir tmp;
    fs::path config_home = tmp.path() / "config";
    if (c.extra_depth > 0) config_home /= std::string(c.extra_depth, 'd');
    const auto [dir, port] = settings_folder(config_home);
    const fs::path file = dir / "dozez-udirur.json";
    const auto env = program_env(x, tmp.path(), config_home);

    const auto executable = program_under_test().first;
    testing_support::Child first({executable}, env, tmp.path() / "first.log");
    const auto window = wait_until_serving(x, first, port);
    ASSERT_TRUE(first.running()) << read_bytes(tmp.path() / "first.log");
    ASSERT_TRUE(window.has_value());
    const std::string settings = read_bytes(file);
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(testing_support::take_focus_away(x.display()));
    ASSERT_FALSE(testing_support::has_focus(x.display(), window->id));

    const fs::path second_log = tmp.path() / "second.log";
    auto second_env = env;
    second_env["DESKTOP_STARTUP_ID"] = "corvelin-test-launcher-42";
    testing_support::Child second({executable}, second_env, second_log);
    if (!c.reachable) {
      std::optional<testing_support::WindowInfo> dialog;
      EXPECT_TRUE(eventually(
          [&] {
            dialog = testing_support::find_window(x.display(), "Corvelin Dozez Udirur", window->id);
            return dialog.has_value() || !second.running();
          },
          30s));
      ASSERT_TRUE(dialog.has_value()) << "no dialog says why; " << read_bytes(second_log);
      ASSERT_TRUE(testing_support::send_delete_window(x.display(), dialog->id));
    }
    const auto status = second.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the second start runs on beside the first";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    const std::string said = read_bytes(second_log);
    if (c.reachable) {
      EXPECT_EQ(WEXITSTATUS(*status), 0);
      EXPECT_EQ(said, "");
      EXPECT_TRUE(eventually([&] { return testing_support::has_focus(x.display(), window->id); }, 10s))
          << "the running window was not brought to the front";
      EXPECT_EQ(testing_support::window_text(x.display(), window->id, "_NET_STARTUP_ID"),
                std::optional<std::string>("corvelin-test-launcher-42"));
      // The second start's connection goes; that asks for nothing.
      ASSERT_TRUE(testing_support::take_focus_away(x.display()));
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(testing_support::has_focus(x.display(), window->id)) << "brought forward with nobody asking";
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), 1);
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_TRUE(said.ends_with("too long for a local socket\n")) << said;
    }

    // The file was not touched: not replaced, not rewritten.
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_bytes(file), settings);

    // The first goes on serving the page with the code it had.
    ASSERT_TRUE(first.running()) << read_bytes(tmp.path() / "first.log");
    auto client = testing_support::WsClient::connect(port, {.target = "/?token=TESTPAIR", .timeout = 5s});
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(client->request(R"({"type":"status"})").value_or("no reply"),
              R"({"fiscal":null,"ok":true,"printers":[],"scale":null})");
  }
}

// Staff close the window and start the program again at once, while the first is
// still ending: it holds the settings folder but answers no more. The new start waits
// for it to end and then runs in its place, instead of ending with nothing running.
TEST(Program, AStartWhileTheRunningOneEndsTakesItsPlace) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  testing_support::TempDir tmp;
  const fs::path config_home = tmp.path() / "config";
  const auto [dir, port] = settings_folder(config_home);

  // The program that is ending: the folder held, the question taken but not answered.
  auto ending = std::make_optional(std::get<bridge::app::Instance>(bridge::app::claim_folder(dir)));
  const auto log = tmp.path() / "program.log";
  testing_support::Child program({program_under_test().first}, program_env(x, tmp.path(), config_home), log);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(program.running()) << "it gave up while the other was ending\n" << read_bytes(log);
  ending.reset();

  const auto window = wait_until_serving(x, program, port);
  ASSERT_TRUE(program.running()) << read_bytes(log);
  EXPECT_TRUE(window.has_value());
  auto client = testing_support::WsClient::connect(port, {.target = "/?token=TESTPAIR", .timeout = 5s});
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(read_bytes(log), "");
}

// Staff close the window and start the program again at once, while the first is
// still ending and slow about it (held here for 3 s, as a busy till may hold it). The
// later start is not told that a window came forward: it waits for the first to end
// and runs in its place, whether the close was taken before the request came or both
// waited together.
TEST(Program, AStartWhileTheRunningOneIsSlowToEndRunsInItsPlace) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  const struct {
    const char* what;
    bool closed_before_the_hold;
  } cases[] = {
      {"held right after its window was closed", true},
      {"held with the close and the request waiting together", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir tmp;
    const fs::path config_home = tmp.path() / "config";
    const auto [dir, port] = settings_folder(config_home);
    const auto env = program_env(x, tmp.path(), config_home);
    const auto executable = program_under_test().first;

    testing_support::Child first({executable}, env, tmp.path() / "first.log");
    const auto window = wait_until_serving(x, first, port);
    ASSERT_TRUE(first.running()) << read_bytes(tmp.path() / "first.log");
    ASSERT_TRUE(window.has_value());

    std::optional<testing_support::Child> second;
    const fs::path second_log = tmp.path() / "second.log";
    if (c.closed_before_the_hold) {
      ASSERT_TRUE(testing_support::send_delete_window(x.display(), window->id));
      ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(300ms);
      second.emplace(std::vector<std::string>{executable}, env, second_log);
    } else {
      ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
      second.emplace(std::vector<std::string>{executable}, env, second_log);
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(testing_support::send_delete_window(x.display(), window->id));
    }
    std::this_thread::sleep_for(2700ms);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);

    const auto status = first.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the first did not end after its window was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const auto next = wait_until_serving(x, *second, port);
    ASSERT_TRUE(second->running()) << "the later start ended, and nothing runs: " << read_bytes(second_log);
    EXPECT_TRUE(next.has_value());
    auto client = testing_support::WsClient::connect(port, {.target = "/?token=TESTPAIR", .timeout = 5s});
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(read_bytes(second_log), "");
  }
}

// The user and system times of the process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
  // Past the name in parentheses: state is the first field, utime the twelfth.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) utime = std::stol(field);
    if (i == 13) stime = std::stol(field);
  }
  return utime + stime;
}

// With no descriptor left for a later start, it waits in the socket's queue, and the
// running program waits too, instead of looking at it again and again at full speed.
// Once descriptors are freed, the later start is answered.
TEST(Program, ALaterStartWaitsWithoutSpinningWhileNoDescriptorIsLeft) {
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();
  testing_support::TempDir tmp;
  const fs::path config_home = tmp.path() / "config";
  const auto [dir, port] = settings_folder(config_home);
  const fs::path log = tmp.path() / "program.log";
  testing_support::Child program({program_under_test().first}, program_env(x, tmp.path(), config_home), log);
  ASSERT_TRUE(wait_until_serving(x, program, port).has_value()) << read_bytes(log);
  // Let the page settle, then measure the program at rest.
  std::this_thread::sleep_for(2s);
  // Short, so that a span without a descriptor freed by WebKit's own threads (which
  // now and then close and open some, the more so on a busy machine) comes soon.
  constexpr auto span = 1s;
  const long at_rest_from = cpu_ticks(program.pid());
  std::this_thread::sleep_for(span);
  const long at_rest = cpu_ticks(program.pid()) - at_rest_from;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "dozez-udirur.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  rlimit own{};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &own), 0);
  bool starved = false;
  // WebKit's threads close and open descriptors now and then; a later start that takes
  // one they left free a moment is answered at once, and the measure is made again.
  for (int attempt = 0; attempt < 20 && !starved; ++attempt) {
    // Its lowest free descriptor number becomes its limit: none below it is free.
    // (A limit of zero would leave WebKit spinning for descriptors of its own.)
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(program.pid()) + "/fd")) {
      open.insert(std::stoi(entry.path().filename().string()));
    }
    int lowest = 0;
    while (open.contains(lowest)) ++lowest;
    rlimit lowered = own;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

    bridge::Fd later(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(later.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno) << (program.running() ? "" : ", the program has ended: ") << read_bytes(log);
    ASSERT_EQ(::send(later.get(), "\n", 1, MSG_NOSIGNAL), 1);
    const long waiting_from = cpu_ticks(program.pid());
    std::this_thread::sleep_for(span);
    const long waiting = cpu_ticks(program.pid()) - waiting_from;
    pollfd answer{later.get(), POLLIN, 0};
    starved = ::poll(&answer, 1, 0) == 0;
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &own, nullptr), 0);
    if (!starved) continue;

    // A program that spins takes the whole span on a core, or its share of a busy
    // machine; one that waits takes about what it takes at rest.
    EXPECT_LT(waiting, at_rest + ticks_per_second * 3 / 10)
        << "busy for " << waiting << " ticks of " << ticks_per_second << " while waiting, " << at_rest
        << " at rest";
    ASSERT_EQ(::poll(&answer, 1, 10000), 1) << "not answered once descriptors were freed";
    char reply[8] = {};
    EXPECT_EQ(::recv(later.get(), reply, sizeof reply, 0), 3);
    EXPECT_EQ(std::string(reply), "ok\n");
  }
  ASSERT_TRUE(program.running()) << read_bytes(log);
  // Where the program's own threads keep freeing and taking descriptors, none of the
  // spans above left it without one: there was nothing to measure.
  if (!starved) GTEST_SKIP() << "a descriptor was always left";
}

// Every connection of the job server holds a descriptor. Started with a low soft
// limit of open files, as a desktop session may start it, the program takes what
// the hard limit grants.
TEST(Program, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t low = 256;
  if (own.rlim_max <= low) GTEST_SKIP() << "the hard limit of open files is only " << own.rlim_max;
  testing_support::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.why();

  testing_support::TempDir tmp;
  const auto [dir, port] = settings_folder(tmp.path() / "config");

  const fs::path log = tmp.path() / "program.log";
  std::optional<testing_support::Child> program;
  {
    rlimit lowered = own;
    lowered.rlim_cur = low;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    program.emplace(std::vector<std::string>{program_under_test().first},
                    std::map<std::string, std::string>{{"DISPLAY", x.display()},
                                                       {"HOME", tmp.path().string()},
                                                       {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                                                       {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                                                       {"XDG_CACHE_HOME", (tmp.path() / "cache").string()}},
                    log);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }

  // Its job server is up, so start-up is past the point where the limit is set.
  ASSERT_TRUE(eventually(
      [&] {
        auto client = testing_support::WsClient::connect(port, {.target = "/?token=TESTPAIR", .timeout = 5s});
        return client.has_value() || !program->running();
      },
      60s));
  ASSERT_TRUE(program->running()) << read_bytes(log);

  // "Max open files   <soft>   <hard>   files"
  std::ifstream limits("/proc/" + std::to_string(program->pid()) + "/limits");
  std::string soft, hard;
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> hard;
  }
  EXPECT_EQ(soft, std::to_string(own.rlim_max));
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
}

}  // namespace
