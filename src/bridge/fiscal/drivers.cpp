#include "bridge/fiscal/drivers.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "bridge/fiscal/elzab/elzab.hpp"
#include "bridge/fiscal/novitus/novitus.hpp"
#include "bridge/fiscal/posnet/posnet.hpp"

namespace bridge::fiscal {

// Each factory builds its driver with that protocol's set-up values, the same for the
// recovery driver as for the first: Posnet 5 s / 60 s / 300 ms busy pause, a fresh
// random start token per driver and the shared-printer flag; Novitus 5 s / 60 s /
// 500 ms report poll, packets with CRC; Elzab 5 s / 60 s / 300 ms busy pause and the
// shared-printer flag.
std::optional<DriverFactory> driver_factory(std::string_view protocol, bool shared) {
  if (protocol == "posnet") return posnet::factory(shared);
  if (protocol == "novitus_xml") {
    return [](link::LinkBox link) -> DriverBox {
      using std::chrono::milliseconds;
      const novitus::Limits limits{.timeout = milliseconds(5000), .long_timeout = milliseconds(60000),
                                   .poll = milliseconds(500)};
      return std::make_unique<novitus::Novitus>(std::move(link), limits, /*crc=*/true);
    };
  }
  if (protocol == "elzab_stx") {
    return [shared](link::LinkBox link) -> DriverBox { return std::make_unique<elzab::Elzab>(std::move(link), shared); };
  }
  return std::nullopt;
}

}  // namespace bridge::fiscal
