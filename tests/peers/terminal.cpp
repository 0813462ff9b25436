/*
 * Hangs up a terminal by opening it as a non-controlling descriptor and issuing TIOCVHANGUP;
 * can_hang_up runs the same call on a freshly unlocked pseudo-terminal, whose name ptsname_r
 * gives.
 */
#include "peers/terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bridge/common/fd.hpp"

namespace peers {

bool hang_up(const std::string& path) {
  const bridge::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return fd && ::ioctl(fd.get(), TIOCVHANGUP) == 0;
}

bool can_hang_up() {
  const bridge::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return false;
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return false;
  return hang_up(name);
}

}  // namespace peers
