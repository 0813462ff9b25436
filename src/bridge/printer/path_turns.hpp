#pragma once
// One attempt at a time on each path printer. A device takes a non-blocking write a
// few KiB at a time, so two tickets written at once would come out mixed.

#include <memory>
#include <string>

#include "bridge/runtime/turns.hpp"

namespace bridge::printer::detail {

// The turns at `path`, compared as text. Shared by every sender in the process (the
// job server and the window's test print reach the same devices); a queue lives as
// long as anyone holds it, and the registry keeps one per path ever used: the
// handful of configured printers.
std::shared_ptr<runtime::TurnQueue> turns_at(const std::string& path);

}  // namespace bridge::printer::detail
