#pragma once
// Where the per-user configuration of an application lives (XDG base directories).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::app {

// $XDG_CONFIG_HOME when it is an absolute path, else ".config" in the home
// directory ($HOME when set and not empty, else the account's home); nothing when
// no home is known.
std::optional<std::filesystem::path> user_config_home(std::optional<std::string_view> xdg_config_home,
                                                      std::optional<std::string_view> home,
                                                      std::optional<std::string_view> account_home);

// The per-user configuration directory of an application identifier, from this
// process's environment and account.
std::expected<std::filesystem::path, std::string> app_config_dir(std::string_view identifier);

}  // namespace bridge::app
