#include "bridge/scale/protocol/protocol.hpp"

namespace bridge::scale::protocol {

// Fixed table of what each protocol offers, with the simulator offering everything.
Capabilities capabilities(Protocol protocol, bool simulator) {
  if (simulator) return {true, true, true, true};
  switch (protocol) {
    case Protocol::Toledo: return {true, true, true, true};
    case Protocol::Nci: return {true, true, false, false};
    case Protocol::Cas: return {true, false, false, false};
    case Protocol::Continuous: return {false, false, false, false};
  }
  // Reached only by a value outside the enumeration: nothing is offered.
  return {};
}

}  // namespace bridge::scale::protocol
