#pragma once
// A fiscal driver of the tests' own: answers what the script says and writes every
// call, every link opened and every link closed to one event list, across all the
// drivers and links that one job makes.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/fiscal/driver.hpp"

namespace fiscal_test {

using namespace bridge::fiscal;

struct Script {
  Result<Identity> identify =
      Identity{"Thermal HD", "3.01", "ABC12345678", {"23,00", "8,00", "5,00", "0,00", "=", "?", ""}, true};
  Result<DeviceStatus> status = DeviceStatus{};
  Result<void> drawer = {};
  Result<std::uint32_t> report = 42u;
  Result<void> nonfiscal = {};
  Result<Printed> print = Printed{"ABC12345678", std::nullopt, 17, false};
  std::optional<Pending> pending_after_print;
  // One answer per recover call, whichever driver makes it.
  std::deque<Result<std::optional<Printed>>> recover;
  // One answer per opener call; when empty the opener succeeds.
  std::deque<bridge::fiscal::link::IoError> open_errors;
  // Called inside print_receipt, before it answers: lets a test hold a receipt
  // "on the printer" while it looks at what else happens meanwhile.
  std::function<void()> while_printing;
};

class Bench {
 public:
  Script script;
  std::vector<std::string> events;
  std::vector<std::chrono::milliseconds> report_limits;
  std::vector<std::vector<std::string>> nonfiscal_lines;
  std::vector<std::optional<std::string>> printed_orders;

  Opener opener();
  DriverFactory factory();
  int links_opened() const { return links_; }

 private:
  int links_ = 0;
};

}  // namespace fiscal_test
