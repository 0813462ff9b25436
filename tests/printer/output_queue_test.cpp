#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bridge/printer/output_queue.hpp"

namespace {

using bridge::printer::detail::OutputQueue;

// Readings of a serial line's output queue taken while the writer waits, and which of
// them show the printer taking bytes: those alone keep the attempt alive.
TEST(PathPrinterOutputQueue, OnlyAQueueThatGoesDownIsProgress) {
  struct Case {
    const char* name;
    std::vector<std::optional<int>> readings;
    std::vector<bool> progress;
  };
  const Case cases[] = {
      {"a slow line sending", {4095, 4091, 4086, 3000}, {false, true, true, true}},
      {"a line held up by the printer", {4095, 4095, 4095}, {false, false, false}},
      {"a driver that cannot tell", {std::nullopt, std::nullopt}, {false, false}},
      {"a reading that fails between two", {4095, std::nullopt, 4000}, {false, false, true}},
      {"a failed first reading", {std::nullopt, 4000, 3999}, {false, false, true}},
      {"a queue that grew, then went down", {100, 300, 200}, {false, false, true}},
      {"an empty queue", {0, 0}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue queue;
    std::vector<bool> progress;
    for (const auto& reading : c.readings) progress.push_back(queue.went_down(reading));
    EXPECT_EQ(progress, c.progress);
  }
}

}  // namespace
