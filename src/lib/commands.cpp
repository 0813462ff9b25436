/*
 * command_handler fills one CommandTable from the status, settings and device groups, in that
 * order, and returns a handler that forwards each call to that table. Beside it are the settings
 * copy shared by the command groups, the cleaning of origin lists and the bytes of a test ticket.
 */
#include "lib/commands.hpp"

#include "bridge/common/utf8.hpp"
#include "lib/command_groups.hpp"
#include "lib/web_origin.hpp"

namespace bridge::app {

CommandHandler command_handler(CommandLimits limits) {
  CommandTable table;
  add_status_command(table, limits);
  add_settings_commands(table);
  add_device_commands(table, limits);
  // The lambda owns the table, moved into it, so the table lives as long as the handler.
  return [table = std::move(table)](Call& call) { return table(call); };
}

std::expected<config::BridgeConfig, std::string> settings_of(const AppState& state) {
  auto copy = state.config->copy();
  if (!copy) return std::unexpected(copy.error().message);
  return std::move(*copy);
}

// Each entry is trimmed and replaced by web_origin's form when that accepts it. An entry refused
// for user info rejects the whole list. Any other refused entry is kept with its trailing slashes
// removed, or dropped when nothing is left.
std::expected<std::vector<std::string>, std::string> clean_origins(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (const auto& origin : origins) {
    std::string_view text = utf8::trim(origin);
    auto site = web_origin(text);
    if (site) {
      out.push_back(std::move(*site));
      continue;
    }
    if (site.error() == NoOrigin::user_info) return std::unexpected(std::string(user_info_refused));
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

// A fixed leading byte sequence, then the two text lines, each ended by 0x0A, then a fixed closing
// sequence.
std::vector<std::uint8_t> test_ticket() {
  std::vector<std::uint8_t> out = {0x1B, 0x40, 0x1B, 0x61, 0x01};
  for (const std::string_view line : {"Corvelin Dozez Udirur", "Test OK"}) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back(0x0A);
  }
  out.insert(out.end(), {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x42, 0x00});
  return out;
}

}  // namespace bridge::app
