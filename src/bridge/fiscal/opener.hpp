#pragma once
// Opening the link of the configured fiscal printer.

#include "bridge/fiscal/config.hpp"
#include "bridge/fiscal/driver.hpp"

namespace bridge::fiscal {

// A reusable function that opens a new link on every call: the serial device at the
// configured speed (8 data bits, 1 stop bit, no parity) or TCP within
// `connect_limit`. Building it does no I/O.
Opener opener(const FiscalConfig& config);

}  // namespace bridge::fiscal
