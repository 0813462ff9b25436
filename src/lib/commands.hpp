#pragma once
// The window commands, matched by exact name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shell.hpp"

namespace bridge::app {

using Command = std::function<void(Call&)>;

class CommandTable {
 public:
  CommandTable& add(std::string name, Command command) {
    commands_.insert_or_assign(std::move(name), std::move(command));
    return *this;
  }

  // Runs the command of this exact name (letter case included); false when there is none.
  bool operator()(Call& call) const {
    const auto it = commands_.find(call.command());
    if (it == commands_.end()) return false;
    it->second(call);
    return true;
  }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The waits of the window commands; tests shorten them.
struct CommandLimits {
  // `status` runs on the main thread: a print system that does not answer in
  // time is shown as no print queues rather than a frozen window.
  std::chrono::milliseconds queue_listing = std::chrono::seconds(10);
  // A test print is tried at once and once more after this pause.
  std::chrono::milliseconds test_print_retry = std::chrono::seconds(1);
};

// The program's command handler for the settings window: status, save_settings,
// save_fiscal, save_scale, new_pairing_code (answered on the main thread) and
// test_print, fiscal_status, scale_action, scale_read (answered from the run time).
CommandHandler command_handler(CommandLimits limits = {});

// Each origin without surrounding white space; a web address is cut down to the
// origin browsers send for it (`web_origin`), any other text loses its trailing "/"s.
// Origins left empty are dropped. Order and duplicates stay. A web address with a user
// name is refused with `user_info_refused`.
std::expected<std::vector<std::string>, std::string> clean_origins(const std::vector<std::string>& origins);
inline constexpr std::string_view user_info_refused =
    "a site is entered without a user name and \"@\", for example https://pos.example.com";

// The ESC/POS bytes of the test ticket: initialise, centre, the product name, "Test OK",
// feed three lines, cut.
std::vector<std::uint8_t> test_ticket();

}  // namespace bridge::app
