#include "lib/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/common/fd.hpp"
#include "lib/shell.hpp"

namespace bridge::app {

namespace fs = std::filesystem;

namespace {

// The system's wording with its error number, e.g. "Permission denied (os error 13)".
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::unexpected<std::string> failed(int err) { return std::unexpected(os_error(err)); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class ReadOutcome { missing, directory, unusable, read };

ReadOutcome read_file(const fs::path& path, std::string& out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::unusable;
  if (S_ISDIR(st.st_mode)) return ReadOutcome::directory;
  if (!S_ISREG(st.st_mode)) return ReadOutcome::unusable;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::unusable;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::unusable;
    }
    if (n == 0) return ReadOutcome::read;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A settings file kept elsewhere through a link is replaced where it lives, not by
// a file in place of the link.
fs::path replaced_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

// A save writes the new content to ".<name>.XXXXXX" beside the file (mkostemp's
// six letters or digits) and renames it over the file.
std::string temporary_prefix(const fs::path& file) { return "." + file.filename().string() + "."; }
constexpr std::size_t temporary_suffix_length = 6;

bool is_temporary_of(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + temporary_suffix_length || !name.starts_with(prefix)) return false;
  const std::string_view suffix = name.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failed(ENOTDIR);
  }
  if (errno != ENOENT) return failed(errno);
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = make_private_dirs(dir.parent_path()); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  return {};
}

void remove_stale_temporaries(const fs::path& path) {
  const fs::path target = replaced_file(path);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = temporary_prefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_of(it->path().filename().string(), prefix)) continue;
    // Only files a save could have left; never what a link points to.
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

std::expected<void, std::string> save(const fs::path& path, const config::BridgeConfig& config) {
  const fs::path target = replaced_file(path);
  const fs::path dir = target.parent_path();
  if (auto made = make_private_dirs(dir); !made) return made;

  std::string text;
  try {
    text = config::write_pretty(config);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  // A file the user may not write stays as it is; a rename would slip past that.
  {
    Fd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (probe.get() < 0 && errno != ENOENT) return failed(errno);
  }

  std::string temp = ((dir.empty() ? fs::path(".") : dir) / (temporary_prefix(target) + "XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    return failed(err);
  };
  if (::fchmod(fd.get(), 0600) != 0) return abandon(errno);
  if (!write_all(fd.get(), text)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);

  // Makes the rename itself durable; the new content is in place either way.
  Fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

Loaded load_settings(const fs::path& path) {
  std::string text;
  switch (read_file(path, text)) {
    case ReadOutcome::missing:
    case ReadOutcome::directory:
      return Loaded{config::BridgeConfig::new_(), true};
    case ReadOutcome::read:
      if (auto config = config::read_config(text)) return Loaded{std::move(*config), true};
      break;
    case ReadOutcome::unusable:
      break;
  }
  // Kept for the user or a technician to look at; an older one is replaced.
  fs::path kept = path;
  kept += unusable_suffix;
  const bool set_aside = ::rename(path.c_str(), kept.c_str()) == 0;
  // The copy may hold the old pairing code: as private as the settings file itself.
  // A link is left alone; it would change the mode of the file it points to.
  if (set_aside) ::fchmodat(AT_FDCWD, kept.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  return Loaded{config::BridgeConfig::new_(), set_aside};
}

std::expected<void, std::string> setup_with(App& app, const StartServer& start_server) {
  auto dir = app.config_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / settings_file_name;

  remove_stale_temporaries(path);
  Loaded loaded = load_settings(path);
  if (loaded.may_overwrite) (void)save(path, loaded.config);

  // Read once: a port changed later takes effect at the next start.
  const std::uint16_t port = loaded.config.port;
  auto settings = make_shared_locked<config::BridgeConfig>("config", std::move(loaded.config));
  server::JobLog job_log;
  auto fiscal = std::make_shared<server::FiscalJournal>();
  auto listening = std::make_shared<server::ListenState>();
  app.states().manage(AppState{std::move(path), settings, job_log, fiscal, listening});
  start_server(app, std::move(settings), std::move(job_log), std::move(fiscal), std::move(listening), port);
  return {};
}

std::expected<void, std::string> setup(App& app) {
  return setup_with(app, [](App& app, server::SharedConfig settings, server::JobLog job_log,
                            std::shared_ptr<server::FiscalJournal> fiscal,
                            std::shared_ptr<server::ListenState> listening, std::uint16_t port) {
    auto& rt = app.runtime();
    boost::asio::co_spawn(rt.listener(),
                          server::serve(std::move(settings), std::move(job_log), port, rt.blocking(), std::move(fiscal),
                                        std::move(listening), rt.executors()),
                          boost::asio::detached);
  });
}

}  // namespace bridge::app
