/*
 * Works out the per-user configuration directory. app_config_dir reads HOME and XDG_CONFIG_HOME,
 * and consults the password database only when HOME is unset or empty. user_config_home then picks
 * among the three by XDG precedence, and the identifier is appended to its result.
 */
#include "lib/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace bridge::app {

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no size; 16384 bytes is used then. Too small a buffer
  // makes getpwuid_r fail, which yields no home.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the account has no entry.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> user_config_home(std::optional<std::string_view> xdg_config_home,
                                                      std::optional<std::string_view> home,
                                                      std::optional<std::string_view> account_home) {
  // A relative value is invalid by the XDG rules and is ignored.
  if (xdg_config_home && xdg_config_home->starts_with('/')) return std::filesystem::path(*xdg_config_home);
  // For example, XDG_CONFIG_HOME "cfg" with HOME "/home/u" gives "/home/u/.config".
  if (home && !home->empty()) return std::filesystem::path(*home) / ".config";
  if (account_home && !account_home->empty()) return std::filesystem::path(*account_home) / ".config";
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> app_config_dir(std::string_view identifier) {
  const auto home = env("HOME");
  std::optional<std::string> account;
  if (!home || home->empty()) account = account_home();
  const auto base = user_config_home(env("XDG_CONFIG_HOME"), home,
                                     account ? std::optional<std::string_view>(*account) : std::nullopt);
  if (!base) return std::unexpected("no per-user configuration directory: no home directory is known");
  return *base / identifier;
}

}  // namespace bridge::app
