#include "bridge/common/sodium.hpp"

#include <sodium.h>

#include <cstdlib>

namespace bridge {

void ensure_sodium() {
  static const bool ready = [] {
    // Without a working random source no pairing code can be made safely.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace bridge
