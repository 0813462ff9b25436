#pragma once
// The Posnet printer emulator behind the shared fiscal fixture, with start tokens
// chosen by the test.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/fiscal/posnet/posnet.hpp"
#include "emulators/posnet_emulator.hpp"
#include "support/fiscal_fixture.hpp"

namespace posnet_test {

using namespace fiscal_fixture;
using emulators::PosnetPrinter;
using Fault = PosnetPrinter::Fault;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The fields of a request as (name, value) pairs, in frame order.
inline Pairs fields(const PosnetPrinter::Request& r) {
  Pairs out;
  for (const auto& f : r.fields) out.emplace_back(f.name, std::string(f.value.begin(), f.value.end()));
  return out;
}

class Printer : public FiscalPrinter<PosnetPrinter> {
 public:
  explicit Printer(Transport t) : FiscalPrinter("posnet", t) {}

  // A driver of our own on a fresh link.
  std::unique_ptr<posnet::Posnet> driver(std::uint16_t start_token, Limits limits = kFast) {
    return std::make_unique<posnet::Posnet>(link(), limits, start_token, shared);
  }

  std::vector<std::uint16_t> tokens{100, 500, 900};  // where run_fast's drivers start, in turn

 protected:
  DriverFactory fast() override { return posnet::factory(shared, kFast, [this] { return next_start(); }); }

 private:
  std::uint16_t next_start() {
    const auto t = tokens.at(starts_ % tokens.size());
    ++starts_;
    return t;
  }
  std::size_t starts_ = 0;
};

}  // namespace posnet_test
