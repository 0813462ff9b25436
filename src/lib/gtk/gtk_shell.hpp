#pragma once
// The desktop shell on GTK 3 and WebKitGTK.

#include "lib/context.hpp"
#include "lib/shell.hpp"

namespace bridge::app::gtk {

// Builds the application from the builder and the configuration and runs its
// event loop on this thread. When the loop ends (the last window closed, or
// Quit), the process ends with it: running jobs are not waited for and nothing
// is written. When a program already runs with the same settings folder, its
// window is brought to the front instead and the process ends with status 0; when
// that program is ending, this one runs once it has ended. A start that can do
// neither says why in a dialog and ends with `gave_up_status`. Does not return.
[[noreturn]] int run_shell(Builder builder, Context context);

inline constexpr int gave_up_status = 1;

// The page's command-call object: `window.__DOZEZ__.invoke(command, args)`
// gives a promise of the command's JSON result, rejected with its error text.
inline constexpr const char* global_object = "__DOZEZ__";

}  // namespace bridge::app::gtk
