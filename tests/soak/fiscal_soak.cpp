// Receipt jobs for many orders through the real job server, the real fiscal drivers
// and the printer emulators over TCP and over a pty, while the emulators break the
// exchange at random points. At the end every order is checked against what the
// emulator printed: never twice, never lost, never on paper after a "not printed"
// answer. Exit status 1 on any such fault, on a job left without a reply, or on a
// link left open.
//
//   fiscal_soak [--orders N] [--seed S] [--connections C]
//
// N orders for each printer and each way of reaching it; the seed is printed and
// replays the same faults (the interleaving of concurrent jobs still varies).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/fiscal/drivers.hpp"
#include "bridge/fiscal/runner.hpp"
#include "emulators/elzab_emulator.hpp"
#include "emulators/novitus_emulator.hpp"
#include "emulators/posnet_emulator.hpp"
#include "server/server_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::fiscal::FiscalConfig;
using bridge::fiscal::FiscalLink;
using nlohmann::json;
using Rng = std::mt19937_64;

// Short waits: a silent printer costs a fraction of a second, so thousands of jobs
// fit in minutes. Long enough that a loaded machine rarely times out on its own; when
// it does, that is one more fault the bridge must survive.
constexpr bridge::fiscal::Limits soak_limits{
    .reply = 400ms, .long_reply = 800ms, .busy_pause = 5ms, .busy_window = 200ms, .report_poll = 5ms};

// The server's fiscal path with the production procedure and drivers, on the limits above.
bridge::server::FiscalJournal::RunWith short_limits() {
  return [](std::string_view protocol, const bridge::fiscal::Opener& open, const bridge::fiscal::Job& job,
            bridge::fiscal::Journal& journal, std::chrono::milliseconds, bool shared) -> json {
    const auto make = bridge::fiscal::driver_factory(protocol, shared, soak_limits).value();
    return bridge::fiscal::execute(open, make, job, journal, 500ms);
  };
}

std::string order_name(int order) { return "O" + std::to_string(order); }

std::string receipt_job(const std::string& order) {
  json line = {{"name", "Kawa " + order}, {"quantity", "1"}, {"unit_price", 1250}, {"gross", 1250},
               {"total", 1250},           {"letter", "A"}};
  json job = {{"type", "fiscal"},
              {"fiscal",
               {{"action", "receipt"},
                {"order_id", order},
                {"receipt", {{"lines", json::array({line})}, {"total", 1250},
                             {"payments", json::array({{{"form", "cash"}, {"amount", 1250}}})}}},
                {"rates", {{"A", "23"}}}}}};
  return job.dump();
}

// One printer emulator behind the soak: arms faults between rounds, counts those that
// hit, and tells how many receipts of an order came out.
class Printer {
 public:
  virtual ~Printer() = default;
  virtual std::string protocol() const = 0;
  virtual emulators::DevicePeer& peer() = 0;
  // Clears the faults of the last round and puts in paper; with `arm`, sets new ones.
  // `first`: the order's first round, before anything of it reached the printer.
  virtual void next_round(Rng& rng, bool arm, bool first) = 0;
  virtual int faults_hit() = 0;
  virtual int receipts_of(const std::string& order) = 0;
  std::string armed;  // what the last round's faults were, for the fault report
  // Reached over the network, where other tills print too; a printer on a serial
  // line serves one till, so only a shared one sees other tills' receipts.
  bool shared = false;
  bool other_till_prints(Rng& rng) const;
};

// Receipts whose first line carries the order's name (see receipt_job).
template <class Receipts>
int receipts_named(const Receipts& printed, const std::string& order) {
  int n = 0;
  for (const auto& r : printed) n += !r.lines.empty() && r.lines.front().name == "Kawa " + order;
  return n;
}

int pick(Rng& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

bool Printer::other_till_prints(Rng& rng) const { return shared && pick(rng, 0, 9) == 0; }

class PosnetSide final : public Printer {
 public:
  std::string protocol() const override { return "posnet"; }
  emulators::DevicePeer& peer() override { return peer_; }

  void next_round(Rng& rng, bool arm, bool) override {
    using F = emulators::PosnetPrinter::Fault;
    static constexpr F kinds[] = {F::DropBefore,     F::DropAfter,    F::Silent,       F::Busy,
                                  F::Error,          F::BadCrcFirst,  F::ForeignTokenFirst,
                                  F::UnrelatedFirst, F::PaperRunsOut, F::Forgotten};
    static constexpr std::uint32_t errors[] = {1, 383, 2041, 1953};
    peer_.with_device([&] {
      device_.clear_faults();
      device_.mechanism = 0;
      armed.clear();
      if (!arm) return;
      if (other_till_prints(rng)) {
        device_.another_till_prints();
        ++other_till_;
        armed += " other-till";
      }
      for (int n = pick(rng, 1, 2); n > 0; --n) {
        const F kind = kinds[pick(rng, 0, std::size(kinds) - 1)];
        armed += " fault" + std::to_string(static_cast<int>(kind));
        device_.inject({.fault = kind,
                        .command = "",
                        .from = pick(rng, 1, 14),
                        .times = kind == F::Busy ? pick(rng, 1, 4) : 1,
                        .error = kind == F::Error ? errors[pick(rng, 0, std::size(errors) - 1)] : 0});
      }
    });
  }
  int faults_hit() override {
    return peer_.with_device([&] { return device_.faults_fired + other_till_; });
  }
  int receipts_of(const std::string& order) override {
    return peer_.with_device([&] { return receipts_named(device_.printed, order); });
  }

 private:
  emulators::PosnetPrinter device_;
  emulators::DevicePeer peer_{device_};
  int other_till_ = 0;
};

class ElzabSide final : public Printer {
 public:
  std::string protocol() const override { return "elzab_stx"; }
  emulators::DevicePeer& peer() override { return peer_; }

  void next_round(Rng& rng, bool arm, bool) override {
    using A = emulators::ElzabEmulator::Fault::Action;
    static constexpr A kinds[] = {A::Code,       A::Busy,      A::WrongSequence, A::BadCrc,
                                  A::DropBefore, A::DropAfter, A::Silence};
    static constexpr const char* codes[] = {"1", "411", "448", "464"};
    peer_.with_device([&] {
      hit_before_ += fired();
      device_.faults.clear();
      device_.paper_out = false;
      armed.clear();
      if (!arm) return;
      if (other_till_prints(rng)) {
        ++device_.receipt_no;
        ++other_till_;
        armed += " other-till";
      }
      for (int n = pick(rng, 1, 2); n > 0; --n) {
        const A kind = kinds[pick(rng, 0, std::size(kinds) - 1)];
        armed += " fault" + std::to_string(static_cast<int>(kind));
        device_.faults.push_back({.command = "",
                                  .nth = pick(rng, 1, 14),
                                  .action = kind,
                                  .code = codes[pick(rng, 0, std::size(codes) - 1)],
                                  .times = kind == A::Busy ? pick(rng, 1, 4) : 1});
      }
    });
  }
  int faults_hit() override {
    return peer_.with_device([&] { return hit_before_ + fired() + other_till_; });
  }
  int receipts_of(const std::string& order) override {
    return peer_.with_device([&] { return receipts_named(device_.printed, order); });
  }

 private:
  int fired() const {
    int n = 0;
    for (const auto& f : device_.faults) n += f.seen >= f.nth;
    return n;
  }
  emulators::ElzabEmulator device_;
  emulators::DevicePeer peer_{device_};
  int hit_before_ = 0;
  int other_till_ = 0;
};

class NovitusSide final : public Printer {
 public:
  std::string protocol() const override { return "novitus_xml"; }
  emulators::DevicePeer& peer() override { return peer_; }

  void next_round(Rng& rng, bool arm, bool first) override {
    peer_.with_device([&] {
      settle();
      device_.drop_before_packet.reset();
      device_.drop_after_packet.reset();
      device_.silent_from_packet.reset();
      device_.reject_item.reset();
      device_.reject_close.reset();
      device_.lag_last_transaction = 0;
      device_.corrupt_replies = false;
      device_.before_reply.clear();
      device_.paper_out = false;
      armed.clear();
      if (!arm) return;
      if (other_till_prints(rng)) {
        ++device_.last_receipt;
        device_.last = {device_.last_receipt, "close", ""};
        ++hit_;
        armed += " other-till";
      }
      const int at = device_.packets_seen + pick(rng, 1, 10);
      // A report that lags shows the receipt before the one just closed, for one or
      // two reads: it can only lag right after a close, not rounds later.
      int kind = pick(rng, 0, 6);
      if (kind == 5 && !first) kind = 6;
      armed += " fault" + std::to_string(kind);
      switch (kind) {
        case 0: device_.drop_before_packet = at; break;
        case 1: device_.drop_after_packet = at; break;
        case 2: device_.silent_from_packet = at; break;
        case 3: device_.reject_item = std::pair{1, std::string("3")}, ++hit_; break;
        case 4: device_.reject_close = "3", ++hit_; break;
        case 5: device_.lag_last_transaction = pick(rng, 1, 2), ++hit_; break;
        case 6: device_.before_reply = {emulators::NovitusPrinter::unrelated_packet()}, ++hit_; break;
      }
    });
  }
  int faults_hit() override {
    return peer_.with_device([&] {
      settle();
      return hit_;
    });
  }
  int receipts_of(const std::string& order) override {
    return peer_.with_device([&] {
      int n = 0;
      for (const auto& t : device_.closed) n += t.systemno == order;
      return n;
    });
  }

 private:
  // Counts the packet faults that were reached, once each.
  void settle() {
    for (auto* at : {&device_.drop_before_packet, &device_.drop_after_packet, &device_.silent_from_packet}) {
      if (*at && device_.packets_seen >= **at) {
        ++hit_;
        at->reset();
      }
    }
  }
  emulators::NovitusPrinter device_;
  emulators::DevicePeer peer_{device_};
  int hit_ = 0;
};

struct Tally {
  int jobs = 0, faults = 0, orders = 0, printed = 0, not_printed = 0, uncertain = 0;
  int double_prints = 0, lost = 0, printed_after_no = 0, unanswered = 0, links_left = 0, dead = 0;
  void add(const Tally& o) {
    jobs += o.jobs, faults += o.faults, orders += o.orders, printed += o.printed, not_printed += o.not_printed;
    uncertain += o.uncertain, double_prints += o.double_prints, lost += o.lost;
    printed_after_no += o.printed_after_no, unanswered += o.unanswered, links_left += o.links_left, dead += o.dead;
  }
  bool clean() const {
    return double_prints == 0 && lost == 0 && printed_after_no == 0 && unanswered == 0 && links_left == 0 &&
           dead == 0;
  }
};

enum class Answer { Printed, NotPrinted, Uncertain, None };

Answer classify(const std::string& text) {
  const auto reply = json::parse(text, nullptr, false);
  if (!reply.is_object()) return Answer::None;
  if (reply.value("ok", false) == true) return Answer::Printed;
  return reply.value("uncertain", false) ? Answer::Uncertain : Answer::NotPrinted;
}

void report(const char* what, const std::string& order, const std::string& details) {
  std::fprintf(stderr, "FAULT %s: order %s%s\n", what, order.c_str(), details.c_str());
}

// One printer reached one way, with its own job server: the page's behaviour for
// every order, then the checks.
Tally soak_one(Printer& printer, bool tcp, int orders, int connections, std::uint64_t seed) {
  Rng rng(seed);
  printer.shared = tcp;
  FiscalConfig fiscal{printer.protocol(), "Soak FP",
                      tcp ? FiscalLink{FiscalLink::Network{"127.0.0.1", printer.peer().port()}}
                          : FiscalLink{FiscalLink::Serial{printer.peer().pty_path(), 9600}}};
  auto config = server_test::paired();
  config.fiscal = fiscal;
  server_test::RunningServer server(config, std::make_shared<bridge::server::FiscalJournal>(short_limits()));

  Tally t;
  std::vector<testing_support::WsClient> clients;
  for (int i = 0; i < connections; ++i) {
    auto c = testing_support::WsClient::connect(server.port, {.target = "/?token=ABCD2345", .timeout = 20s});
    if (!c) {
      std::fprintf(stderr, "cannot connect: %s\n", c.error().c_str());
      ++t.dead;
      return t;
    }
    clients.push_back(std::move(*c));
  }
  const std::string prefix = printer.protocol() + (tcp ? "/tcp " : "/pty ");

  std::map<std::string, std::vector<std::pair<Answer, std::string>>> answers;
  std::map<std::string, std::string> faults_of;
  for (int o = 0; o < orders; ++o) {
    const std::string order = order_name(o);
    const std::string job = receipt_job(order);
    auto& got = answers[order];
    bool repeat_after_printed = pick(rng, 0, 3) == 0;
    for (int round = 0; round < 5; ++round) {
      printer.next_round(rng, pick(rng, 0, 9) < 6, round == 0);
      faults_of[order] += " [" + printer.armed + " ]";
      // The same order from several tills' connections at once, as a page does that
      // lost its answer and sends again on a new connection.
      const int senders = pick(rng, 1, connections);
      std::vector<std::string> replies(senders);
      std::vector<std::thread> threads;
      for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
          auto r = clients[s].request(job);
          replies[s] = r ? *r : std::string();
        });
      }
      for (auto& th : threads) th.join();
      t.jobs += senders;
      bool printed = false, uncertain = false;
      for (const auto& r : replies) {
        const Answer a = classify(r);
        if (a == Answer::None) {
          ++t.unanswered;
          report("no reply", prefix + order, "");
          continue;
        }
        got.emplace_back(a, r);
        printed |= a == Answer::Printed;
        uncertain |= a == Answer::Uncertain;
      }
      if (printed) {
        if (!repeat_after_printed) break;
        repeat_after_printed = false;  // the page lost the answer and asks once more
        continue;
      }
      if (!uncertain && pick(rng, 0, 9) < 4) break;  // known not printed: the till gives up
    }
  }
  printer.next_round(rng, false, false);

  // The server still answers, and no link to the printer stays open.
  auto status = clients[0].request(R"({"type":"fiscal","fiscal":{"action":"status"}})");
  if (!status || classify(*status) != Answer::Printed) {
    ++t.dead;
    std::fprintf(stderr, "FAULT %sstatus after the soak: %s\n", prefix.c_str(),
                 status ? status->c_str() : status.error().c_str());
  }
  for (auto& c : clients) c.close();
  printer.peer().wait_until([](const emulators::DevicePeer::Links& links) { return links.open == 0; });
  t.links_left = printer.peer().links_open();
  if (t.links_left) std::fprintf(stderr, "FAULT %s%d links left open\n", prefix.c_str(), t.links_left);

  for (const auto& [order, list] : answers) {
    ++t.orders;
    const int paper = printer.receipts_of(order);
    bool printed = false, uncertain = false;
    std::string all;
    for (const auto& [a, text] : list) {
      printed |= a == Answer::Printed;
      uncertain |= a == Answer::Uncertain;
      all += "\n  " + text;
    }
    const std::string details = " on paper " + std::to_string(paper) + ", faults by round" + faults_of[order] + all;
    if (paper > 1) ++t.double_prints, report("double print", prefix + order, details);
    if (printed) {
      ++t.printed;
      if (paper == 0) ++t.lost, report("lost", prefix + order, details);
    } else if (uncertain) {
      ++t.uncertain;
    } else {
      ++t.not_printed;
      if (paper != 0) ++t.printed_after_no, report("printed though answered not printed", prefix + order, details);
    }
  }
  t.faults = printer.faults_hit();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int orders = 300;
  int connections = 3;
  std::uint64_t seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--orders") orders = std::atoi(argv[i + 1]);
    else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--connections") connections = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--orders N] [--seed S] [--connections C]\n", argv[0]);
      return 2;
    }
  }
  std::printf("fiscal soak: seed %llu, %d orders per printer and link, %d connections\n",
              static_cast<unsigned long long>(seed), orders, connections);
  std::fflush(stdout);

  PosnetSide posnet_tcp, posnet_pty;
  ElzabSide elzab_tcp, elzab_pty;
  NovitusSide novitus_tcp, novitus_pty;
  struct Run {
    Printer* printer;
    bool tcp;
    Tally tally{};
  };
  std::vector<Run> runs{{&posnet_tcp, true},  {&posnet_pty, false}, {&elzab_tcp, true},
                        {&elzab_pty, false},  {&novitus_tcp, true}, {&novitus_pty, false}};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] { runs[i].tally = soak_one(*runs[i].printer, runs[i].tcp, orders, connections, seed + i); });
  }
  for (auto& th : threads) th.join();

  Tally all;
  for (std::size_t i = 0; i < runs.size(); i += 2) {
    Tally t = runs[i].tally;
    t.add(runs[i + 1].tally);
    all.add(t);
    std::printf(
        "%-12s jobs %6d  faults %5d  orders %4d  printed %4d  double prints %d  lost %d  uncertain %3d  "
        "not printed %3d  printed after a no %d  unanswered %d  links left %d\n",
        runs[i].printer->protocol().c_str(), t.jobs, t.faults, t.orders, t.printed, t.double_prints, t.lost,
        t.uncertain, t.not_printed, t.printed_after_no, t.unanswered, t.links_left + t.dead);
  }
  std::printf("%s (seed %llu)\n", all.clean() ? "PASS" : "FAIL", static_cast<unsigned long long>(seed));
  return all.clean() ? 0 : 1;
}
