#pragma once
// A Posnet printer emulator on loopback TCP and a pty, and the bridge's ways to run a
// fiscal job on it: through run_with with the production values, or through execute
// with waits of milliseconds and start tokens chosen by the test.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/common/json.hpp"
#include "bridge/fiscal/posnet/posnet.hpp"
#include "bridge/fiscal/runner.hpp"
#include "emulators/posnet_emulator.hpp"

namespace posnet_test {

using namespace bridge::fiscal;
using namespace std::chrono_literals;
using bridge::json::Value;
using emulators::PosnetPrinter;
using Fault = PosnetPrinter::Fault;
using Pairs = std::vector<std::pair<std::string, std::string>>;

enum class Transport { Tcp, Pty };

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Tcp ? "Tcp" : "Pty";
}

inline Value parse(const char* text) { return *bridge::json::parse_strict(text); }

// Short enough that tests of the 30 and 60 s waits run in a blink, long enough for an
// answer from the emulator on a machine busy with other tests.
inline constexpr Limits kFast{.reply = 1500ms, .long_reply = 2000ms, .busy_pause = 10ms,
                                      .busy_window = 250ms, .report_poll = 10ms};

// The fields of a request as (name, value) pairs, in frame order.
inline Pairs fields(const PosnetPrinter::Request& r) {
  Pairs out;
  for (const auto& f : r.fields) out.emplace_back(f.name, std::string(f.value.begin(), f.value.end()));
  return out;
}

// Two sale lines (one discounted, with Polish letters), card and cash with change.
inline Job sale_job(std::optional<std::string> order) {
  Receipt r{.lines = {Line{"Kawa  czarna ", "2", 1250, 2500, 0, 2500, "A"},
                      Line{"Pączek z różą", "1.500", 400, 600, 100, 500, "B"}},
            .total = 3000,
            .payments = {{"card", 1000}, {"cash", 2500}},
            .change = 500};
  return Job{.action = "receipt", .order_id = std::move(order), .receipt = r, .rates = {{"A", "23"}, {"B", "8%"}}};
}

class Printer {
 public:
  explicit Printer(Transport t) : transport(t) {}

  FiscalConfig config() const {
    FiscalConfig c{.protocol = "posnet", .name = "Kasa 1"};
    if (transport == Transport::Tcp) {
      c.link.value = FiscalLink::Network{"127.0.0.1", peer.port()};
    } else {
      c.link.value = FiscalLink::Serial{peer.pty_path(), 115200};
    }
    return c;
  }

  // As the job server runs a job.
  Value run(const Job& job, std::chrono::milliseconds report_limit = 180s) {
    return run_with("posnet", opener(config()), job, journal, report_limit, transport == Transport::Tcp);
  }

  // With short waits, each driver starting at the next of `tokens` and told `shared`.
  Value run_fast(const Job& job, std::chrono::milliseconds report_limit = 200ms) {
    return execute(opener(config()), posnet::factory(shared, kFast, [this] { return next_start(); }), job, journal,
                   report_limit);
  }

  // A driver of our own on a fresh link.
  std::unique_ptr<posnet::Posnet> driver(std::uint16_t start_token, Limits limits = kFast) {
    auto link = opener(config())();
    EXPECT_TRUE(link.has_value());
    return std::make_unique<posnet::Posnet>(std::move(*link), limits, start_token, shared);
  }

  template <class F>
  auto device(F&& fn) {
    return peer.with_device([&] { return fn(printer); });
  }

  Transport transport;
  PosnetPrinter printer;
  emulators::DevicePeer peer{printer};
  Journal journal;
  std::vector<std::uint16_t> tokens{100, 500, 900};
  bool shared = false;  // for run_fast and driver: other tills print on this printer

 private:
  std::uint16_t next_start() {
    const auto t = tokens.at(starts_ % tokens.size());
    ++starts_;
    return t;
  }
  std::size_t starts_ = 0;
};

}  // namespace posnet_test
