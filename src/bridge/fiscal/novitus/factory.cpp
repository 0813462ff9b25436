#include "bridge/fiscal/novitus/novitus.hpp"

namespace bridge::fiscal::novitus {

DriverFactory factory(Limits limits) {
  return [limits](link::LinkBox link) -> DriverBox {
    return std::make_unique<Novitus>(std::move(link), limits, /*crc=*/true);
  };
}

}  // namespace bridge::fiscal::novitus
