/*
 * Turns failure kinds and details into the fixed strings of a terminal reply, and sorts socket and
 * frame errors into those kinds and details. Failure::json then builds the page's reply from the
 * two strings.
 */
#include "bridge/terminal/failure.hpp"

#include <boost/asio/error.hpp>

namespace bridge::terminal {

using boost::system::errc::errc_t;

std::string_view code(FailureKind kind) {
  switch (kind) {
    case FailureKind::BadJob: return "bad_job";
    case FailureKind::HostNotAllowed: return "terminal_host_not_allowed";
    case FailureKind::Unreachable: return "terminal_unreachable";
    case FailureKind::Closed: return "closed";
    case FailureKind::Timeout: return "timeout";
    case FailureKind::FrameTooLong: return "frame_too_long";
    case FailureKind::FrameGarbage: return "frame_garbage";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer, which is
  // reported as "bad_job".
  return "bad_job";
}

std::string_view code(Detail detail) {
  switch (detail) {
    case Detail::Dns: return "dns";
    case Detail::ConnectTimeout: return "connect_timeout";
    case Detail::Refused: return "refused";
    case Detail::NoRoute: return "no_route";
    case Detail::Io: return "io";
    case Detail::Local: return "local";
    case Detail::Reset: return "reset";
    case Detail::Eof: return "eof";
    case Detail::Timeout: return "timeout";
  }
  // An out-of-range Detail is likewise reported as "io".
  return "io";
}

json::Value Failure::json() const {
  json::Value reply{{"ok", false}, {"error", code(kind)}};
  if (detail) reply["detail"] = code(*detail);
  return reply;
}

Failure frame_failure(frame::Fault fault) {
  // Every fault other than TooLong becomes FrameGarbage, and no detail is attached.
  return {fault == frame::Fault::TooLong ? FailureKind::FrameTooLong : FailureKind::FrameGarbage, std::nullopt};
}

Detail connect_detail(const boost::system::error_code& ec) {
  // Comparing with errc_t matches by error condition, so equivalent system codes match too;
  // anything unmatched is Io.
  if (ec == errc_t::connection_refused) return Detail::Refused;
  if (ec == errc_t::host_unreachable || ec == errc_t::network_unreachable) return Detail::NoRoute;
  if (ec == errc_t::timed_out) return Detail::ConnectTimeout;
  return Detail::Io;
}

Detail stream_detail(const boost::system::error_code& ec) {
  // A timed-out send or read counts as Reset here, while a timed-out connect is ConnectTimeout.
  if (ec == errc_t::connection_reset || ec == errc_t::connection_aborted || ec == errc_t::broken_pipe ||
      ec == errc_t::timed_out) {
    return Detail::Reset;
  }
  if (ec == boost::asio::error::eof) return Detail::Eof;
  return Detail::Io;
}

}  // namespace bridge::terminal
