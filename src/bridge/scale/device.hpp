#pragma once
// The exchanges with a real scale over an open link: its commands and the read loop
// (the simulated scale has simulator.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "bridge/fiscal/link/link.hpp"
#include "bridge/scale/config.hpp"
#include "bridge/scale/protocol/protocol.hpp"
#include "bridge/scale/scale.hpp"

namespace bridge::scale {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A reading, no reading at all (answers came but none could be read), or the link's error.
using Outcome = fiscal::link::IoResult<std::optional<protocol::Reading>>;

// Sends zero, tare or clear_tare and reads the scale's answer within `limit`. A
// protocol without the command gives the unsupported "not supported by this protocol".
Outcome command(fiscal::link::Link& link, const ScaleConfig& config, std::string_view action,
                std::chrono::milliseconds limit);

// Polls until a stable weight (or, without `wait_stable`, any marked reading) or the
// end of `limit`. A scale that never answered gives the time-out "no reading".
Outcome read(fiscal::link::Link& link, const ScaleConfig& config, bool wait_stable, std::chrono::milliseconds limit,
             const Timing& timing);

}  // namespace bridge::scale
