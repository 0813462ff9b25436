#pragma once
// Scale actions: one action on the configured scale, answered as a reply object, and
// the serial ports of the computer for the settings window.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/common/json.hpp"
#include "bridge/fiscal/link/link.hpp"
#include "bridge/scale/config.hpp"

namespace bridge::scale {

// The time limit that the job server and the window give every action.
inline constexpr std::chrono::milliseconds kActionLimit{4000};

// The waits of an action besides its time limit. The defaults are the production
// values; tests shorten them so a silent or restless scale costs milliseconds.
struct Timing {
  std::chrono::milliseconds connect{3000};        // TCP connection to a network scale
  std::chrono::milliseconds command_max{2000};    // zero, tare and clear_tare answer within this
  std::chrono::milliseconds read_once_max{1500};  // read_once gives up after this
  std::chrono::milliseconds cas_ack_max{1000};    // a CAS scale answers ENQ within this
  std::chrono::milliseconds poll_pause{200};      // between two polls of a polling scale
  std::chrono::milliseconds sim_settle{600};      // the simulated scale moves this long after a command
};

// Runs one action ("info", "read", "read_once", "zero", "tare", "clear_tare", compared
// exactly) and gives its reply: {"ok":true,...} or {"ok":false,"error":code}, keys
// sorted. Every device failure is a reply. Blocks the calling thread for up to `limit`
// plus the time to open the link: run it on a blocking worker with a private copy of
// the settings. Actions that talk to a scale or to the simulated scale run one at a
// time across the process; "info" and refused actions never wait for them.
// Throws std::runtime_error("sim") when the simulated scale's state was left broken
// by an earlier crash.
json::Value run_action(const ScaleConfig& config, std::string_view action, std::chrono::milliseconds limit,
                       const Timing& timing = {});

// The reply of a link error: "scale_unsupported" for the unsupported kind,
// "scale_offline" for every other.
json::Value io_error(const fiscal::link::IoError& error);

// Device paths of the likely serial ports among the entries of `dir`, sorted by byte
// value; empty when the directory cannot be read. Never fails.
std::vector<std::string> serial_ports(const std::filesystem::path& dir = "/dev");

}  // namespace bridge::scale
