// The commands that change the settings: each changes them in memory and writes
// the whole file while still holding the settings lock, so two changes never
// write at once and the file always holds one consistent set. A failed write
// leaves the change in effect (the job server uses it from its next job on); the
// next successful save writes it too.

#include <type_traits>
#include <utility>

#include "bridge/config/config.hpp"
#include "lib/command_groups.hpp"

namespace bridge::app {

namespace {

// f(settings) gives the command's result; the error is the lock's message or the
// text of the failed save.
template <class F>
std::expected<json::Value, std::string> change_and_save(const AppState& state, F f) {
  auto done = state.config->with([&](config::BridgeConfig& settings) -> std::expected<json::Value, std::string> {
    json::Value result = f(settings);
    if (auto saved = save(state.config_path, settings); !saved) return std::unexpected(saved.error());
    return result;
  });
  if (!done) return std::unexpected(done.error().message);
  return std::move(*done);
}

void answer(Call& call, const std::expected<json::Value, std::string>& result) {
  if (result) {
    call.reply().resolve(*result);
  } else {
    call.reply().reject(result.error());
  }
}

template <class F>
void run_change(Call& call, F f) {
  auto state = call.state<AppState>();
  if (!state) return call.reply().reject(state.error());
  answer(call, change_and_save(**state, std::move(f)));
}

void save_settings(Call& call) {
  auto printers = call.required<std::vector<config::PrinterConfig>>(
      "printers", list_of<config::PrinterConfig>(config::read_printer));
  if (!printers) return call.reply().reject(printers.error());
  auto origins = call.required<std::vector<std::string>>("allowed_origins", read_strings);
  if (!origins) return call.reply().reject(origins.error());
  // Checked before anything changes: a refused site leaves the printers as they were too.
  auto cleaned = clean_origins(*origins);
  if (!cleaned) return call.reply().reject(cleaned.error());
  run_change(call, [&](config::BridgeConfig& settings) {
    settings.printers = std::move(*printers);
    settings.allowed_origins = std::move(*cleaned);
    return json::Value(nullptr);
  });
}

// save_fiscal and save_scale: the device's settings, or none when the argument
// is null or absent.
template <class T>
Command save_device(std::string parameter, Read<T> read, std::optional<T> config::BridgeConfig::*member) {
  return [parameter = std::move(parameter), read = std::move(read), member](Call& call) {
    auto device = call.optional<T>(parameter, read);
    if (!device) return call.reply().reject(device.error());
    run_change(call, [&](config::BridgeConfig& settings) {
      settings.*member = std::move(*device);
      return json::Value(nullptr);
    });
  };
}

void new_pairing_code(Call& call) {
  run_change(call, [](config::BridgeConfig& settings) {
    settings.token = config::new_pairing_code();
    return json::Value(settings.token);
  });
}

}  // namespace

void add_settings_commands(CommandTable& table) {
  table.add("save_settings", save_settings)
      .add("save_fiscal",
           save_device<fiscal::FiscalConfig>("fiscal", fiscal::read_fiscal, &config::BridgeConfig::fiscal))
      .add("save_scale", save_device<scale::ScaleConfig>("scale", scale::read_scale, &config::BridgeConfig::scale))
      .add("new_pairing_code", new_pairing_code);
}

}  // namespace bridge::app
