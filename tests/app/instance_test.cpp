// One running program per settings folder: the lock in the folder and the socket on
// which a later start asks the running program for its window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lib/instance.hpp"
#include "lib/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::Fd;
using bridge::app::AlreadyRunning;
using bridge::app::GaveUp;
using bridge::app::Instance;
using bridge::app::Presented;
using bridge::app::Unguarded;

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Instance take(const fs::path& dir) {
  auto claim = bridge::app::claim_folder(dir);
  EXPECT_TRUE(std::holds_alternative<Instance>(claim)) << dir << " was not free";
  return std::get<Instance>(std::move(claim));
}

bool held_by_another(const fs::path& dir) {
  return std::holds_alternative<AlreadyRunning>(bridge::app::claim_folder(dir));
}

// The running program's side on a thread of its own, serving later starts as the
// shell does, and recording the startup identifiers they hand on. It gives the folder
// up when released or dropped, as a process that has ended.
class Holder {
 public:
  struct Script {
    bool window = true;               // it has a window to bring forward
    bool ending = false;              // it has begun to end already
    bool ends_as_it_answers = false;  // its window's close came with the first request
    bool serves = true;               // false: it takes no question at all
  };

  Holder(Instance instance, Script script)
      : thread_([this, script, instance = std::move(instance)]() mutable {
          bool ended = script.ending;
          if (ended) instance.end();
          while (!released_) {
            pollfd ready{instance.ready(), POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0 || !script.serves || ended) continue;
            bool answered = false;
            instance.serve([&](std::string_view startup_id) {
              std::lock_guard lock(mutex_);
              asked_.emplace_back(startup_id);
              answered = script.window;
              return script.window;
            });
            if (answered && script.ends_as_it_answers) {
              instance.end();
              ended = true;
            }
          }
        }) {}
  ~Holder() { release(); }

  void release() {
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::atomic<bool> released_ = false;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// A later start's end of the socket, connected.
Fd connect_to(const fs::path& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "dozez-udirur.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

void send_text(const Fd& fd, std::string_view text) {
  ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What the peer has sent so far, without waiting.
std::string received(const Fd& fd) {
  char buffer[64];
  const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

TEST(Instance, OneHolderPerFolderWhileItLives) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "config" / "app";
  const fs::path other = tmp.path() / "other";
  {
    Instance first = take(dir);
    EXPECT_TRUE(held_by_another(dir));
    // Another folder is another program's.
    Instance beside = take(other);
    EXPECT_TRUE(held_by_another(other));

    // Made for the owner only, as the settings file's save makes it.
    EXPECT_EQ(mode_of(tmp.path() / "config"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "dozez-udirur.lock"), 0600u);
    EXPECT_EQ(mode_of(dir / "dozez-udirur.sock"), 0600u);
    EXPECT_TRUE(fs::is_socket(dir / "dozez-udirur.sock"));

    // Start-up's tidying of the settings folder leaves both alone.
    bridge::app::remove_stale_temporaries(dir / "dozez-udirur.json");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"dozez-udirur.lock", "dozez-udirur.sock"}));
  }
  // Gone with its holder.
  Instance again = take(dir);
}

TEST(Instance, AFolderOfTheUsersOwnKeepsItsMode) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0750));
  Instance held = take(dir);
  EXPECT_EQ(mode_of(dir), 0750u);
}

TEST(Instance, AFolderThatCannotBeMadeRunsUnguarded) {
  testing_support::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_TRUE(std::holds_alternative<Unguarded>(bridge::app::claim_folder(tmp.path() / "file" / "app")));
}

// A program that crashed leaves its lock file and its socket file behind, but no lock:
// the next start holds the folder and answers on a fresh socket.
TEST(Instance, ACrashedHolderLeavesNoStaleLock) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto claim = bridge::app::claim_folder(dir);
    const char held = std::holds_alternative<Instance>(claim) ? 'y' : 'n';
    (void)::write(ready[1], &held, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(held, 'y');
  EXPECT_TRUE(held_by_another(dir));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(fs::exists(dir / "dozez-udirur.sock"));

  Holder next(take(dir), {});
  const auto asked = bridge::app::ask_to_present(dir, "", 5s, 100ms);
  EXPECT_TRUE(asked.has_value()) << asked.error();
  EXPECT_EQ(next.asked().size(), 1u);
}

// The launcher's startup identifier of the later start reaches the running program,
// which hands it to the window manager with its window. One that cannot travel as one
// line of text is left out, not cut.
TEST(Instance, ALaterStartAsksTheHolderToPresentItsWindow) {
  const struct {
    const char* what;
    std::string startup_id;
    std::string handed_on;
  } cases[] = {
      {"a launcher's identifier", "xfce4-panel-4711-till-1_TIME1234", "xfce4-panel-4711-till-1_TIME1234"},
      {"no launcher", "", ""},
      {"an identifier across two lines", "token\nsecond", ""},
      {"an identifier longer than any launcher makes", std::string(600, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir tmp;
    const fs::path dir = tmp.path() / "app";
    Holder held(take(dir), {});
    const auto asked = bridge::app::ask_to_present(dir, c.startup_id, 5s, 100ms);
    EXPECT_TRUE(asked.has_value()) << asked.error();
    EXPECT_EQ(held.asked(), std::vector<std::string>{c.handed_on});
  }
}

TEST(Instance, ALaterStartThatGetsNoAnswerSaysWhy) {
  testing_support::TempDir tmp;
  const fs::path silent = tmp.path() / "silent";
  Instance held = take(silent);
  const fs::path windowless = tmp.path() / "windowless";
  Holder without_window(take(windowless), {.window = false});
  const fs::path closing = tmp.path() / "closing";
  Holder closed_as_asked(take(closing), {.ends_as_it_answers = true});
  const fs::path deep = tmp.path() / std::string(120, 'd');
  const fs::path nobody = tmp.path() / "nobody";
  fs::create_directory(nobody);

  const struct {
    const char* what;
    fs::path dir;
    std::string says;
  } cases[] = {
      {"a holder that never answers", silent, "it did not answer within 300 ms"},
      {"a holder that closes the connection without an answer", windowless,
       "it ended the connection without an answer"},
      {"a holder whose window was closed as it answered", closing, "it began to end as it brought its window forward"},
      {"a folder too deep for a socket address", deep,
       "the path " + (deep / "dozez-udirur.sock").string() + " is too long for a local socket"},
      {"no socket at all", nobody, (nobody / "dozez-udirur.sock").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto asked = bridge::app::ask_to_present(c.dir, "", 300ms, 2s);
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error(), c.says);
  }
}

// A later start that finds the folder held by a program that is ending, however it
// learns that, waits for the program to end and then holds the folder itself; it is
// told "presented" only by a program that goes on with its window.
TEST(Instance, ALaterStartTakesThePlaceOfAProgramThatIsEnding) {
  const bridge::app::AskLimits limits{.answer = 5s, .settle = 1s, .ending = 30s, .pause = 20ms};
  enum Outcome { holds, presented, gives_up };
  const struct {
    const char* what;
    Holder::Script holder;
    std::chrono::milliseconds ends_after;  // then the folder is free; zero: never
    bridge::app::AskLimits limits;
    Outcome outcome;
    std::string why;
  } cases[] = {
      {"a program with its window", {}, 0ms, limits, presented, ""},
      {"a program whose window was closed as it answered, slow to end", {.ends_as_it_answers = true}, 1500ms, limits,
       holds, ""},
      {"a program with no window to bring forward", {.window = false}, 1500ms, limits, holds, ""},
      {"a program that has begun to end and listens no more", {.ending = true}, 1500ms, limits, holds, ""},
      {"a program that took the question and ended without answering", {.serves = false}, 1500ms, limits, holds, ""},
      {"a program that neither answers nor ends", {.serves = false}, 0ms,
       {.answer = 200ms, .settle = 200ms, .ending = 1s, .pause = 20ms}, gives_up,
       "its window was not brought to the front, and it did not end within 1 s: it did not answer within 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir tmp;
    const fs::path dir = tmp.path() / "app";
    Holder held(take(dir), c.holder);
    auto later = std::async(std::launch::async, [&] { return bridge::app::claim_or_ask(dir, "launcher-7", c.limits); });
    if (c.ends_after > 0ms) {
      std::this_thread::sleep_for(c.ends_after);
      held.release();
    }
    const auto start = later.get();
    switch (c.outcome) {
      case holds:
        EXPECT_TRUE(std::holds_alternative<Instance>(start)) << start.index();
        break;
      case presented:
        EXPECT_TRUE(std::holds_alternative<Presented>(start)) << start.index();
        EXPECT_EQ(held.asked(), std::vector<std::string>{"launcher-7"});
        break;
      case gives_up:
        ASSERT_TRUE(std::holds_alternative<GaveUp>(start)) << start.index();
        EXPECT_EQ(std::get<GaveUp>(start).why, c.why);
        break;
    }
  }
}

// The window is brought forward for a start that asks and is still there for the
// answer, once however many ask together, and never when nobody asks.
TEST(Instance, TheWindowComesForwardOnlyForAStartThatAsks) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  Instance held = take(dir);
  std::vector<std::string> presented;
  const auto serve = [&] {
    return held.serve([&](std::string_view startup_id) {
      presented.emplace_back(startup_id);
      return true;
    });
  };

  EXPECT_EQ(serve(), Instance::Served::done);
  connect_to(dir);
  serve();
  send_text(connect_to(dir), "gone-before-the-answer\n");
  serve();
  EXPECT_EQ(presented, std::vector<std::string>{}) << "brought forward with nobody asking";

  // A request is read as it comes, in pieces.
  Fd first = connect_to(dir);
  send_text(first, "first-");
  serve();
  EXPECT_EQ(presented, std::vector<std::string>{});
  Fd second = connect_to(dir);
  send_text(second, "second\n");
  send_text(first, "1\n");
  serve();
  EXPECT_EQ(presented.size(), 1u);
  EXPECT_EQ(received(first), "ok\n");
  EXPECT_EQ(received(second), "ok\n");

  // Those told hang up later; that asks nothing either.
  first.reset();
  second.reset();
  serve();
  EXPECT_EQ(presented.size(), 1u);

  // Beginning to end lets go of those lately told, and of those not yet answered.
  Fd told = connect_to(dir);
  send_text(told, "\n");
  serve();
  Fd waiting = connect_to(dir);
  held.end();
  EXPECT_FALSE(fs::exists(dir / "dozez-udirur.sock"));
  EXPECT_EQ(received(told), "ok\n");
  char byte;
  EXPECT_EQ(::recv(told.get(), &byte, 1, 0), 0) << "still held after the end began";
  EXPECT_LE(::recv(waiting.get(), &byte, 1, 0), 0) << "still queued after the end began";
  EXPECT_EQ(presented.size(), 2u);
}

// With no descriptor left for a later start, serving says so, so that the event loop
// looks again after a pause rather than at once; once descriptors are freed, the start
// that waited is answered.
TEST(Instance, ALaterStartWaitsWhileNoDescriptorIsLeft) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  Instance held = take(dir);
  Fd later = connect_to(dir);
  send_text(later, "\n");
  int presented = 0;
  const auto serve = [&] {
    return held.serve([&](std::string_view) {
      ++presented;
      return true;
    });
  };

  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The lowest free number: no new descriptor fits under it.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit lowered = own;
  lowered.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto starved = serve();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(starved, Instance::Served::out_of_descriptors);
  EXPECT_EQ(presented, 0);

  EXPECT_EQ(serve(), Instance::Served::done);
  EXPECT_EQ(presented, 1);
  EXPECT_EQ(received(later), "ok\n");
}

// A link planted at the lock's name is not followed: no file is made or locked where it
// points, and the program runs unguarded as where no lock can be had.
TEST(Instance, ALinkAtTheLocksNameIsNotFollowed) {
  for (const bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "a link to a file of the user's" : "a link to no file");
    testing_support::TempDir tmp;
    const fs::path dir = tmp.path() / "app";
    const fs::path target = tmp.path() / "elsewhere";
    fs::create_directory(dir);
    if (target_exists) std::ofstream(target) << "the user's own";
    fs::create_symlink(target, dir / "dozez-udirur.lock");

    const auto claim = bridge::app::claim_folder(dir);
    EXPECT_TRUE(std::holds_alternative<Unguarded>(claim)) << claim.index();
    EXPECT_EQ(fs::exists(target), target_exists);
    if (target_exists) {
      Fd other(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the file the link points to was locked";
    }
    EXPECT_TRUE(fs::is_symlink(dir / "dozez-udirur.lock"));
  }
}

}  // namespace
