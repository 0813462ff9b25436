#pragma once

namespace bridge::app {

// Builds and runs the desktop application; gives the process exit status.
int run();

}  // namespace bridge::app
