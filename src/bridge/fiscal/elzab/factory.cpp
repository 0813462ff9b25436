/*
 * Each link passed to the returned factory gets a new Elzab driver with the captured limits and
 * shared flag.
 */
#include "bridge/fiscal/elzab/elzab.hpp"

namespace bridge::fiscal::elzab {

DriverFactory factory(bool shared, Limits limits) {
  return [shared, limits](link::LinkBox link) -> DriverBox {
    return std::make_unique<Elzab>(std::move(link), limits, shared);
  };
}

}  // namespace bridge::fiscal::elzab
