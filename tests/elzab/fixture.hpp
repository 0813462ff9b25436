#pragma once
// The Elzab printer emulator behind the shared fiscal fixture.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/fiscal/elzab/elzab.hpp"
#include "emulators/elzab_emulator.hpp"
#include "support/fiscal_fixture.hpp"

namespace elzab_test {

using namespace fiscal_fixture;
using Fault = emulators::ElzabEmulator::Fault;
using Action = Fault::Action;

class Printer : public FiscalPrinter<emulators::ElzabEmulator> {
 public:
  explicit Printer(Transport t = Transport::Tcp) : FiscalPrinter("elzab_stx", t) {}

  // A driver of our own on a fresh link.
  std::unique_ptr<elzab::Elzab> driver() { return std::make_unique<elzab::Elzab>(link(), kFast, shared); }
};

inline std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace elzab_test
