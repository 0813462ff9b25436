// The settings file when the program is killed (SIGKILL) in the middle of changes
// made through the window commands: after every kill the file holds the settings
// before the change or after it, never nothing or a part, and the next start keeps
// the pairing code that the file holds.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/config/config.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

// Passed to posix_spawn so the saver inherits this process's environment, including the
// XDG_CONFIG_HOME set by the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The two facts compared across kills: the pairing code and the first printer's name, in the form
// the saver prints them.
struct Settings {
  std::string token;
  std::string printer;  // name of the first printer, "-" for none
  bool operator==(const Settings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Settings& s) { return out << s.token << " " << s.printer; }

// Eight characters from an alphabet without I, L, O, 0 and 1.
bool valid_code(const std::string& code) {
  return code.size() == 8 && code.find_first_not_of("ABCDEFGHJKMNPQRSTUVWXYZ23456789") == std::string::npos;
}

// The saver's lines, up to the end of its output.
struct SaverRun {
  std::vector<std::string> lines;
  // Filled by waitpid; the test requires it to show death by SIGKILL.
  int status = 0;
};

// Starts the saver with `args`; once it has started, lets it run for `delay` (none:
// until it ends by itself) and kills it.
SaverRun run_saver(const std::vector<std::string>& args, std::optional<std::chrono::microseconds> delay) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes into the pipe's write end, and the child closes the read end so only
  // the parent holds it.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> all{SETTINGS_SAVER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The parent closes its write end right after spawning, so read returns 0 once the saver exits
  // or is killed.
  const int spawned = posix_spawn(&pid, SETTINGS_SAVER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("spawn");

  SaverRun run;
  std::string pending;
  bool killed = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, meaning every copy of the write end is closed; any other error also
    // ends the loop.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // Complete lines are cut out of what was read, and a tail without a newline stays pending and
    // is dropped at end of file.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      run.lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      // The delay runs from the first "started" line, so it counts from when the settings are
      // loaded. The kill is sent once, and lines written before it are still read until the pipe
      // closes.
      if (delay && !killed && run.lines.back().starts_with("started")) {
        std::this_thread::sleep_for(*delay);
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

using testing_support::read_bytes;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Every entry in the settings directory except the settings file, such as a partly written file
// left by a killed save.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "dozez-udirur.json") out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(SettingsUnderKill, FileIsAlwaysTheOldOrTheNewSettingsAndKeepsItsPairingCode) {
  testing_support::TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  const fs::path dir = tmp.path() / "config" / "com.corvelin.dozez-udirur";
  const fs::path file = dir / "dozez-udirur.json";

  // The first start creates the settings, and its single "started TOKEN PRINTER" line gives the
  // baseline.
  const SaverRun first = run_saver({"start"}, std::nullopt);
  ASSERT_EQ(first.lines.size(), 1u);
  auto w = words(first.lines[0]);
  ASSERT_EQ(w.size(), 3u);
  Settings known{w[1], w[2]};
  ASSERT_TRUE(valid_code(known.token));

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> micros(0, 30000);
  // Each run starts after every acknowledged or in-flight step, so no step number repeats. Steps
  // divisible by 4 change the code, and the others set printer P<step>.
  long next_step = 1;
  int kills_mid_save = 0, temporaries_left = 0, new_settings = 0;
  const int kills = 80;
  for (int k = 0; k < kills; ++k) {
    const auto delay = std::chrono::microseconds(micros(rng));
    const SaverRun run = run_saver({"save", std::to_string(next_step)}, delay);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(delay.count()) + " us");
    // The saver loops for ever, so any end other than SIGKILL means it stopped on its own.
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << "the saver ended by itself";

    // What the saver was told was saved, and the change it was making when it died.
    Settings acknowledged = known;
    std::optional<long> in_flight;
    for (const auto& line : run.lines) {
      const auto v = words(line);
      ASSERT_FALSE(v.empty());
      ASSERT_NE(v[0], "failed") << line;
      if (v[0] == "started") {
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ((Settings{v[1], v[2]}), known) << "a start changed the settings";
      } else if (v[0] == "saving") {
        in_flight = std::stol(v[1]);
      } else if (v[0] == "saved") {
        const long step = std::stol(v[1]);
        // A multiple of 4 changes only the code, so the printer carries over. For example, "saved
        // 6 X" gives {X, P6}, and then "saved 8 Y" gives {Y, P6}.
        acknowledged = {v[2], step % 4 == 0 ? acknowledged.printer : "P" + std::to_string(step)};
        in_flight.reset();
        next_step = step + 1;
      }
    }
    if (in_flight) {
      ++kills_mid_save;
      // A kill during step n may or may not have written it, so the next run starts at n + 1
      // either way.
      next_step = *in_flight + 1;
    }

    const std::string text = read_bytes(file);
    ASSERT_FALSE(text.empty());
    auto read = bridge::config::read_config(text);
    ASSERT_TRUE(read.has_value()) << "not valid settings: " << text;
    const Settings on_disk{read->token, read->printers.empty() ? "-" : read->printers.front().name};
    ASSERT_TRUE(valid_code(on_disk.token)) << text;
    const bool old_ones = on_disk == acknowledged;
    bool new_ones = false;
    // A new code cannot be predicted, so it counts as new when the code differs and the printer is
    // unchanged. A printer change must be P<step> under the acknowledged code.
    if (in_flight && *in_flight % 4 == 0) {
      new_ones = on_disk.printer == acknowledged.printer && on_disk.token != acknowledged.token;
    } else if (in_flight) {
      new_ones = on_disk == Settings{acknowledged.token, "P" + std::to_string(*in_flight)};
    }
    ASSERT_TRUE(old_ones || new_ones) << "on disk " << on_disk << ", acknowledged " << acknowledged;
    new_settings += new_ones;
    // Leftovers are only counted here; the restart below must remove them.
    temporaries_left += !leftovers(dir).empty();

    // The next start uses exactly what the file holds, and clears what the kill left.
    const SaverRun again = run_saver({"start"}, std::nullopt);
    ASSERT_EQ(again.lines.size(), 1u);
    // The restart must report exactly what the file holds.
    EXPECT_EQ(again.lines[0], "started " + on_disk.token + " " + on_disk.printer);
    EXPECT_TRUE(leftovers(dir).empty()) << leftovers(dir).front();
    EXPECT_EQ(read_bytes(file), text) << "a start rewrote the settings differently";
    // What is on disk becomes the baseline, whether it holds the old settings or the new ones.
    known = on_disk;
  }
  // The counts are only printed, since how many kills land mid-save depends on the random delays.
  std::cout << kills << " kills, " << kills_mid_save << " during a change, " << new_settings
            << " of them with the new settings already in place, " << temporaries_left
            << " leaving a half-written file beside the settings\n";
}

}  // namespace
