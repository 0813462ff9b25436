#pragma once
// Why a print did not reach the printer: one kind per reply code the page knows.

#include <cstdint>
#include <string_view>

namespace bridge::printer {

enum class Failure : std::uint8_t {
  Offline = 0,   // not reached, refused, or failed while the bytes went out
  TimedOut = 1,  // a time limit ran out first
  BadName = 2,   // a queue name that `lp` would not take as one plain argument
};

// "printer_offline", "printer_timeout", "bad_printer_name"
std::string_view code(Failure failure);

}  // namespace bridge::printer
