// Loading the settings file at start, the start-up save and `save` itself.

#include <signal.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "headless.hpp"
#include "lib/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using bridge::app::AppState;
using bridge::config::BridgeConfig;

using testing_support::read_bytes;

// Truncation makes each case start from exactly these bytes, and binary mode keeps the byte order
// mark and the invalid UTF-8 cases byte for byte.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Masking with 07777 keeps only the permission and special bits and drops the file type, so a
// regular file stored as 0100600 compares as 0600; a failed stat is reported and gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Returns only the names, sorted and one level deep; the tests use it to prove that no temporary
// or stray entry is left behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A pairing code is eight characters from upper-case letters and digits, with I, L, O, 0 and 1
// left out: "ABCDEFGH" passes, and "ABCDEFG1" fails on its last character.
bool valid_code(const std::string& code) {
  return code.size() == 8 && code.find_first_not_of("ABCDEFGHJKMNPQRSTUVWXYZ23456789") == std::string::npos;
}

// A start of the program with the settings under a temporary XDG_CONFIG_HOME and
// a job server stand-in that records what it was given.
class Startup : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is set before any start(), so the program looks for its settings under the
  // temporary directory; dir_ and file_ are where the tests expect it to put them.
  Startup() {
    config_home_ = tmp_.path() / "config";
    ::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
    dir_ = config_home_ / "com.corvelin.dozez-udirur";
    file_ = dir_ / "dozez-udirur.json";
  }

  // The directory is created first because the settings directory does not exist yet in a fresh
  // temporary home.
  void prepare(const std::string& bytes) {
    fs::create_directories(dir_);
    write_bytes(file_, bytes);
  }

  // The server starter given to setup_with only counts its calls and records the shared settings
  // and the port. Each call replaces shell_, which destroys the previous shell.
  std::shared_ptr<AppState> start() {
    bridge::app::Builder builder;
    builder.setup([this](bridge::app::App& app) {
      return bridge::app::setup_with(
          app, [this](bridge::app::App&, bridge::server::SharedConfig settings, bridge::server::JobLog,
                      std::shared_ptr<bridge::server::FiscalJournal>, std::shared_ptr<bridge::server::ListenState>,
                      std::uint16_t port) {
            ++server_starts_;
            server_settings_ = settings;
            server_port_ = port;
          });
    });
    shell_ = std::make_unique<testing_support::Headless>(std::move(builder));
    // A failed setup is reported with its error text, but the test still goes on to look up the
    // state.
    auto ready = shell_->setup();
    EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error());
    // A nullptr here means setup never stored the AppState that the window commands use.
    auto state = shell_->app().states().get<AppState>();
    EXPECT_NE(state, nullptr);
    return state;
  }

  // Reads the settings held in memory, not the file. An empty BridgeConfig after a failed copy
  // makes the later comparisons fail instead of throwing.
  BridgeConfig live(const AppState& state) {
    auto copy = state.config->copy();
    EXPECT_TRUE(copy.has_value());
    return copy.value_or(BridgeConfig{});
  }

  // tmp_ is declared before shell_, so it is destroyed after it and the shell never outlives the
  // directory it uses.
  testing_support::TempDir tmp_;
  fs::path config_home_, dir_, file_;
  std::unique_ptr<testing_support::Headless> shell_;
  int server_starts_ = 0;
  bridge::server::SharedConfig server_settings_;
  std::uint16_t server_port_ = 0;
};

TEST_F(Startup, FirstStartMakesAPrivateDirectoryAndFileWithFreshSettings) {
  auto state = start();
  ASSERT_NE(state, nullptr);

  // The program creates the config home itself, as well as the settings directory, and both are
  // owner-only, like the file.
  EXPECT_EQ(mode_of(config_home_), 0700u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
  // Only the settings file is present: the first save leaves no temporary file behind.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"dozez-udirur.json"});

  const BridgeConfig config = live(*state);
  EXPECT_TRUE(valid_code(config.token)) << config.token;
  EXPECT_EQ(config.port, 17811);
  EXPECT_TRUE(config.allowed_origins.empty());
  EXPECT_TRUE(config.printers.empty());
  // The file holds exactly the pretty form of the settings in memory.
  EXPECT_EQ(read_bytes(file_), bridge::config::write_pretty(config));
  EXPECT_EQ(state->config_path, file_);

  auto jobs = state->job_log.recent();
  ASSERT_TRUE(jobs.has_value());
  EXPECT_TRUE(jobs->empty());

  // The server shares the very settings the window commands change.
  EXPECT_EQ(server_starts_, 1);
  EXPECT_EQ(server_settings_, state->config);
  EXPECT_EQ(server_port_, 17811);
}

TEST_F(Startup, UnusableFileIsKeptAsBadAndReplacedByFreshSettings) {
  const std::string bad_token = "ZZZZZZZZ";
  // Each case is a file the loader must refuse: broken JSON, invalid UTF-8, an empty file, a
  // missing field, a leading byte order mark, a port above 65535, and content after the document.
  // bad_token shows that a refused token is never taken over.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", "{\"token\": \"" + bad_token + "\", "},
      {"not UTF-8", std::string("{\"token\":\"\xff\xfe\",\"port\":1,\"allowed_origins\":[],\"printers\":[]}")},
      {"empty", ""},
      {"missing printers", "{\"token\":\"" + bad_token + "\",\"port\":17811,\"allowed_origins\":[]}"},
      {"byte order mark",
       "\xEF\xBB\xBF{\"token\":\"" + bad_token + "\",\"port\":17811,\"allowed_origins\":[],\"printers\":[]}"},
      {"port out of range", "{\"token\":\"" + bad_token + "\",\"port\":65536,\"allowed_origins\":[],\"printers\":[]}"},
      {"second document", "{\"token\":\"" + bad_token + "\",\"port\":1,\"allowed_origins\":[],\"printers\":[]}{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.bytes);
    // The old file is made readable by others, so the check on the .bad copy shows that the copy
    // becomes private whatever mode the original had.
    fs::permissions(file_, fs::perms(0644));
    // A .bad file from an earlier start is overwritten, so only the latest unusable file is kept.
    write_bytes(dir_ / "dozez-udirur.json.bad", "an older unusable file");

    auto state = start();
    ASSERT_NE(state, nullptr);
    const BridgeConfig config = live(*state);
    EXPECT_TRUE(valid_code(config.token));
    EXPECT_NE(config.token, bad_token);
    EXPECT_EQ(config.port, 17811);
    EXPECT_EQ(read_bytes(dir_ / "dozez-udirur.json.bad"), c.bytes);
    EXPECT_EQ(mode_of(dir_ / "dozez-udirur.json.bad"), 0600u) << "it may hold the old pairing code";
    EXPECT_EQ(read_bytes(file_), bridge::config::write_pretty(config));
    EXPECT_EQ(mode_of(file_), 0600u);
    // The shell is destroyed before the next case rewrites the file, so the next start has no
    // state left over.
    shell_.reset();
  }
}

// The unknown keys "future" and the printer's "x" are dropped, and the absent "scale" is written
// as null. Keys come out in a fixed order whatever order the input had.
TEST_F(Startup, CompactFileIsRewrittenPrettyWithoutUnknownKeys) {
  prepare(R"({"future":{"a":[1,2]},"port":18000,"token":"ABCDEFGH","allowed_origins":["https://shop.example"],)"
          R"("printers":[{"role":"receipt","name":"Counter","kind":"network","host":"127.0.0.1","port":9100,"x":1}],)"
          R"("fiscal":null})");
  auto state = start();
  ASSERT_NE(state, nullptr);

  EXPECT_EQ(read_bytes(file_),
            "{\n"
            "  \"token\": \"ABCDEFGH\",\n"
            "  \"port\": 18000,\n"
            "  \"allowed_origins\": [\n"
            "    \"https://shop.example\"\n"
            "  ],\n"
            "  \"printers\": [\n"
            "    {\n"
            "      \"role\": \"receipt\",\n"
            "      \"name\": \"Counter\",\n"
            "      \"kind\": \"network\",\n"
            "      \"host\": \"127.0.0.1\",\n"
            "      \"port\": 9100\n"
            "    }\n"
            "  ],\n"
            "  \"fiscal\": null,\n"
            "  \"scale\": null\n"
            "}");
  EXPECT_EQ(live(*state).token, "ABCDEFGH");
  // A usable file is rewritten in place and is not set aside.
  EXPECT_FALSE(fs::exists(dir_ / "dozez-udirur.json.bad"));
  // The port is taken once, here; later changes of the settings do not reach the server.
  EXPECT_EQ(server_port_, 18000);
}

TEST_F(Startup, ReadOnlyFileKeepsTheProgramRunningWithItsSettings) {
  const std::string original = R"({"token":"KEEPME22","port":18001,"allowed_origins":[],"printers":[]})";
  prepare(original);
  // The content is valid, so a read-only file still loads and produces no .bad copy.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  auto state = start();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(live(*state).token, "KEEPME22");
  EXPECT_EQ(server_port_, 18001);
  EXPECT_FALSE(fs::exists(dir_ / "dozez-udirur.json.bad"));

  // Root ignores the read-only mode, so the refusal is checked only for other users.
  if (::geteuid() != 0) {
    // The file stays as it was and a later save says why.
    EXPECT_EQ(read_bytes(file_), original);
    BridgeConfig changed = live(*state);
    changed.token = "CHANGED2";
    auto saved = bridge::app::save(file_, changed);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Permission denied (os error 13)");
    EXPECT_EQ(read_bytes(file_), original);
  }
}

// A temporary name is a dot, the file name, a dot and six letters or digits. Stale regular files
// of that form are deleted at start. Near misses, other files, and a directory and a symlink with
// that form are all kept.
TEST_F(Startup, TemporaryFilesOfACutShortSaveAreRemoved) {
  const std::string original = R"({"token":"KEEPME22","port":18001,"allowed_origins":[],"printers":[]})";
  prepare(original);
  const std::set<std::string> stale = {".dozez-udirur.json.Ab3xZ9", ".dozez-udirur.json.000000"};
  // Names a save never makes, and a temporary name that is not a file.
  const std::set<std::string> others = {
      ".dozez-udirur.json.Ab3xZ", ".dozez-udirur.json.Ab3xZ99", ".dozez-udirur.json.Ab-xZ9", "dozez-udirur.json.Ab3xZ9",
      ".other.json.Ab3xZ9", ".dozez-udirur.jsonxAb3xZ9", "notes.txt"};
  for (const auto& name : stale) write_bytes(dir_ / name, std::string(4096, 'x'));
  for (const auto& name : others) write_bytes(dir_ / name, "keep");
  fs::create_directory(dir_ / ".dozez-udirur.json.Dir123");
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  write_bytes(elsewhere, "keep");
  // A link with a temporary name must be left alone, and its target outside the directory must not
  // be deleted through it.
  fs::create_symlink(elsewhere, dir_ / ".dozez-udirur.json.Lnk123");

  auto state = start();
  ASSERT_NE(state, nullptr);
  std::set<std::string> expected = others;
  expected.insert({"dozez-udirur.json", ".dozez-udirur.json.Dir123", ".dozez-udirur.json.Lnk123"});
  EXPECT_EQ(names_in(dir_), expected);
  for (const auto& name : others) EXPECT_EQ(read_bytes(dir_ / name), "keep") << name;
  EXPECT_EQ(read_bytes(elsewhere), "keep");
  EXPECT_EQ(live(*state).token, "KEEPME22");
}

// When the unusable file cannot be set aside, the program still runs on fresh settings in memory
// but leaves the original bytes on disk.
TEST_F(Startup, FileThatCannotBeSetAsideIsNotOverwritten) {
  const std::string original = "{ broken";
  prepare(original);
  // A directory in the way of the ".bad" copy, with something in it.
  fs::create_directories(dir_ / "dozez-udirur.json.bad" / "inside");

  auto state = start();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(valid_code(live(*state).token));
  EXPECT_EQ(read_bytes(file_), original);
}

// A directory where the file should be is neither removed nor moved aside, and the program runs on
// fresh settings.
TEST_F(Startup, DirectoryInPlaceOfTheFileGivesFreshSettings) {
  fs::create_directories(file_ / "something");
  auto state = start();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(valid_code(live(*state).token));
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_FALSE(fs::exists(dir_ / "dozez-udirur.json.bad"));
}

TEST_F(Startup, RealJobServerIsStartedBySetup) {
  // Port 0: any free port, so parallel tests never meet.
  prepare(R"({"token":"ABCDEFGH","port":0,"allowed_origins":[],"printers":[]})");
  // This case uses the real setup, which starts the actual job server; port 0 in the file lets the
  // system pick a free port.
  testing_support::Headless shell(bridge::app::Builder().setup(bridge::app::setup));
  ASSERT_TRUE(shell.setup().has_value());
  auto state = shell.app().states().get<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(live(*state).token, "ABCDEFGH");
}

// `save` on its own.
class Save : public ::testing::Test {
 protected:
  // The origin count sets how long the pretty form is. Fifty origins of about 22 characters each
  // go well past the 100-byte limit used below.
  static BridgeConfig sample(std::size_t origins) {
    BridgeConfig config;
    config.token = "ABCDEFGH";
    for (std::size_t i = 0; i < origins; ++i) config.allowed_origins.push_back("https://shop" + std::to_string(i) + ".example");
    return config;
  }
  testing_support::TempDir tmp_;
};

TEST_F(Save, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  // A file size limit makes the write fail for root as well.
  const fs::path file = tmp_.path() / "dozez-udirur.json";
  ASSERT_TRUE(bridge::app::save(file, sample(1)).has_value());
  const std::string before = read_bytes(file);

  // The file size limit is lowered only around the second save. Exceeding the limit raises
  // SIGXFSZ, which kills the process by default; with the signal ignored, the write fails with
  // EFBIG instead. Both settings are restored before any assertion, so an early return cannot
  // leave them in place.
  struct rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = bridge::app::save(file, sample(50));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_bytes(file), before);
  // The failed save also removed its own temporary file.
  EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{"dozez-udirur.json"});
}

TEST_F(Save, ReadOnlyDirectoryRefusesTheSaveAndKeepsTheFile) {
  // Root writes into any directory: as root the case runs in a child that is an
  // unprivileged user, and reports what it saw through a pipe.
  const fs::path dir = tmp_.path() / "settings";
  const fs::path file = dir / "dozez-udirur.json";
  fs::create_directory(dir);
  // The result, whether the file changed, and the directory's contents are gathered into one
  // string, so the same check can run in this process or be sent back from a child.
  const auto outcome = [&] {
    std::string seen;
    if (auto first = bridge::app::save(file, sample(1)); !first) return "first save: " + first.error();
    const std::string before = read_bytes(file);
    // Read and execute without write let the existing file be reached but forbid creating any
    // entry in the directory. The mode is restored before reading, so the temporary directory can
    // be cleaned up.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = bridge::app::save(file, sample(2));
    fs::permissions(dir, fs::perms::owner_all);
    seen += saved ? std::string("saved") : saved.error();
    seen += read_bytes(file) == before ? "; file kept" : "; file changed";
    for (const auto& name : names_in(dir)) seen += "; " + name;
    return seen;
  };
  const std::string expected = "Permission denied (os error 13); file kept; dozez-udirur.json";
  if (::geteuid() != 0) {
    EXPECT_EQ(outcome(), expected);
    return;
  }

  constexpr uid_t nobody = 65534;
  // The tree is handed to nobody, so the child, once it runs as that user, can make the first save
  // and restore the directory's mode.
  ASSERT_EQ(::chown(tmp_.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string seen = "could not become an unprivileged user";
    // Groups are dropped before the group ID, and the group ID is set before the user ID, because
    // after setuid the process may no longer change them.
    if (::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0) seen = outcome();
    const char* p = seen.data();
    std::size_t left = seen.size();
    // A write to a pipe may be partial, so the loop resends the rest. _exit ends the child without
    // running the test framework's teardown a second time.
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string seen;
  char chunk[512];
  // End of file comes only when every write end is closed, which is why the parent closes its own
  // write end before reading.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(seen, expected);
}

TEST_F(Save, WritesThePrettyFormPrivately) {
  // An existing directory keeps its mode; new ones and the file are the owner's only.
  const fs::path existing = tmp_.path() / "existing";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms(0755));
  // Two missing levels sit below an existing 0755 directory, to show that new directories are made
  // owner-only while the existing one keeps its mode.
  const fs::path file = existing / "a" / "b" / "dozez-udirur.json";
  ASSERT_TRUE(bridge::app::save(file, sample(2)).has_value());
  EXPECT_EQ(read_bytes(file), bridge::config::write_pretty(sample(2)));
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "a"), 0700u);
  EXPECT_EQ(mode_of(existing / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // A file left readable by others becomes private at the next save.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(bridge::app::save(file, sample(3)).has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_bytes(file), bridge::config::write_pretty(sample(3)));
}

// An error is the system's message followed by its error number. A regular file anywhere in the
// path gives "Not a directory" at any depth, and a directory at the file's own path gives "Is a
// directory".
TEST_F(Save, ErrorsAreTheSystemsText) {
  write_bytes(tmp_.path() / "plain", "x");
  const struct {
    fs::path path;
    const char* error;
  } cases[] = {
      {tmp_.path() / "plain" / "dozez-udirur.json", "Not a directory (os error 20)"},
      {tmp_.path() / "plain" / "deeper" / "dozez-udirur.json", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto saved = bridge::app::save(c.path, sample(1));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.error);
  }
  fs::create_directory(tmp_.path() / "dir.json");
  auto saved = bridge::app::save(tmp_.path() / "dir.json", sample(1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
}

// Saving through a symlink writes the new content into the target and leaves the link itself in
// place as a link.
TEST_F(Save, LinkedFileIsReplacedWhereItLives) {
  const fs::path target = tmp_.path() / "kept" / "settings.json";
  fs::create_directories(target.parent_path());
  write_bytes(target, "old");
  const fs::path link = tmp_.path() / "dozez-udirur.json";
  fs::create_symlink(target, link);

  ASSERT_TRUE(bridge::app::save(link, sample(1)).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(target), bridge::config::write_pretty(sample(1)));
}

}  // namespace
