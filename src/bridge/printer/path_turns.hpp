#pragma once
// One attempt at a time on each path printer's device. A device takes a non-blocking
// write a few KiB at a time, so two tickets written at once would come out mixed, also
// when two printers name the device by different paths (a link under /dev/serial/by-id
// and /dev/ttyUSB0): the turns go by the device, not by the path's text.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/runtime/turns.hpp"

namespace bridge::printer::detail {

// What a path names, as far as the turns go: a character device by its device
// number (every node and link for it alike), another file by its file system and
// inode, a path that names nothing yet (the open will create the file) by its text.
struct DeviceId {
  enum class By : std::uint8_t { number, inode, text };
  By by = By::text;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path{};
  auto operator<=>(const DeviceId&) const = default;
};

// Looks `path` up, following links. Blocking: the path may lie on a file system
// that does not answer.
DeviceId device_at(const std::string& path);

// The turns at `device`. Shared by every sender in the process (the job server and
// the window's test print reach the same devices). A queue lives as long as anyone
// holds it, and the registry keeps no other: the devices being printed to now.
std::shared_ptr<runtime::TurnQueue> turns_at(const DeviceId& device);

}  // namespace bridge::printer::detail
