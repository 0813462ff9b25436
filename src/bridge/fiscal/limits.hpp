#pragma once
// How long the fiscal side waits for a printer: one set of names for every driver,
// the production values in one place. Tests and the soak shorten them, so a printer
// that stays silent costs them milliseconds.

#include <chrono>

namespace bridge::fiscal {

// The waits of one driver. The defaults are the production values.
struct Limits {
  // The reply to an ordinary command.
  std::chrono::milliseconds reply = std::chrono::seconds(5);
  // The reply to a slow command: ending or cancelling a receipt, the daily report,
  // the end of a non-fiscal printout.
  std::chrono::milliseconds long_reply = std::chrono::seconds(60);
  // Before a request the printer answered busy goes again (Novitus printers do not
  // answer busy, so their driver has no use for this nor for the busy window).
  std::chrono::milliseconds busy_pause = std::chrono::milliseconds(300);
  // The least time a busy printer is given. It also bounds one whole exchange, so a
  // printer that keeps answering busy or garbage cannot hold the fiscal journal for ever.
  std::chrono::milliseconds busy_window = std::chrono::seconds(30);
  // Between two reads of the report counter while a daily report prints.
  std::chrono::milliseconds report_poll = std::chrono::milliseconds(500);
};

// Connecting to a fiscal printer on the network.
inline constexpr std::chrono::milliseconds connect_limit = std::chrono::seconds(5);

}  // namespace bridge::fiscal
