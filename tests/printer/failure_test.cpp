#include "bridge/printer/failure.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace {

using bridge::printer::Failure;

// The texts the page and the job log show: the send tests speak of kinds only.
TEST(PrinterFailure, EachKindHasItsReplyCode) {
  const std::vector<std::pair<Failure, std::string_view>> cases = {
      {Failure::Offline, "printer_offline"},
      {Failure::TimedOut, "printer_timeout"},
      {Failure::BadName, "bad_printer_name"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(bridge::printer::code(kind), text);
}

}  // namespace
