// The real program on a private X display: it starts, shows its window, writes
// its settings, answers a paired page on its job server, and ends when the
// window is closed.
//
// PROGRAM_UNDER_TEST names another build of the program to run instead of the one of
// this build tree: the package test runs this test on the program of the package.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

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
  const fs::path dir = tmp.path() / "config" / "com.corvelin.dozez-udirur";
  fs::create_directories(dir);
  const fs::path file = dir / "dozez-udirur.json";
  const std::uint16_t port = free_port();
  {
    std::ofstream out(file);
    out << R"({"token":"TESTPAIR","port":)" << port << R"(,"allowed_origins":[],"printers":[]})";
  }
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
// again with the same settings folder. The second start ends at once and the running
// program goes on as it was, its window brought to the front: the same settings file,
// the same pairing code, and its job server still answers the paired page. Where the
// folder's path is too long for a local socket, the second start still ends, with one
// line that says why the window was not brought forward.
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
    const fs::path dir = config_home / "com.corvelin.dozez-udirur";
    fs::create_directories(dir);
    const fs::path file = dir / "dozez-udirur.json";
    const std::uint16_t port = free_port();
    std::ofstream(file) << R"({"token":"TESTPAIR","port":)" << port << R"(,"allowed_origins":[],"printers":[]})";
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
    testing_support::Child second({executable}, env, second_log);
    const auto status = second.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the second start runs on beside the first";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string said = read_bytes(second_log);
    if (c.reachable) {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(eventually([&] { return testing_support::has_focus(x.display(), window->id); }, 10s))
          << "the running window was not brought to the front";
    } else {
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
  const fs::path dir = config_home / "com.corvelin.dozez-udirur";
  fs::create_directories(dir);
  const std::uint16_t port = free_port();
  std::ofstream(dir / "dozez-udirur.json")
      << R"({"token":"TESTPAIR","port":)" << port << R"(,"allowed_origins":[],"printers":[]})";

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
  const fs::path dir = tmp.path() / "config" / "com.corvelin.dozez-udirur";
  fs::create_directories(dir);
  const std::uint16_t port = free_port();
  std::ofstream(dir / "dozez-udirur.json")
      << R"({"token":"TESTPAIR","port":)" << port << R"(,"allowed_origins":[],"printers":[]})";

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
