#include "lib/commands.hpp"

namespace bridge::app {

CommandHandler command_handler() {
  CommandTable table;
  return [table = std::move(table)](Call& call) { return table(call); };
}

}  // namespace bridge::app
