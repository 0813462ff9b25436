#pragma once
// One emulated fiscal printer on loopback TCP and a pty, the bridge's ways to run a
// fiscal job on it, and the receipt the driver tests print. Shared by the Posnet,
// Novitus and Elzab tests; each adds what only its driver needs.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bridge/common/json.hpp"
#include "bridge/fiscal/drivers.hpp"
#include "bridge/fiscal/opener.hpp"
#include "bridge/fiscal/runner.hpp"
#include "emulators/device_peer.hpp"

namespace fiscal_fixture {

using namespace bridge::fiscal;
using namespace std::chrono_literals;
using bridge::json::Value;

enum class Transport { Tcp, Pty };

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Tcp ? "Tcp" : "Pty";
}

inline Value parse(const char* text) { return *bridge::json::parse_marking_repeats(text); }

// Short enough that tests of the 30 and 60 s waits run in a blink, long enough for an
// answer from an emulator on a machine busy with other tests.
inline constexpr Limits kFast{
    .reply = 1500ms, .long_reply = 2000ms, .busy_pause = 10ms, .busy_window = 250ms, .report_poll = 10ms};

// Two sale lines (the second discounted, both with text to clean or to encode: blanks
// around and between words, Polish letters), card and cash with change.
inline Receipt sample_receipt() {
  return Receipt{.lines = {Line{"Kawa  czarna ", "2", 1250, 2500, 0, 2500, "A"},
                           Line{"Pączek z różą", "1.500", 400, 600, 100, 500, "B"}},
                 .total = 3000,
                 .payments = {{"card", 1000}, {"cash", 2500}},
                 .change = 500};
}

// A receipt job for `order`, with the rates of the sample's letters as the page sends them.
inline Job receipt_job(std::optional<std::string> order, Receipt receipt = sample_receipt()) {
  return Job{.action = "receipt",
             .order_id = std::move(order),
             .receipt = std::move(receipt),
             .rates = {{"A", "23"}, {"B", "8%"}}};
}

// The emulator `Device` of the driver that speaks `protocol`, reached over `transport`.
template <class Device>
class FiscalPrinter {
 public:
  FiscalPrinter(std::string protocol, Transport transport) : transport(transport), protocol_(std::move(protocol)) {}
  virtual ~FiscalPrinter() = default;

  FiscalConfig config() const {
    FiscalLink link;
    if (transport == Transport::Tcp) {
      link.value = FiscalLink::Network{"127.0.0.1", peer.port()};
    } else {
      link.value = FiscalLink::Serial{peer.pty_path(), 9600};
    }
    return FiscalConfig{.protocol = protocol_, .name = "Kasa 1", .link = std::move(link)};
  }

  // As the job server runs a job: the production driver and limits, the printer
  // shared when it is on the network.
  Value run(const Job& job, std::chrono::milliseconds report_limit = 180s) {
    return run_with(protocol_, opener(config()), job, journal, report_limit, transport == Transport::Tcp);
  }

  // The same job procedure with short limits, for waits that run out.
  Value run_fast(const Job& job, std::chrono::milliseconds report_limit = 200ms) {
    return execute(opener(config()), fast(), job, journal, report_limit);
  }

  // A fresh link, for a driver of the test's own.
  link::LinkBox link() const {
    auto opened = opener(config())();
    if (!opened) throw std::runtime_error(opened.error().text);
    return std::move(*opened);
  }

  // `fn(device)` between two pieces of the bridge's input.
  template <class F>
  auto with(F&& fn) {
    return peer.with_device([&] { return fn(device); });
  }

  // For what the bridge sends without waiting for an answer (a cancel): true once
  // `done(device)` holds, false after `limit`.
  template <class F>
  bool wait_until(F&& done, std::chrono::milliseconds limit = 10s) {
    return peer.wait_until([&](const emulators::DevicePeer::Links&) { return done(device); }, limit);
  }

  Transport transport;
  bool shared = false;  // for run_fast: other tills print on this printer too
  Device device;
  emulators::DevicePeer peer{device};
  Journal journal;

 protected:
  // The drivers of run_fast.
  virtual DriverFactory fast() { return driver_factory(protocol_, shared, kFast).value(); }

 private:
  std::string protocol_;
};

}  // namespace fiscal_fixture
