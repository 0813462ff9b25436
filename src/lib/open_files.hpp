#pragma once
// The program's limit of open files.

namespace bridge::app {

// Raises the soft limit of open files to the hard limit. Every connection of the
// job server holds a descriptor, and the soft limit of a desktop session (often
// 1024) is soon reached by local peers that merely hold connections open; the hard
// limit is what the system grants the program. Where it cannot be raised it stays
// as it is, silently.
void raise_open_file_limit();

}  // namespace bridge::app
