#pragma once
// The driver of each protocol text, with its set-up values.

#include <optional>
#include <string_view>

#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/limits.hpp"

namespace bridge::fiscal {

// Nothing for a protocol text that names no driver (compared exactly). The default
// limits are the production ones.
std::optional<DriverFactory> driver_factory(std::string_view protocol, bool shared, Limits limits = {});

}  // namespace bridge::fiscal
