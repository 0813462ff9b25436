/*
 * Sets SIGPIPE to be ignored for the whole process, on the first call only.
 */
#include "bridge/printer/sigpipe.hpp"

#include <signal.h>

#include <mutex>

namespace bridge::printer::detail {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace bridge::printer::detail
