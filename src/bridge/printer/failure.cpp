/*
 * Maps each Failure to the reply code text the page expects.
 */
#include "bridge/printer/failure.hpp"

namespace bridge::printer {

std::string_view code(Failure failure) {
  switch (failure) {
    case Failure::Offline: return "printer_offline";
    case Failure::TimedOut: return "printer_timeout";
    case Failure::BadName: return "bad_printer_name";
  }
  // Reached only by a value outside the three enumerators.
  return "printer_offline";
}

}  // namespace bridge::printer
