// One running program per settings folder: the lock in the folder and the socket on
// which a later start asks the running program for its window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "lib/instance.hpp"
#include "lib/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::Fd;
using bridge::app::AlreadyRunning;
using bridge::app::Instance;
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

// The running program's side: answers one later start, counting its presents.
class Answering {
 public:
  explicit Answering(Instance& instance)
      : thread_([this, &instance] {
          pollfd ready{instance.listener(), POLLIN, 0};
          if (::poll(&ready, 1, 10000) > 0) instance.answer([this] { ++presented_; });
        }) {}
  ~Answering() { finish(); }
  // Once it has answered.
  int presented() {
    finish();
    return presented_;
  }

 private:
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> presented_ = 0;
  std::thread thread_;
};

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

  Instance next = take(dir);
  Answering answering(next);
  EXPECT_EQ(bridge::app::ask_to_present(dir, 5s), (std::expected<void, std::string>{}));
  EXPECT_EQ(answering.presented(), 1);
}

TEST(Instance, ALaterStartAsksTheHolderToPresentItsWindow) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  Instance held = take(dir);
  Answering answering(held);
  const auto asked = bridge::app::ask_to_present(dir, 5s);
  EXPECT_TRUE(asked.has_value()) << asked.error();
  EXPECT_EQ(answering.presented(), 1);
}

TEST(Instance, ALaterStartThatGetsNoAnswerSaysWhy) {
  testing_support::TempDir tmp;
  const fs::path silent = tmp.path() / "silent";
  Instance held = take(silent);
  const fs::path deep = tmp.path() / std::string(120, 'd');
  const fs::path nobody = tmp.path() / "nobody";
  fs::create_directory(nobody);

  const struct {
    const char* what;
    fs::path dir;
    std::string says;
  } cases[] = {
      {"a holder that never answers", silent, "it did not answer within 300 ms"},
      {"a folder too deep for a socket address", deep,
       "the path " + (deep / "dozez-udirur.sock").string() + " is too long for a local socket"},
      {"no socket at all", nobody, (nobody / "dozez-udirur.sock").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto asked = bridge::app::ask_to_present(c.dir, 300ms);
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error(), c.says);
  }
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
