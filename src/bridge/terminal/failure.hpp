#pragma once
// Terminal failures: a kind and, for the kinds that tell, how it came about; each
// with the code the page gets in its reply.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "bridge/common/json.hpp"
#include "bridge/terminal/frame.hpp"

namespace bridge::terminal {

enum class FailureKind : std::uint8_t {
  BadJob = 0,          // a job the pass-through cannot read
  HostNotAllowed = 1,  // an address outside the counter's network, or port 0
  Unreachable = 2,     // the look-up or the connection failed: always with a detail
  Closed = 3,          // no open session, or its link failed: always with a detail
  Timeout = 4,         // a send or a read ran out of time: detail Timeout
  FrameTooLong = 5,    // buffered bytes that can never become a frame
  FrameGarbage = 6,
};

enum class Detail : std::uint8_t {
  Dns = 0,
  ConnectTimeout = 1,
  Refused = 2,
  NoRoute = 3,
  Io = 4,
  Local = 5,  // closed by the page, or never opened
  Reset = 6,
  Eof = 7,
  Timeout = 8,
};

// "bad_job", "terminal_host_not_allowed", "terminal_unreachable", "closed", "timeout",
// "frame_too_long", "frame_garbage"
std::string_view code(FailureKind kind);
// "dns", "connect_timeout", "refused", "no_route", "io", "local", "reset", "eof", "timeout"
std::string_view code(Detail detail);

struct Failure {
  FailureKind kind;
  std::optional<Detail> detail;

  // {"ok":false,"error":...} with "detail" only when there is one.
  json::Value json() const;
  bool operator==(const Failure&) const = default;

  static Failure bad_job() { return {FailureKind::BadJob, std::nullopt}; }
  static Failure unreachable(Detail how) { return {FailureKind::Unreachable, how}; }
  static Failure closed(Detail how) { return {FailureKind::Closed, how}; }
  static Failure timed_out() { return {FailureKind::Timeout, Detail::Timeout}; }
};

// Bytes that can never become a frame: "frame_too_long" or "frame_garbage".
Failure frame_failure(frame::Fault fault);

// Why a connect failed: Refused, NoRoute, ConnectTimeout or Io.
Detail connect_detail(const boost::system::error_code& ec);

// Why a send or a read on an open link failed: Reset, Eof or Io.
Detail stream_detail(const boost::system::error_code& ec);

}  // namespace bridge::terminal
