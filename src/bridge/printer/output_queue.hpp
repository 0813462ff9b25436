#pragma once
// A serial line's output queue (TIOCOUTQ), read now and then while the line sends it.
// The queue going down is the printer taking bytes: nothing else shows it while a slow
// line drains, since the line wakes its writer only once the queue is down to a low
// mark, at 2400 baud some 16 s after a write filled it.

#include <optional>

namespace bridge::printer::detail {

class OutputQueue {
 public:
  // Whether the queue, `queued` bytes long by now (nothing when it could not be read),
  // is shorter than at the last reading: the line has sent bytes since. The first
  // reading tells nothing; one that failed tells nothing either, and the next is
  // compared with the last that worked.
  bool went_down(std::optional<int> queued) {
    if (!queued) return false;
    const bool down = last_ && *queued < *last_;
    last_ = queued;
    return down;
  }

 private:
  std::optional<int> last_;
};

}  // namespace bridge::printer::detail
