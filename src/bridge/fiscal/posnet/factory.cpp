#include <sodium.h>

#include "bridge/common/sodium.hpp"
#include "bridge/fiscal/posnet/posnet.hpp"

namespace bridge::fiscal::posnet {

namespace {

// A token no earlier driver is likely to have used, so that a reply meant for a
// request of an earlier job on the same printer is not taken for ours.
std::uint16_t random_token() {
  ensure_sodium();
  return static_cast<std::uint16_t>((randombytes_random() & 0xFFFF) % 10000);
}

}  // namespace

DriverFactory factory(bool shared, Limits limits, std::function<std::uint16_t()> draw) {
  if (!draw) draw = random_token;
  return [shared, limits, draw = std::move(draw)](link::LinkBox link) -> DriverBox {
    return std::make_unique<Posnet>(std::move(link), limits, draw(), shared);
  };
}

}  // namespace bridge::fiscal::posnet
