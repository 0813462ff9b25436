#pragma once
// One request to a printer that may answer "busy": the same frame again after a pause
// until it answers otherwise, within bounds that hold however the printer behaves.
// Shared by the drivers whose printers answer busy (Posnet, Elzab).

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/limits.hpp"

namespace bridge::fiscal {

// Sends `frame` and reads frames until `accept(bytes)` gives the answer (none: noise,
// a damaged frame, or the answer to another request; read on). While `busy(answer)`
// gives a detail, the same bytes go again after the busy pause, so the printer cannot
// take the request twice; once the busy window (at least `limit`) has passed, that
// detail ends it as "printer_busy". Each read waits at most `limit`, and the whole
// exchange ends one `limit` after the busy window, however many foreign frames come:
// a printer that keeps sending them must not hold the fiscal journal for ever.
template <class Answer, class Accept, class Busy>
Result<Answer> repeat_while_busy(link::Link& link, std::span<const std::uint8_t> frame, const link::Framing& framing,
                                 std::chrono::milliseconds limit, const Limits& limits, Accept accept, Busy busy) {
  using Clock = std::chrono::steady_clock;
  const auto busy_deadline = Clock::now() + std::max(limit, limits.busy_window);
  const auto overall_deadline = busy_deadline + limit;
  for (;;) {
    if (auto sent = link.send(frame); !sent) return std::unexpected(Failure::io(sent.error()));
    std::optional<Answer> answer;
    while (!answer) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overall_deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return fail(FailureKind::PrinterOffline, std::string(link::no_reply));
      auto bytes = link.receive_framed(std::min(left, limit), framing);
      if (!bytes) return std::unexpected(Failure::io(bytes.error()));
      answer = accept(*bytes);
    }
    const std::optional<std::string> busy_detail = busy(*answer);
    if (!busy_detail) return std::move(*answer);
    if (Clock::now() >= busy_deadline) return fail(FailureKind::PrinterBusy, *busy_detail);
    std::this_thread::sleep_for(limits.busy_pause);
  }
}

}  // namespace bridge::fiscal
