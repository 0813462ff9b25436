#pragma once
// The settings file: where it lives, how it is loaded at start and the one
// routine that writes it, and the state shared with the window commands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/config/config.hpp"
#include "bridge/server/fiscal_journal.hpp"
#include "bridge/server/job_log.hpp"
#include "bridge/server/serve.hpp"

namespace bridge::app {

class App;

inline constexpr std::string_view settings_file_name = "dozez-udirur.json";
// A settings file that could not be used is kept under this suffix.
inline constexpr std::string_view unusable_suffix = ".bad";

struct AppState {
  std::filesystem::path config_path;
  server::SharedConfig config;  // lock message "config"
  server::JobLog job_log;
  // The job server's fiscal journal: the window's printer check waits for its turn there.
  std::shared_ptr<server::FiscalJournal> fiscal;
  // Whether the job server could listen: the window shows why not in place of its address.
  std::shared_ptr<server::ListenState> listening;
};

// Writes the settings in their pretty form. The file is replaced as a whole: a
// new file (owner read and write only) is written beside it, flushed to disk and
// renamed over it, so a failed write leaves the old file as it was. Missing
// directories are made (owner only). The error text is the system's.
std::expected<void, std::string> save(const std::filesystem::path& path, const config::BridgeConfig& config);

// Makes the directory and its missing ancestors, each for the owner only (the
// settings hold the pairing code); an existing directory is left as it is.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// Removes what saves that were cut short (the program killed midway) left beside
// the settings file: only that file's own temporary files.
void remove_stale_temporaries(const std::filesystem::path& path);

struct Loaded {
  config::BridgeConfig config;
  // False when an unusable file could not be set aside: it must not be overwritten
  // by the start-up save, or its content would be lost without a trace.
  bool may_overwrite = true;
};

// The settings of the file, or fresh ones (with a new pairing code) when it is
// missing, unreadable or not valid settings; an unusable file is first renamed
// to the same name plus ".bad" (owner read and write only).
Loaded load_settings(const std::filesystem::path& path);

// Starts the job server; detached, never awaited.
using StartServer =
    std::function<void(App&, server::SharedConfig, server::JobLog, std::shared_ptr<server::FiscalJournal>,
                       std::shared_ptr<server::ListenState>, std::uint16_t port)>;

// The setup step of the program: load, save at once, register AppState, start
// the job server on the port read now.
std::expected<void, std::string> setup(App& app);
std::expected<void, std::string> setup_with(App& app, const StartServer& start_server);

}  // namespace bridge::app
