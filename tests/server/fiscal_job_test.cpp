// Fiscal jobs through the real job server on a loopback port, with the scripted
// driver behind the server's one fiscal journal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/fiscal/drivers.hpp"
#include "bridge/fiscal/runner.hpp"
#include "bridge/server/handle.hpp"
#include "emulators/device_peer.hpp"
#include "scripted_fiscal.hpp"
#include "server_fixture.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::fiscal::Failure;
using bridge::fiscal::FailureKind;
using bridge::fiscal::FiscalConfig;
using bridge::fiscal::FiscalLink;
using bridge::fiscal::Pending;
using bridge::fiscal::Printed;
using bridge::json::Value;
using bridge::server::JobRecord;
using server_test::RunningServer;
using server_test::RunWithCall;
using testing_support::WsClient;
using Events = std::vector<std::string>;

const FiscalConfig network_fp{"posnet", "Till FP", {FiscalLink::Network{"127.0.0.1", 6666}}};
const FiscalConfig serial_fp{"elzab_stx", "Back FP", {FiscalLink::Serial{"/dev/ttyUSB0", 9600}}};

std::string receipt(const std::string& order) {
  return R"({"type":"fiscal","fiscal":{"action":"receipt","order_id":")" + order +
         R"(","receipt":{"lines":[{"name":"Kawa","quantity":"1","unit_price":1250,"gross":1250,"total":1250,)"
         R"("letter":"A"}],"total":1250,"payments":[{"form":"cash","amount":1250}]},"rates":{"A":"23"}}})";
}

constexpr const char* printed_17 =
    R"({"buyer_nip":false,"ok":true,"qr":null,"receipt_number":"17","unique_no":"ABC12345678"})";
constexpr const char* repeated_17 = R"({"ok":true,"receipt_number":"17","repeated":true})";
constexpr const char* status_reply =
    R"({"daily_report_due":false,"firmware":"3.01","model":"Thermal HD","ok":true,"online":true,)"
    R"("paper_out":false,"rates":{"A":"23,00","B":"8,00","C":"5,00","D":"0,00","E":"=","F":"?","G":""},)"
    R"("receipt_open":false,"unique_no":"ABC12345678"})";

class FiscalJobs : public ::testing::Test {
 protected:
  explicit FiscalJobs(std::optional<FiscalConfig> printer = network_fp) {
    auto config = server_test::paired();
    config.fiscal = std::move(printer);
    server_ = std::make_unique<RunningServer>(std::move(config), fiscal_.journal);
  }

  WsClient connect() {
    auto client = WsClient::connect(server_->port, {.target = "/?token=ABCD2345"});
    EXPECT_TRUE(client) << client.error();
    return std::move(client.value());
  }
  std::string request(const std::string& text) {
    auto client = connect();
    return client.request(text).value_or("no reply");
  }
  std::vector<JobRecord> records() { return server_->log.recent().value(); }
  void configure(std::optional<FiscalConfig> printer) {
    ASSERT_TRUE(server_->settings->with([&](auto& s) { s.fiscal = std::move(printer); }));
  }
  Events& events() { return fiscal_.bench.events; }

  server_test::ScriptedFiscal fiscal_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(FiscalJobs, RefusedBeforeThePrinterLeaveNoRecord) {
  const struct {
    const char* job;
    bool printer_set_up;
    const char* reply;
  } cases[] = {
      {R"({"type":"fiscal"})", true, R"({"error":"bad_job","ok":false})"},
      {R"({"type":"fiscal","fiscal":null})", true, R"({"error":"bad_job","ok":false})"},
      {R"({"type":"fiscal","fiscal":{"action":5}})", true, R"({"error":"bad_job","ok":false})"},
      {R"({"type":"fiscal","fiscal":"status"})", true, R"({"error":"bad_job","ok":false})"},
      {R"({"type":"fiscal"})", false, R"({"error":"no_fiscal_printer","ok":false})"},
      {R"({"type":"fiscal","fiscal":{"action":"status"}})", false, R"({"error":"no_fiscal_printer","ok":false})"},
      {R"({"type":"fiscal","fiscal":{"action":5}})", false, R"({"error":"no_fiscal_printer","ok":false})"},
  };
  for (const auto& c : cases) {
    configure(c.printer_set_up ? std::optional(network_fp) : std::nullopt);
    EXPECT_EQ(request(c.job), c.reply) << c.job;
  }
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(fiscal_.calls().empty());
  EXPECT_EQ(events(), Events{});
}

TEST_F(FiscalJobs, JobsReachThePrinterAndAreRecorded) {
  const auto before = bridge::server::unix_now();
  EXPECT_EQ(request(R"({"type":"fiscal","fiscal":{"action":"status"}})"), status_reply);
  // An action the runner does not know still reaches it, and is recorded as asked.
  EXPECT_EQ(request(R"({"type":"fiscal","fiscal":{"action":"dance"}})"), R"({"error":"bad_job","ok":false})");
  EXPECT_EQ(request(receipt("A1")), printed_17);
  configure(serial_fp);
  fiscal_.bench.script.report = std::unexpected(Failure(FailureKind::PaperOut, ""));
  EXPECT_EQ(request(R"({"type":"fiscal","fiscal":{"action":"daily_report"}})"),
            R"({"detail":"","error":"paper_out","ok":false})");

  auto log = records();
  ASSERT_EQ(log.size(), 4u);
  const std::tuple<const char*, const char*, bool, std::optional<std::string>> expected[] = {
      {"fiscal daily_report", "Back FP", false, "paper_out"},
      {"fiscal receipt", "Till FP", true, std::nullopt},
      {"fiscal dance", "Till FP", false, "bad_job"},
      {"fiscal status", "Till FP", true, std::nullopt},
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& [role, printer, ok, error] = expected[i];
    EXPECT_EQ(log[i].role, role);
    EXPECT_EQ(log[i].printer, printer);
    EXPECT_EQ(log[i].ok, ok) << role;
    EXPECT_EQ(log[i].error, error) << role;
    EXPECT_EQ(log[i].bytes, 0u);
    EXPECT_EQ(log[i].attempts, 1u);
    EXPECT_GE(log[i].at, before);
    EXPECT_LE(log[i].at, bridge::server::unix_now());
  }
  // The protocol text of the settings, 180 s for a daily report, and the shared
  // flag only for a printer on the network.
  const std::vector<RunWithCall> calls = {
      {"posnet", 180s, true}, {"posnet", 180s, true}, {"posnet", 180s, true}, {"elzab_stx", 180s, false}};
  EXPECT_EQ(fiscal_.calls(), calls);
}

// An action of any length reaches the printer; the record keeps the first 64
// characters of it, never half of one.
TEST_F(FiscalJobs, TheRecordKeepsTheStartOfAnAction) {
  const std::string x63(63, 'x');
  std::string e70;
  for (int i = 0; i < 70; ++i) e70 += "é";
  const struct {
    std::string action, logged;
  } cases[] = {
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::string(64, 'x')},
      {std::string(3 << 20, 'x'), std::string(64, 'x')},
      {x63 + "😀😀", x63 + "😀"},
      {e70, e70.substr(0, 64 * 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(R"({"type":"fiscal","fiscal":{"action":")" + c.action + R"("}})"),
              R"({"error":"bad_job","ok":false})");
  }
  const auto log = records();
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(log[std::size(cases) - 1 - i].role, "fiscal " + cases[i].logged) << i;
  }
  EXPECT_EQ(fiscal_.calls().size(), std::size(cases));
}

// A receipt job with `line`, `payment` and `more` written into its line, its payment
// and its receipt object (each starting with a comma).
std::string receipt_with(const std::string& order, const std::string& line, const std::string& payment = "",
                         const std::string& more = "") {
  return R"({"type":"fiscal","fiscal":{"action":"receipt","order_id":")" + order +
         R"(","receipt":{"lines":[{"name":"Kawa","quantity":"1","unit_price":1250,"gross":1250,"total":1250,)"
         R"("letter":"A")" + line + R"(}],"total":1250,"payments":[{"form":"cash","amount":1250)" + payment + "}]" +
         more + R"(},"rates":{"A":"23"}}})";
}

// A key written twice is refused where the job model reads it and skipped with the
// member where it does not, at any depth.
TEST_F(FiscalJobs, KeysWrittenTwiceCountOnlyWhereTheJobReadsThem) {
  const std::string bad_job = R"({"error":"bad_job","ok":false})";
  const struct {
    std::string job, reply;
  } cases[] = {
      {R"({"type":"fiscal","fiscal":{"action":"status","note":1,"note":{"a":[2]}}})", status_reply},
      {R"({"type":"fiscal","fiscal":{"action":"status","x":{"y":[{"z":1,"z":2}]}},"scale":{"a":1,"a":2}})",
       status_reply},
      {receipt_with("R1", R"(,"sku":"1","sku":"2")", R"(,"tip":0,"tip":{})", R"(,"meta":{"x":{"y":1,"y":2}})"),
       printed_17},
      {R"({"type":"fiscal","fiscal":{"action":"status","action":"drawer"}})", bad_job},
      {R"({"type":"fiscal","fiscal":{"action":"status","checked":true,"checked":true}})", bad_job},
      {R"({"type":"fiscal","fiscal":{"action":"status","rates":{"A":"23","A":"8"}}})", bad_job},
      {R"({"type":"fiscal","fiscal":{"action":"status","lines":["a"],"lines":["a"]}})", bad_job},
      {R"({"type":"fiscal","fiscal":{"action":"status","receipt":null,"receipt":null}})", bad_job},
      {receipt_with("R2", R"(,"name":"Kawa")"), bad_job},
      {receipt_with("R3", R"(,"discount":0,"discount":0)"), bad_job},
      {receipt_with("R4", "", R"(,"amount":1250)"), bad_job},
      {receipt_with("R5", "", "", R"(,"total":1250)"), bad_job},
      {receipt_with("R6", "", "", R"(,"buyer_nip":null,"buyer_nip":null)"), bad_job},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.job), c.reply) << c.job;
  // Only the jobs that were read reached the printer.
  EXPECT_EQ(records().size(), 3u);
  EXPECT_EQ(fiscal_.calls().size(), 3u);
  EXPECT_EQ(fiscal_.bench.printed_orders.size(), 1u);
}

TEST_F(FiscalJobs, SameOrderFromTwoConnectionsAtOncePrintsOnce) {
  fiscal_.bench.script.while_printing = [] { std::this_thread::sleep_for(200ms); };
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(first.send_text(receipt("ORDER-9")));
  ASSERT_TRUE(second.send_text(receipt("ORDER-9")));
  const std::set<std::string> replies = {first.read_text().value_or("none"), second.read_text().value_or("none")};
  EXPECT_EQ(replies, (std::set<std::string>{printed_17, repeated_17}));
  EXPECT_EQ(fiscal_.bench.printed_orders.size(), 1u);
  const auto log = records();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].ok && log[1].ok);
}

TEST_F(FiscalJobs, SecondConnectionWaitsForTheFirstJob) {
  std::promise<void> printing, release;
  auto released = release.get_future().share();
  std::atomic<bool> held{false};
  fiscal_.bench.script.while_printing = [&] {
    if (held.exchange(true)) return;
    printing.set_value();
    released.wait();
  };
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(first.send_text(receipt("A1")));
  ASSERT_EQ(printing.get_future().wait_for(10s), std::future_status::ready);

  auto waiting = std::async(std::launch::async,
                            [&] { return second.request(R"({"type":"fiscal","fiscal":{"action":"status"}})"); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(fiscal_.bench.links_opened(), 1) << "no second link while a receipt is printing";

  release.set_value();
  EXPECT_EQ(first.read_text().value_or("none"), printed_17);
  EXPECT_EQ(waiting.get().value_or("none"), status_reply);
  EXPECT_EQ(events(), (Events{"open link 1", "driver on link 1", "print_receipt", "close link 1", "open link 2",
                              "driver on link 2", "identify", "status", "close link 2"}));
}

// A printer that has gone silent (a daily report may take minutes), until released.
// Declared after the server, so that a test that failed early still ends.
class SilentPrinter {
 public:
  explicit SilentPrinter(fiscal_test::Script& script) {
    script.while_printing = [state = state_, answers = state_->release.get_future().share()] {
      if (!state->began.exchange(true)) state->first.set_value();
      answers.wait();
    };
  }
  ~SilentPrinter() { release(); }
  bool wait_until_busy() { return busy_.wait_for(10s) == std::future_status::ready; }
  void release() {
    if (!state_->released.exchange(true)) state_->release.set_value();
  }

 private:
  // Shared with the jobs, which may outlive this.
  struct State {
    std::atomic<bool> began{false}, released{false};
    std::promise<void> first, release;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> busy_ = state_->first.get_future();
};

// Jobs that wait for the printer hold no thread: with hundreds of them waiting,
// another printer's job is answered at once. When the printer answers again they
// run one at a time, in the order they came, those whose page went away meanwhile
// included.
TEST(FiscalJobsWaiting, HoldNoThreadAndRunInTheOrderTheyCame) {
  constexpr std::size_t pages = 600;  // more than the blocking workers of the run time
  // Per page: its socket and its client's event descriptors, and the server's socket.
  if (!testing_support::open_files_at_least(8 * pages + 256)) GTEST_SKIP() << "too few open files allowed";
  testing_support::TempDir dir;
  const auto counter_file = dir.path() / "counter";
  server_test::ScriptedFiscal fiscal;
  auto config = server_test::paired();
  config.fiscal = network_fp;
  config.printers = {server_test::path_printer("receipt", "Counter", counter_file.string())};
  // Connections on one thread, which reads their jobs in the order they were sent.
  RunningServer server(std::move(config), fiscal.journal, server_test::ConnectionThreads::one);

  std::vector<std::optional<WsClient>> tills;
  for (std::size_t i = 0; i < pages; ++i) {
    auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345"});
    ASSERT_TRUE(client) << client.error();
    tills.emplace_back(std::move(*client));
  }
  // No bound but the answer itself: the fiscal jobs wait until the printer is
  // released below, and a job stuck behind them would not be answered at all.
  auto counter = WsClient::connect(server.port, {.target = "/?token=ABCD2345", .timeout = 60s});
  ASSERT_TRUE(counter) << counter.error();
  SilentPrinter printer(fiscal.bench.script);

  std::vector<std::optional<std::string>> orders;
  for (std::size_t i = 0; i < pages; ++i) {
    orders.push_back("P" + std::to_string(i));
    ASSERT_TRUE(tills[i]->send_text(receipt(*orders.back())));
    if (i == 0) {
      ASSERT_TRUE(printer.wait_until_busy());
    }
  }
  // Read after every fiscal job above, so answered while they all wait.
  const auto printed = counter->request(R"({"type":"print","role":"receipt","data":"dGlja2V0"})");
  const auto threads = testing_support::thread_count();
  for (std::size_t i = 50; i < pages; i += 100) tills[i].reset();  // closed without a word
  printer.release();

  EXPECT_EQ(printed.value_or(printed.error()), R"({"attempts":1,"ok":true})");
  EXPECT_EQ(testing_support::read_bytes(counter_file), "ticket");
  EXPECT_GT(threads, 0u);
  EXPECT_LT(threads, 64u);

  for (auto& till : tills) {
    if (till) {
      EXPECT_EQ(till->read_text().value_or("none"), printed_17);
    }
  }
  EXPECT_EQ(fiscal.bench.printed_orders, orders);
  Events one_at_a_time;
  for (std::size_t link = 1; link <= pages; ++link) {
    const auto n = std::to_string(link);
    for (const auto& event : {"open link " + n, "driver on link " + n, std::string("print_receipt"), "close link " + n})
      one_at_a_time.push_back(event);
  }
  EXPECT_EQ(fiscal.bench.events, one_at_a_time);
}

// Jobs queued behind a receipt held on the printer. The connections share one thread,
// which reads messages in the order they were sent: once another page's message has
// been answered, a job sent before it waits for its turn.
class QueuedJobs : public ::testing::Test {
 protected:
  QueuedJobs() {
    auto config = server_test::paired();
    config.fiscal = network_fp;
    server_ = std::make_unique<RunningServer>(std::move(config), fiscal_.journal, server_test::ConnectionThreads::one);
    ping_ = connect();
  }

  WsClient connect() {
    auto client = WsClient::connect(server_->port, {.target = "/?token=ABCD2345"});
    if (!client) throw std::runtime_error(client.error());
    return std::move(client.value());
  }
  // A page that sent `job`, once the job is waiting for its turn.
  WsClient queue(const std::string& job) {
    auto page = connect();
    EXPECT_TRUE(page.send_text(job));
    EXPECT_EQ(ping_->request(R"({"type":"status"})").value_or("none"),
              R"({"fiscal":{"name":"Till FP","protocol":"posnet"},"ok":true,"printers":[],"scale":null})");
    return page;
  }
  std::vector<JobRecord> records() { return server_->log.recent().value(); }

  server_test::ScriptedFiscal fiscal_;
  fiscal_test::Script& script_ = fiscal_.bench.script;
  std::unique_ptr<RunningServer> server_;
  std::optional<WsClient> ping_;
};

constexpr const char* no_reply = R"({"detail":"no reply","error":"printer_offline","ok":false})";
const std::string status_job = R"({"type":"fiscal","fiscal":{"action":"status"}})";
const std::string drawer_job = R"({"type":"fiscal","fiscal":{"action":"drawer"}})";
const std::string report_job = R"({"type":"fiscal","fiscal":{"action":"daily_report"}})";
const std::string unknown_job = R"({"type":"fiscal","fiscal":{"action":"dance"}})";

// A job that finds the printer silent sends away every job waiting then, whatever
// its action: each is answered as by a silent printer, without opening it. A job
// that comes later meets the printer again.
TEST_F(QueuedJobs, JobsWaitingWhenThePrinterIsFoundSilentEndAtOnce) {
  script_.print = std::unexpected(Failure(FailureKind::PrinterOffline, "no reply"));
  SilentPrinter printer(script_);
  auto first = connect();
  ASSERT_TRUE(first.send_text(receipt("A1")));
  ASSERT_TRUE(printer.wait_until_busy());
  std::vector<WsClient> waiting;
  for (const auto& job : {status_job, receipt("B2"), drawer_job, report_job}) waiting.push_back(queue(job));

  printer.release();
  EXPECT_EQ(first.read_text().value_or("none"), no_reply);
  for (auto& page : waiting) EXPECT_EQ(page.read_text().value_or("none"), no_reply);
  EXPECT_EQ(fiscal_.bench.events, (Events{"open link 1", "driver on link 1", "print_receipt", "close link 1"}));
  EXPECT_EQ(fiscal_.bench.printed_orders, std::vector<std::optional<std::string>>{"A1"});
  EXPECT_EQ(records().size(), 5u);
  for (const auto& record : records()) EXPECT_EQ(record.error, "printer_offline") << record.role;

  EXPECT_EQ(connect().request(status_job).value_or("none"), status_reply);
  EXPECT_EQ(fiscal_.bench.links_opened(), 2);
}

// A daily report that the printer, answering all along, did not finish in time says
// nothing of the jobs behind it: they meet the printer in their turn.
TEST_F(QueuedJobs, JobsWaitingBehindAReportNotFinishedInTimeRunInTheirTurn) {
  script_.report = std::unexpected(Failure(FailureKind::PrinterOffline, std::string(bridge::fiscal::report_unfinished)));
  SilentPrinter printer(script_);
  auto first = connect();
  ASSERT_TRUE(first.send_text(report_job));
  ASSERT_TRUE(printer.wait_until_busy());
  auto waiting = queue(status_job);

  printer.release();
  EXPECT_EQ(first.read_text().value_or("none"),
            R"({"detail":"daily report not finished in time","error":"printer_offline","ok":false})");
  EXPECT_EQ(waiting.read_text().value_or("none"), status_reply);
  EXPECT_EQ(fiscal_.bench.links_opened(), 2);
}

// A job that only reads the printer is not run once its page has gone; the others
// run for a page that has gone all the same, and a receipt sent again is known.
TEST_F(QueuedJobs, PagesGoneBeforeTheirTurnAreNotAskedAboutThePrinter) {
  SilentPrinter printer(script_);
  auto first = connect();
  ASSERT_TRUE(first.send_text(receipt("A1")));
  ASSERT_TRUE(printer.wait_until_busy());
  {
    std::vector<WsClient> gone;
    for (const auto& job : {status_job, drawer_job, unknown_job, receipt("D4"), report_job, status_job})
      gone.push_back(queue(job));
  }  // closed without a word
  auto staying = queue(status_job);

  printer.release();
  EXPECT_EQ(first.read_text().value_or("none"), printed_17);
  EXPECT_EQ(staying.read_text().value_or("none"), status_reply);
  EXPECT_EQ(connect().request(receipt("D4")).value_or("none"), repeated_17);
  EXPECT_EQ(fiscal_.bench.events,
            (Events{"open link 1", "driver on link 1", "print_receipt", "close link 1",  //
                    "open link 2", "driver on link 2", "open_drawer", "close link 2",    //
                    "open link 3", "driver on link 3", "print_receipt", "close link 3",  //
                    "open link 4", "driver on link 4", "daily_report", "close link 4",   //
                    "open link 5", "driver on link 5", "identify", "status", "close link 5",
                    "open link 6", "driver on link 6", "close link 6"}));
  std::vector<std::string> roles;
  for (const auto& record : records()) roles.push_back(record.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"fiscal receipt", "fiscal status", "fiscal daily_report",
                                             "fiscal receipt", "fiscal drawer", "fiscal receipt"}));
}

// A job that breaks the journal hands the turn on: the one waiting for it is
// answered, without the printer, as every later job is.
TEST_F(QueuedJobs, AJobWaitingWhenTheJournalBreaksIsAnswered) {
  SilentPrinter printer(script_);
  script_.while_printing = [held = script_.while_printing] {
    held();
    throw std::runtime_error("driver fault");
  };
  auto first = connect();
  ASSERT_TRUE(first.send_text(receipt("A1")));
  ASSERT_TRUE(printer.wait_until_busy());
  auto second = queue(receipt("B2"));

  printer.release();
  const std::string printer_error = R"({"error":"printer_error","ok":false})";
  EXPECT_EQ(first.read_text().value_or("none"), printer_error);
  EXPECT_EQ(second.read_text().value_or("none"), printer_error);
  EXPECT_EQ(connect().request(status_job).value_or("none"), printer_error);
  EXPECT_EQ(fiscal_.bench.links_opened(), 1);
  EXPECT_EQ(records().size(), 3u);
}

// A fiscal printer on the network that takes every connection and never answers.
struct MutePrinter final : emulators::Device {
  void on_bytes(std::span<const std::uint8_t>, emulators::Wire&) override {}
};

// Twenty pages ask a silent printer for its status and go away at once; the page
// after them is answered about as soon as one job alone would be, and the printer
// is met once for all of them. The real Posnet driver, with short limits.
TEST(FiscalJobsWaiting, PagesAfterTheGoneOnesAreAnsweredAsSoonAsAJobAlone) {
  MutePrinter mute;
  emulators::DevicePeer peer(mute);
  constexpr bridge::fiscal::Limits limits{.reply = 500ms, .long_reply = 1s, .busy_pause = 10ms,
                                          .busy_window = 500ms, .report_poll = 10ms};
  auto journal = std::make_shared<bridge::server::FiscalJournal>(
      [&](std::string_view protocol, const bridge::fiscal::Opener& open, const bridge::fiscal::Job& job,
          bridge::fiscal::Journal& j, std::chrono::milliseconds report_limit, bool shared) {
        return bridge::fiscal::execute(open, bridge::fiscal::driver_factory(protocol, shared, limits).value(), job, j,
                                       report_limit);
      });
  auto config = server_test::paired();
  config.fiscal = FiscalConfig{"posnet", "Till FP", {FiscalLink::Network{"127.0.0.1", peer.port()}}};
  RunningServer server(std::move(config), journal);
  const auto page = [&] { return WsClient::connect(server.port, {.target = "/?token=ABCD2345"}).value(); };
  const auto answered = [&](WsClient client) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request(status_job).value_or("none"), no_reply);
    return std::chrono::steady_clock::now() - asked;
  };

  const auto alone = answered(page());
  {
    std::vector<WsClient> gone;
    for (int i = 0; i < 20; ++i) {
      gone.push_back(page());
      ASSERT_TRUE(gone.back().send_text(status_job));
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto next = answered(page());

  // Alone: both reads of the status wait out their limit. Each gone page's job once
  // came before the next one's; waiting behind a job that finds the printer silent
  // costs less than a job of its own.
  EXPECT_GE(alone, 2 * limits.reply);
  EXPECT_LT(next, 2 * alone) << "alone " << alone / 1ms << " ms";
  EXPECT_EQ(peer.links_opened(), 2);
}

// A receipt whose link breaks after the printer began it: the server's answer, its
// journal and the answer to a repeat are those of the runner itself.
TEST(FiscalJobsRecovery, LostLinkIsResolvedAsByTheRunner) {
  const Printed printed_18{"ABC12345678", "qr-18", 18, true};
  const struct {
    const char* name;
    std::deque<bridge::fiscal::Result<std::optional<Printed>>> recover;
    std::deque<bridge::fiscal::link::IoError> open_errors;
  } cases[] = {
      {"printed after all", {printed_18}, {}},
      {"known not printed", {std::optional<Printed>()}, {}},
      {"cannot tell", {std::unexpected(Failure(FailureKind::ParagonUncertain, "counter unclear"))}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = [&](fiscal_test::Script& s) {
      s.print = std::unexpected(Failure(FailureKind::PrinterOffline, "connection reset by peer"));
      s.pending_after_print = Pending{1, 4711, 16};
      s.recover = c.recover;
      s.recover.push_back(std::optional<Printed>());  // for the repeat
    };

    // The runner on its own.
    fiscal_test::Bench direct;
    script(direct.script);
    bridge::fiscal::Journal journal;
    auto job = bridge::fiscal::Job::deserialize(bridge::json::parse_marking_repeats(receipt("A7")).value()["fiscal"]).value();
    const auto by_runner = bridge::json::dump_compact(bridge::fiscal::execute(
        direct.opener(), direct.factory(), job, journal, bridge::server::server_daily_report_limit));
    direct.script.print = Printed{"ABC12345678", std::nullopt, 19, false};
    const auto repeat_by_runner = bridge::json::dump_compact(bridge::fiscal::execute(
        direct.opener(), direct.factory(), job, journal, bridge::server::server_daily_report_limit));

    // The same through the server.
    server_test::ScriptedFiscal fiscal;
    script(fiscal.bench.script);
    auto config = server_test::paired();
    config.fiscal = network_fp;
    RunningServer server(config, fiscal.journal);
    auto client = WsClient::connect(server.port, {.target = "/?token=ABCD2345"}).value();
    EXPECT_EQ(client.request(receipt("A7")).value_or("none"), by_runner);
    fiscal.bench.script.print = Printed{"ABC12345678", std::nullopt, 19, false};
    EXPECT_EQ(client.request(receipt("A7")).value_or("none"), repeat_by_runner);
    EXPECT_EQ(fiscal.bench.events, direct.events);
    EXPECT_EQ(fiscal.bench.printed_orders, direct.printed_orders);
  }
}

TEST_F(FiscalJobs, CrashedJobAnswersPrinterErrorUntilRestart) {
  fiscal_.bench.script.while_printing = [] { throw std::runtime_error("driver fault"); };
  EXPECT_EQ(request(receipt("A1")), R"({"error":"printer_error","ok":false})");
  // The journal may be half-written: nothing more runs on its word.
  fiscal_.bench.script.while_printing = nullptr;
  EXPECT_EQ(request(R"({"type":"fiscal","fiscal":{"action":"status"}})"), R"({"error":"printer_error","ok":false})");
  EXPECT_EQ(fiscal_.bench.links_opened(), 1);

  const auto log = records();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].role, "fiscal status");
  EXPECT_EQ(log[1].role, "fiscal receipt");
  for (const auto& record : log) EXPECT_EQ(record.error, "printer_error");
  // Print jobs go on.
  EXPECT_EQ(request(R"({"type":"status"})"),
            R"({"fiscal":{"name":"Till FP","protocol":"posnet"},"ok":true,"printers":[],"scale":null})");
}

}  // namespace
