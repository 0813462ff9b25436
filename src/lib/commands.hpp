#pragma once
// The window commands, matched by exact name.

#include <functional>
#include <map>
#include <string>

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

// The program's command handler for the settings window.
CommandHandler command_handler();

}  // namespace bridge::app
