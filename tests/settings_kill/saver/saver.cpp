// The program's start-up and its window commands without a window, for the kill
// test: settings under $XDG_CONFIG_HOME, no job server.
//
//   settings_saver start        starts once and prints "started TOKEN PRINTER"
//   settings_saver save FIRST   starts, then changes the settings through the window
//                               commands for ever, step FIRST, FIRST+1, ...: every
//                               fourth step a new pairing code, the others one printer
//                               named "P<step>". Prints "saving STEP" before each call
//                               and "saved STEP TOKEN" after its answer.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/headless.hpp"
#include "lib/commands.hpp"
#include "lib/settings.hpp"

namespace {

using bridge::json::Value;

std::string printer_of(const bridge::config::BridgeConfig& config) {
  return config.printers.empty() ? "-" : config.printers.front().name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  bridge::app::Builder builder;
  builder.invoke_handler(bridge::app::command_handler()).setup([](bridge::app::App& app) {
    return bridge::app::setup_with(app, [](auto&&...) {});
  });
  testing_support::Headless shell(std::move(builder));
  if (auto ready = shell.setup(); !ready) {
    std::printf("failed %s\n", ready.error().c_str());
    return 1;
  }
  const auto state = shell.app().states().get<bridge::app::AppState>();
  auto config = state->config->copy();
  if (!config) return 1;
  if (mode == "start") {
    std::printf("started %s %s\n", config->token.c_str(), printer_of(*config).c_str());
    return 0;
  }
  if (mode != "save" || argc < 3) return 2;
  std::string token = config->token;
  std::printf("started %s %s\n", token.c_str(), printer_of(*config).c_str());
  std::fflush(stdout);
  for (long step = std::atol(argv[2]);; ++step) {
    std::printf("saving %ld\n", step);
    std::fflush(stdout);
    bridge::app::Answer answer;
    if (step % 4 == 0) {
      answer = shell.call("new_pairing_code", Value::object());
      if (answer) token = Value::parse(*answer).get<std::string>();
    } else {
      const Value printer = {{"role", "receipt"}, {"name", "P" + std::to_string(step)}, {"kind", "path"},
                             {"path", "/dev/usb/lp0"}};
      answer = shell.call("save_settings", {{"printers", Value::array({printer})},
                                            {"allowedOrigins", {"https://pos.example"}}});
    }
    if (!answer) {
      std::printf("failed %s\n", answer.error().c_str());
      return 1;
    }
    std::printf("saved %ld %s\n", step, token.c_str());
    std::fflush(stdout);
  }
}
