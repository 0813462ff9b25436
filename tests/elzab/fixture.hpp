#pragma once
// An emulated Elzab printer on loopback TCP and a pty, and the jobs the tests send it.

#include <chrono>
#include <memory>
#include <string>

#include "bridge/fiscal/elzab/elzab.hpp"
#include "bridge/fiscal/runner.hpp"
#include "emulators/elzab_emulator.hpp"

namespace elzab_test {

using namespace std::chrono_literals;
using namespace bridge::fiscal;
using Fault = emulators::ElzabEmulator::Fault;
using Action = Fault::Action;

// Short limits, so waits that run out do so in milliseconds.
inline constexpr Limits kFast{
    .reply = 400ms, .long_reply = 600ms, .busy_pause = 5ms, .busy_window = 150ms, .report_poll = 5ms};

struct Printer {
  emulators::ElzabEmulator device;
  emulators::DevicePeer peer{device};

  template <class F>
  auto with(F&& f) {
    return peer.with_device([&] { return f(device); });
  }

  FiscalConfig network() const {
    return FiscalConfig{"elzab_stx", "Kasa", FiscalLink{FiscalLink::Network{"127.0.0.1", peer.port()}}};
  }
  FiscalConfig serial() const {
    return FiscalConfig{"elzab_stx", "Kasa", FiscalLink{FiscalLink::Serial{peer.pty_path(), 9600}}};
  }

  std::unique_ptr<elzab::Elzab> driver(bool shared = false) {
    auto link = opener(network())();
    if (!link) throw std::runtime_error(link.error().text);
    return std::make_unique<elzab::Elzab>(std::move(*link), kFast, shared);
  }
};

// Two lines (the second with a discount), card 10,00 and cash 5,00 with 1,00 change.
inline Receipt sample_receipt() {
  Receipt r;
  r.lines = {
      Line{.name = "Chleb żytni", .quantity = "1.000", .unit_price = 450, .gross = 450, .total = 450, .letter = "A"},
      Line{.name = "Masło",
           .quantity = "2",
           .unit_price = 550,
           .gross = 1100,
           .discount = 150,
           .total = 950,
           .letter = "B"},
  };
  r.total = 1400;
  r.payments = {{"card", 1000}, {"cash", 500}};
  r.change = 100;
  return r;
}

inline Job receipt_job(std::string order, Receipt receipt = sample_receipt()) {
  Job job;
  job.action = "receipt";
  job.order_id = std::move(order);
  job.receipt = std::move(receipt);
  job.rates = {{"A", "23"}, {"B", "8"}};
  return job;
}

inline std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace elzab_test
