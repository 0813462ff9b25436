#pragma once
// The write limit of a printer attempt: not a limit on the whole ticket, which a slow
// printer (a 9600-baud line takes about 960 bytes a second) may need minutes for, but
// on the time the printer takes no byte. One that keeps taking bytes is never cut off.

#include <chrono>

#include "bridge/runtime/until.hpp"

namespace bridge::printer::detail {

class IdleLimit {
 public:
  explicit IdleLimit(runtime::Clock::duration limit) : limit_(limit), until_(runtime::Clock::now() + limit) {}

  // The printer has taken a byte (as far as anyone can tell: by now).
  void took() { until_ = runtime::Clock::now() + limit_; }
  // When the attempt fails unless the printer takes a byte first.
  runtime::Clock::time_point until() const { return until_; }
  bool passed() const { return runtime::Clock::now() >= until_; }
  runtime::Clock::duration limit() const { return limit_; }

 private:
  runtime::Clock::duration limit_;
  runtime::Clock::time_point until_;
};

}  // namespace bridge::printer::detail
