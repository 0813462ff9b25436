#include "bridge/fiscal/novitus/novitus.hpp"

namespace bridge::fiscal::novitus {

// Each link given to the factory is wrapped in a Novitus driver with these limits and CRC on.
DriverFactory factory(bool shared, Limits limits) {
  return [shared, limits](link::LinkBox link) -> DriverBox {
    return std::make_unique<Novitus>(std::move(link), limits, shared, /*crc=*/true);
  };
}

}  // namespace bridge::fiscal::novitus
