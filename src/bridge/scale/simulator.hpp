#pragma once
// The simulated scale: no device, a fixed gross weight and a tare per scale name that
// lives as long as the process.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "bridge/common/json.hpp"
#include "bridge/scale/config.hpp"

namespace bridge::scale {

// Runs "read", "read_once", "zero", "tare" or "clear_tare" on the simulated scale.
// `settle` is how long the weight moves after a command. Throws
// std::runtime_error("sim") when the state was left broken by a crash.
json::Value simulate(const ScaleConfig& config, std::uint32_t gross, std::string_view action,
                     std::chrono::milliseconds settle);

}  // namespace bridge::scale
