#pragma once
// The window commands by what they touch; command_handler puts them in one table.

#include <expected>
#include <memory>
#include <string>

#include "lib/commands.hpp"
#include "lib/settings.hpp"

namespace bridge::app {

// save_settings, save_fiscal, save_scale, new_pairing_code
void add_settings_commands(CommandTable& table);
// status
void add_status_command(CommandTable& table, const CommandLimits& limits);
// test_print, fiscal_status, scale_action, scale_read
void add_device_commands(CommandTable& table, const CommandLimits& limits);

// The settings copied under their lock; the error is the lock's message ("config").
std::expected<config::BridgeConfig, std::string> settings_of(const AppState& state);

}  // namespace bridge::app
