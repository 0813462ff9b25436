#pragma once
// A Novitus printer emulator on loopback TCP and a pty, with the ways the bridge
// reaches it: the production set-up through run_with, or short time limits.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge/fiscal/novitus/novitus.hpp"
#include "bridge/fiscal/runner.hpp"
#include "emulators/novitus_emulator.hpp"

namespace novitus_test {

using namespace bridge::fiscal;
using namespace std::chrono_literals;
using bridge::json::Value;
using emulators::NovitusPrinter;

// Short enough for tests, long enough for a loaded machine.
inline constexpr Limits kFast{.reply = 1000ms, .long_reply = 1500ms, .report_poll = 5ms};

enum class Via { Tcp, Pty };

inline std::string via_name(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::Tcp ? "Tcp" : "Pty";
}

class Bench {
 public:
  NovitusPrinter device;
  emulators::DevicePeer peer{device};
  Journal journal;

  Opener opener_for(Via via) const {
    if (via == Via::Tcp) {
      return opener(FiscalConfig{"novitus_xml", "Kasa", FiscalLink{FiscalLink::Network{"127.0.0.1", peer.port()}}});
    }
    return opener(FiscalConfig{"novitus_xml", "Kasa", FiscalLink{FiscalLink::Serial{peer.pty_path(), 19200}}});
  }

  // The job as the job server runs it: the production driver and limits.
  Value run(const Job& job, Via via = Via::Tcp) {
    return run_with("novitus_xml", opener_for(via), job, journal, std::chrono::seconds(2), false);
  }

  // The same job procedure with short time limits, for waits that run out.
  Value run_fast(const Job& job, Via via = Via::Tcp, std::chrono::milliseconds report_limit = 100ms) {
    const DriverFactory fast = [](link::LinkBox link) -> DriverBox {
      return std::make_unique<novitus::Novitus>(std::move(link), kFast);
    };
    return execute(opener_for(via), fast, job, journal, report_limit);
  }

  // A driver of its own over a fresh link.
  std::unique_ptr<novitus::Novitus> driver(Via via = Via::Tcp, Limits limits = kFast) const {
    auto link = opener_for(via)();
    EXPECT_TRUE(link.has_value());
    return std::make_unique<novitus::Novitus>(std::move(*link), limits);
  }

  template <class F>
  auto with(F&& fn) {
    return peer.with_device([&] { return fn(device); });
  }

  // For requests sent without a reply (a cancel): true once the printer shows `done`.
  template <class F>
  bool eventually(F&& done) {
    return peer.wait_until([&](const auto&) { return done(device); });
  }
};

inline Job receipt_job(std::optional<std::string> order, int lines = 2) {
  Receipt r;
  for (int i = 0; i < lines; ++i) r.lines.push_back(Line{"Kawa " + std::to_string(i + 1), "1", 1250, 1250, 0, 1250, "A"});
  r.total = 1250 * lines;
  r.payments = {{"card", 1000}, {"cash", r.total - 1000}};
  return Job{.action = "receipt", .order_id = std::move(order), .receipt = r, .rates = {{"A", "23"}}, .cashier = "Ala"};
}

inline Value parse(const char* text) { return *bridge::json::parse_strict(text); }

}  // namespace novitus_test
