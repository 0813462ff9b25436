#include "bridge/fiscal/drivers.hpp"

#include "bridge/fiscal/elzab/elzab.hpp"
#include "bridge/fiscal/novitus/novitus.hpp"
#include "bridge/fiscal/posnet/posnet.hpp"

namespace bridge::fiscal {

// A factory builds every driver of a job alike, the one for recovery on a fresh link
// included, so recovery asks the printer with the values the receipt was printed with.
std::optional<DriverFactory> driver_factory(std::string_view protocol, bool shared, Limits limits) {
  if (protocol == "posnet") return posnet::factory(shared, limits);
  if (protocol == "novitus_xml") return novitus::factory(shared, limits);
  if (protocol == "elzab_stx") return elzab::factory(shared, limits);
  return std::nullopt;
}

}  // namespace bridge::fiscal
