#pragma once
// A terminal line that goes away under an open port, as when a USB serial adapter is
// pulled or a USB printer switched off.

#include <string>

namespace peers {

// Hangs up the terminal at `path` (TIOCVHANGUP): every descriptor open on it reads
// nothing at once from now on, and writes fail; the path can be opened again. False
// when the system refuses (it takes CAP_SYS_ADMIN).
bool hang_up(const std::string& path);

// Whether this process may hang up a terminal, tried on a pseudo-terminal of its own.
bool can_hang_up();

}  // namespace peers
