/*
 * Builds the {"ok":false} reply of a Fail and maps socket error codes to the detail strings a page
 * sees, falling back to "io" for anything unmatched.
 */
#include "bridge/terminal/fail.hpp"

#include <boost/asio/error.hpp>

namespace bridge::terminal {

using boost::system::errc::errc_t;

json::Value Fail::json() const {
  json::Value reply{{"ok", false}, {"error", error}};
  if (detail) reply["detail"] = *detail;
  return reply;
}

std::string_view connect_detail(const boost::system::error_code& ec) {
  if (ec == errc_t::connection_refused) return "refused";
  if (ec == errc_t::host_unreachable || ec == errc_t::network_unreachable) return "no_route";
  if (ec == errc_t::timed_out) return "connect_timeout";
  return "io";
}

std::string_view stream_detail(const boost::system::error_code& ec) {
  // On an open link a timeout counts as "reset", whereas connect_detail reports it as
  // "connect_timeout".
  if (ec == errc_t::connection_reset || ec == errc_t::connection_aborted || ec == errc_t::broken_pipe ||
      ec == errc_t::timed_out) {
    return "reset";
  }
  if (ec == boost::asio::error::eof) return "eof";
  return "io";
}

}  // namespace bridge::terminal
