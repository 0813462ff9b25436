#pragma once
// The Novitus printer emulator behind the shared fiscal fixture.

#include <memory>

#include "bridge/fiscal/novitus/novitus.hpp"
#include "emulators/novitus_emulator.hpp"
#include "support/fiscal_fixture.hpp"

namespace novitus_test {

using namespace fiscal_fixture;
using emulators::NovitusPrinter;

class Printer : public FiscalPrinter<NovitusPrinter> {
 public:
  explicit Printer(Transport t = Transport::Tcp) : FiscalPrinter("novitus_xml", t) {}

  // A driver of our own on a fresh link, told `shared` as run_fast's are.
  std::unique_ptr<novitus::Novitus> driver(Limits limits = kFast) {
    return std::make_unique<novitus::Novitus>(link(), limits, shared);
  }
};

}  // namespace novitus_test
