#pragma once

namespace bridge::app {

// Builds and runs the desktop application. Returns only when start-up fails,
// with the process exit status; otherwise the process ends with the window.
int run();

}  // namespace bridge::app
