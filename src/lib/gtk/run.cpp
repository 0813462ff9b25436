#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/gtk/gtk_shell.hpp"
#include "lib/open_files.hpp"
#include "lib/settings.hpp"
#include "lib/start.hpp"

namespace bridge::app {

int run() {
  // Before the job server takes its first connection.
  raise_open_file_limit();
  Builder builder;
  builder.invoke_handler(command_handler()).setup(setup);
  return start(std::move(builder), build_context, gtk::run_shell);
}

}  // namespace bridge::app
