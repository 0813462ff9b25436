#pragma once
// Opening the link of a network or serial scale.

#include <cstdint>

#include "bridge/fiscal/link/link.hpp"
#include "bridge/scale/config.hpp"
#include "bridge/scale/scale.hpp"

namespace bridge::scale {

// The line settings word of a serial scale: speed, data bits, stop bits, parity.
std::uint64_t line_word(const ScaleLink::Serial& serial);

// TCP within the connect limit, or the serial device with its line settings. Not for
// the simulated scale.
fiscal::link::IoResult<fiscal::link::LinkBox> open_link(const ScaleLink& link, const Timing& timing);

}  // namespace bridge::scale
