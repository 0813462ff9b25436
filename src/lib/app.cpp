// Placeholder until the application shell lands.
#include "lib/app.hpp"

namespace bridge::app {

int run() { return 0; }

}  // namespace bridge::app
