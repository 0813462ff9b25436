/*
 * Tests execute and run_with. They open a link through an Opener, build a driver with a factory,
 * perform the job's action and answer with a JSON reply, and for receipts they keep a Journal
 * across jobs. Bench supplies the opener and the factory. Its script decides what each driver call
 * returns, and its events record opens, driver calls and closes in order, so each test checks both
 * the reply and the call sequence. Receipt tests follow the journal through repeats by order id
 * and through the pending marker a print leaves. They also cover recovering that marker on the
 * next link before anything is printed again.
 */
#include "bridge/fiscal/runner.hpp"

#include <gtest/gtest.h>

#include "scripted_driver.hpp"

using namespace bridge::fiscal;
using bridge::json::Value;
using fiscal_test::Bench;
using Events = std::vector<std::string>;

namespace {

// 180000 ms is 180 s; DrawerReportAndNonfiscal checks that the daily report receives exactly this
// value.
constexpr std::chrono::milliseconds report_limit{180000};

// The parse result is dereferenced unchecked, so every reply literal here must be valid JSON.
Value parse(const char* text) { return *bridge::json::parse_marking_repeats(text); }

Job job_of(const char* action) { return Job{.action = action}; }

// One line of 1250 paid in cash at letter A, with our rate "23" for A. That matches the bench
// printer's "23,00", so by default the rate check passes and the script alone decides the outcome.
Job receipt_job(std::optional<std::string> order, bool checked = false) {
  Receipt r{.lines = {Line{"Kawa", "1", 1250, 1250, 0, 1250, "A"}}, .total = 1250, .payments = {{"cash", 1250}}};
  return Job{
      .action = "receipt", .order_id = std::move(order), .receipt = r, .rates = {{"A", "23"}}, .checked = checked};
}

// The marker the script leaves after a print when asked; its three fields appear in the recover
// event as "1/4711/16".
const Pending marker{1, 4711, 16};
// The receipt the bench prints by default (every first run below answers printed_17). printed_18,
// with a QR and buyer_nip set, marks a receipt that came from recovery or from a changed script.
const Printed printed_17{"ABC12345678", std::nullopt, 17, false};
const Printed printed_18{"ABC12345678", "https://e.example/qr/18", 18, true};

// The journal after a receipt whose outcome is unknown: the order is recorded, not completed,
// number 0, marker held.
Journal holding_marker(const std::string& order) {
  return Journal{.last_order = order, .completed = false, .receipt_number = 0, .pending = marker};
}

class Runner : public ::testing::Test {
 protected:
  // Consecutive runs in one test share this bench and journal, so link numbers keep counting up
  // ("open link 2", "open link 3") and repeats are detected across runs.
  Value run(const Job& job) { return execute(bench.opener(), bench.factory(), job, journal, report_limit); }

  Bench bench;
  Journal journal;
};

}  // namespace

// ---- replies of single failures ----

TEST(FailedReply, CodeDetailAndUncertainPerKind) {
  struct Case {
    FailureKind kind;
    const char* reply;
  };
  const Case cases[] = {
      {FailureKind::PrinterOffline, R"({"detail":"d","error":"printer_offline","ok":false})"},
      {FailureKind::PrinterBusy, R"({"detail":"d","error":"printer_busy","ok":false})"},
      {FailureKind::DailyReportRequired, R"({"detail":"","error":"daily_report_required","ok":false})"},
      {FailureKind::VatMismatch, R"({"detail":"d","error":"vat_mismatch","ok":false})"},
      {FailureKind::PaperOut, R"({"detail":"","error":"paper_out","ok":false})"},
      {FailureKind::TotalsMismatch, R"({"detail":"d","error":"totals_mismatch","ok":false})"},
      {FailureKind::ReceiptCancelled, R"({"detail":"","error":"receipt_cancelled","ok":false})"},
      {FailureKind::PrinterError, R"({"detail":"d","error":"printer_error","ok":false})"},
      {FailureKind::ProtocolError, R"({"detail":"d","error":"protocol_error","ok":false})"},
      {FailureKind::Unsupported, R"({"detail":"d","error":"unsupported","ok":false})"},
      {FailureKind::ParagonUncertain, R"({"detail":"d","error":"paragon_uncertain","ok":false,"uncertain":true})"},
  };
  for (const auto& c : cases) {
    // The comparison is on compact text, so key order matters. PaperOut, DailyReportRequired and
    // ReceiptCancelled drop the given detail and answer "". ParagonUncertain is the only kind that
    // adds "uncertain" on its own.
    EXPECT_EQ(bridge::json::dump_compact(failed(Failure(c.kind, "d"))), c.reply);
  }
}

TEST(FailedReply, LinkErrorsBecomePrinterOfflineWithTheirText) {
  // The link error's kind is dropped; only its text survives, as the detail of a PrinterOffline.
  const auto f = Failure::io({link::ErrorKind::ConnectionRefused, "Connection refused"});
  EXPECT_EQ(f, Failure(FailureKind::PrinterOffline, "Connection refused"));
}

// The receipt number is written as decimal text, up to 4294967295 without loss. qr is null when
// absent, and buyer_nip is a boolean.
TEST(PrintedReply, CarriesNumberAsTextAndQrOrNull) {
  EXPECT_EQ(printed(printed_17),
            parse(R"({"buyer_nip":false,"ok":true,"qr":null,"receipt_number":"17","unique_no":"ABC12345678"})"));
  EXPECT_EQ(printed(Printed{"X", "q", 4294967295u, true}),
            parse(R"({"buyer_nip":true,"ok":true,"qr":"q","receipt_number":"4294967295","unique_no":"X"})"));
}

// ---- run_with: choice of driver ----

TEST(RunWith, UnknownProtocolOpensNothing) {
  // Protocol names match exactly; a change of case, white space, a suffix or a newline is rejected
  // before any link opens or the journal is touched.
  for (const char* protocol : {"Posnet", "elzab", "", "posnet ", "NOVITUS_XML", "novitus", "elzab_stx\n"}) {
    Bench bench;
    Journal journal;
    const auto reply = run_with(protocol, bench.opener(), receipt_job("A1"), journal, report_limit, true);
    EXPECT_EQ(reply, parse(R"({"error":"unsupported_printer","ok":false})")) << protocol;
    EXPECT_EQ(bench.events, Events{}) << protocol;
    EXPECT_EQ(journal, Journal{});
  }
}

TEST(RunWith, KnownProtocolsOpenTheLinkFirst) {
  for (const char* protocol : {"posnet", "novitus_xml", "elzab_stx"}) {
    // "dance" is not an action, yet it still answers printer_offline: for a known protocol the
    // link opens before the action is looked at.
    for (const char* action : {"status", "drawer", "dance"}) {
      Bench bench;
      bench.script.open_errors = {{link::ErrorKind::TimedOut, "connection timed out"}};
      Journal journal;
      const auto reply = run_with(protocol, bench.opener(), job_of(action), journal, report_limit, false);
      EXPECT_EQ(reply, parse(R"({"detail":"connection timed out","error":"printer_offline","ok":false})"))
          << protocol << " " << action;
      EXPECT_EQ(bench.events, Events{"open failed"});
    }
  }
}

// ---- actions other than receipt ----

TEST_F(Runner, OpenerFailureAnswersPrinterOfflineForEveryAction) {
  // The list includes a receipt for the order whose marker the journal holds; the open failure
  // comes first, so nothing is recovered and the journal stays as it was.
  const Job jobs[] = {job_of("status"),  job_of("drawer"),  job_of("daily_report"), job_of("nonfiscal"),
                      receipt_job("A1"), job_of("receipt"), job_of("frobnicate")};
  for (const auto& job : jobs) {
    Bench bench;
    bench.script.open_errors = {{link::ErrorKind::NotFound, "unknown printer address"}};
    Journal journal = holding_marker("A1");
    const auto reply = execute(bench.opener(), bench.factory(), job, journal, report_limit);
    EXPECT_EQ(reply, parse(R"({"detail":"unknown printer address","error":"printer_offline","ok":false})"))
        << job.action;
    EXPECT_EQ(bench.events, Events{"open failed"}) << "no driver is built";
    EXPECT_EQ(journal, holding_marker("A1"));
  }
}

TEST_F(Runner, StatusReadsIdentityAndFlags) {
  bench.script.status =
      DeviceStatus{.receipt_open = true, .last_cancelled = true, .daily_report_due = false, .paper_out = true};
  // The reply merges identify (model, firmware, unique_no, rates as the printer writes them) with
  // the status flags, plus online true.
  EXPECT_EQ(run(job_of("status")), parse(R"({"daily_report_due":false,"firmware":"3.01","model":"Thermal HD",
      "ok":true,"online":true,"paper_out":true,"receipt_open":true,
      "rates":{"A":"23,00","B":"8,00","C":"5,00","D":"0,00","E":"=","F":"?","G":""},
      "unique_no":"ABC12345678"})"));
  EXPECT_EQ(bench.events, (Events{"open link 1", "driver on link 1", "identify", "status", "close link 1"}));
}

TEST_F(Runner, StatusAsksBothEvenWhenIdentifyFails) {
  struct Case {
    bool identify_fails, status_fails;
    const char* reply;
  };
  // Both calls are always made. When identify fails its failure is reported, even if status also
  // failed; otherwise a status failure is.
  const Case cases[] = {
      {true, false, R"({"detail":"no reply","error":"printer_offline","ok":false})"},
      {true, true, R"({"detail":"no reply","error":"printer_offline","ok":false})"},
      {false, true, R"({"detail":"2038","error":"printer_busy","ok":false})"},
  };
  for (const auto& c : cases) {
    Bench bench;
    if (c.identify_fails) bench.script.identify = std::unexpected(Failure(FailureKind::PrinterOffline, "no reply"));
    if (c.status_fails) bench.script.status = std::unexpected(Failure(FailureKind::PrinterBusy, "2038"));
    Journal journal;
    EXPECT_EQ(execute(bench.opener(), bench.factory(), job_of("status"), journal, report_limit), parse(c.reply));
    EXPECT_EQ(bench.events, (Events{"open link 1", "driver on link 1", "identify", "status", "close link 1"}));
  }
}

TEST_F(Runner, DrawerReportAndNonfiscal) {
  EXPECT_EQ(run(job_of("drawer")), parse(R"({"ok":true})"));

  EXPECT_EQ(run(job_of("daily_report")), parse(R"({"ok":true,"report_number":"42"})"));
  // The report limit reaches the driver unchanged.
  EXPECT_EQ(bench.report_limits, std::vector{report_limit});

  auto nonfiscal = job_of("nonfiscal");
  nonfiscal.lines = {"Stolik 4", "", "Dziękujemy"};
  EXPECT_EQ(run(nonfiscal), parse(R"({"ok":true})"));
  // Lines pass through as given, empty line included.
  EXPECT_EQ(bench.nonfiscal_lines, std::vector<std::vector<std::string>>{nonfiscal.lines});

  bench.script.drawer = std::unexpected(Failure(FailureKind::PrinterError, "12"));
  bench.script.report = std::unexpected(Failure(FailureKind::PrinterOffline, "daily report not finished in time"));
  bench.script.nonfiscal = std::unexpected(Failure(FailureKind::PaperOut));
  EXPECT_EQ(run(job_of("drawer")), parse(R"({"detail":"12","error":"printer_error","ok":false})"));
  EXPECT_EQ(run(job_of("daily_report")),
            parse(R"({"detail":"daily report not finished in time","error":"printer_offline","ok":false})"));
  EXPECT_EQ(run(nonfiscal), parse(R"({"detail":"","error":"paper_out","ok":false})"));

  // Each of the six runs opens and closes its own link.
  EXPECT_EQ(bench.links_opened(), 6);
  EXPECT_EQ(journal, Journal{}) << "only receipts touch the journal";
}

TEST_F(Runner, UnknownActionIsBadJobAfterTheLinkOpened) {
  // Action names match exactly; an unknown one opens and closes the link without any driver call.
  for (const char* action : {"frobnicate", "Status", "", "receipt "}) {
    Bench bench;
    EXPECT_EQ(execute(bench.opener(), bench.factory(), job_of(action), journal, report_limit),
              parse(R"({"error":"bad_job","ok":false})"));
    EXPECT_EQ(bench.events, (Events{"open link 1", "driver on link 1", "close link 1"}));
  }
}

// ---- the receipt procedure ----

TEST_F(Runner, ReceiptWithoutReceiptIsBadJobAndLeavesTheJournal) {
  journal = holding_marker("A1");
  auto job = job_of("receipt");
  job.order_id = "A1";
  // A receipt action with no receipt is rejected before the journal is consulted, so the
  // same-order marker is neither recovered nor cleared.
  EXPECT_EQ(run(job), parse(R"({"error":"bad_job","ok":false})"));
  EXPECT_EQ(journal, holding_marker("A1"));
  EXPECT_EQ(bench.events, (Events{"open link 1", "driver on link 1", "close link 1"}));
}

TEST_F(Runner, PrintedOnceThenRepeatedWithoutPrinting) {
  EXPECT_EQ(run(receipt_job("A1")), printed(printed_17));
  const Journal done{.last_order = "A1", .completed = true, .receipt_number = 17, .pending = std::nullopt};
  // A completed print records the order with its number and clears any marker.
  EXPECT_EQ(journal, done);

  bench.events.clear();
  // Changing the script proves nothing is printed: the repeat answers from the journal's number 17
  // without any driver call.
  bench.script.print = printed_18;  // would be a second receipt
  EXPECT_EQ(run(receipt_job("A1")), parse(R"({"ok":true,"receipt_number":"17","repeated":true})"));
  EXPECT_EQ(bench.events, (Events{"open link 2", "driver on link 2", "close link 2"}));
  EXPECT_EQ(journal, done);

  // `checked` does not reopen a completed order.
  EXPECT_EQ(run(receipt_job("A1", true)), parse(R"({"ok":true,"receipt_number":"17","repeated":true})"));
  EXPECT_EQ(bench.printed_orders.size(), 1u);
}

TEST_F(Runner, OrderIdsDecideWhatIsARepeat) {
  // No order id: every job prints; the journal keeps no order.
  run(receipt_job(std::nullopt));
  run(receipt_job(std::nullopt));
  // Without an order id the journal's last_order stays unset, so nothing can match the next job.
  EXPECT_EQ(bench.printed_orders.size(), 2u);
  EXPECT_EQ(journal.last_order, std::nullopt);

  // An empty order id is an order id like any other.
  run(receipt_job(""));
  EXPECT_EQ(run(receipt_job("")), parse(R"({"ok":true,"receipt_number":"17","repeated":true})"));
  EXPECT_EQ(bench.printed_orders.size(), 3u);

  // Only the last order is remembered: A, B, then A again prints three times.
  run(receipt_job("A"));
  bench.script.print = printed_18;
  run(receipt_job("B"));
  EXPECT_EQ(journal, (Journal{.last_order = "B", .completed = true, .receipt_number = 18}));
  bench.script.print = Printed{"ABC12345678", std::nullopt, 19, false};
  // The number comes back as text, "19".
  EXPECT_EQ(run(receipt_job("A"))["receipt_number"], "19");
  EXPECT_EQ(bench.printed_orders.size(), 6u);
  EXPECT_EQ(journal, (Journal{.last_order = "A", .completed = true, .receipt_number = 19}));
}

TEST_F(Runner, FailedPrintWithoutMarkerPrintsAnewNextTime) {
  bench.script.print = std::unexpected(Failure(FailureKind::VatMismatch, "letter D is not set up in Corvelin"));
  EXPECT_EQ(run(receipt_job("A1")),
            parse(R"({"detail":"letter D is not set up in Corvelin","error":"vat_mismatch","ok":false})"));
  // No marker was left, so the order is recorded as not completed with no pending marker, and the
  // next job for it prints fresh.
  EXPECT_EQ(journal, (Journal{.last_order = "A1"}));

  bench.script.print = printed_17;
  EXPECT_EQ(run(receipt_job("A1")), printed(printed_17));
  EXPECT_EQ(bench.printed_orders.size(), 2u);
}

TEST_F(Runner, ReceiptFailuresOnTheSameLink) {
  struct Case {
    FailureKind kind;
    bool marker;
    const char* reply;
  };
  // Without a marker each failure is reported as it is; ParagonUncertain still marks itself
  // uncertain. With a marker, only PaperOut and ReceiptCancelled stay certain, and every other
  // kind gains "uncertain". In all cases the journal takes the new order, is not completed, keeps
  // the old receipt number 3, and holds the marker only if one was left. A single link is used
  // throughout.
  const Case cases[] = {
      // known not printed
      {FailureKind::PaperOut, true, R"({"detail":"","error":"paper_out","ok":false})"},
      {FailureKind::ReceiptCancelled, true, R"({"detail":"","error":"receipt_cancelled","ok":false})"},
      {FailureKind::TotalsMismatch, false, R"({"detail":"d","error":"totals_mismatch","ok":false})"},
      {FailureKind::PrinterOffline, false, R"({"detail":"d","error":"printer_offline","ok":false})"},
      {FailureKind::ParagonUncertain, false,
       R"({"detail":"d","error":"paragon_uncertain","ok":false,"uncertain":true})"},
      // after the counter was read, anything else may have reached the paper
      {FailureKind::TotalsMismatch, true, R"({"detail":"d","error":"totals_mismatch","ok":false,"uncertain":true})"},
      {FailureKind::PrinterError, true, R"({"detail":"d","error":"printer_error","ok":false,"uncertain":true})"},
      {FailureKind::DailyReportRequired, true,
       R"({"detail":"","error":"daily_report_required","ok":false,"uncertain":true})"},
      {FailureKind::ParagonUncertain, true,
       R"({"detail":"d","error":"paragon_uncertain","ok":false,"uncertain":true})"},
  };
  for (const auto& c : cases) {
    Bench bench;
    bench.script.print = std::unexpected(Failure(c.kind, "d"));
    if (c.marker) bench.script.pending_after_print = marker;
    Journal journal{.last_order = "old", .completed = true, .receipt_number = 3};
    EXPECT_EQ(execute(bench.opener(), bench.factory(), receipt_job("A1"), journal, report_limit), parse(c.reply))
        << code(c.kind) << " marker " << c.marker;
    const Journal expected{.last_order = "A1",
                           .completed = false,
                           .receipt_number = 3,
                           .pending = c.marker ? std::optional(marker) : std::nullopt};
    EXPECT_EQ(journal, expected) << code(c.kind);
    EXPECT_EQ(bench.links_opened(), 1) << code(c.kind);
  }
}

TEST_F(Runner, MarkerLeftByAFailureIsRecoveredBeforePrinting) {
  struct Case {
    Result<std::optional<Printed>> recovered;
    bool checked;
    const char* reply;  // nullptr: the receipt is printed anew
    bool prints;
  };
  // The journal holds a marker for A1, so recover runs before any print. If the receipt is found,
  // its reply is given and the marker stays beside the completed order. If it is not found, the
  // receipt prints anew and the marker clears. A ParagonUncertain answer is reported unless the
  // job is checked, in which case printing goes ahead. Any other recover failure is reported as
  // uncertain, checked or not.
  const Case cases[] = {
      {std::optional(printed_18), false, nullptr, false},
      {std::optional<Printed>(), false, nullptr, true},
      {std::unexpected(Failure(FailureKind::ParagonUncertain, "counter grew")), false,
       R"({"detail":"counter grew","error":"paragon_uncertain","ok":false,"uncertain":true})", false},
      {std::unexpected(Failure(FailureKind::ParagonUncertain, "counter grew")), true, nullptr, true},
      {std::unexpected(Failure(FailureKind::PrinterOffline, "no reply")), true,
       R"({"detail":"no reply","error":"printer_offline","ok":false,"uncertain":true})", false},
      {std::unexpected(Failure(FailureKind::PrinterBusy, "2062")), false,
       R"({"detail":"2062","error":"printer_busy","ok":false,"uncertain":true})", false},
  };
  for (const auto& c : cases) {
    Bench bench;
    bench.script.recover = {c.recovered};
    Journal journal = holding_marker("A1");
    const auto reply = execute(bench.opener(), bench.factory(), receipt_job("A1", c.checked), journal, report_limit);
    Events expected_events = {"open link 1", "driver on link 1", "recover 1/4711/16 for A1"};
    if (c.prints) expected_events.push_back("print_receipt");
    expected_events.push_back("close link 1");
    EXPECT_EQ(bench.events, expected_events);

    if (c.prints) {
      EXPECT_EQ(reply, printed(printed_17));
      EXPECT_EQ(journal, (Journal{.last_order = "A1", .completed = true, .receipt_number = 17}));
    } else if (c.reply == nullptr) {
      EXPECT_EQ(reply, printed(printed_18));
      EXPECT_EQ(journal, (Journal{.last_order = "A1", .completed = true, .receipt_number = 18, .pending = marker}));
    } else {
      EXPECT_EQ(reply, parse(c.reply));
      // An uncertain answer leaves the journal exactly as it was, so the next job tries recovery
      // again.
      EXPECT_EQ(journal, holding_marker("A1")) << "an uncertain answer keeps the marker";
    }
  }
}

TEST_F(Runner, MarkerOfAnotherOrderIsNotRecovered) {
  // A marker for a different order is dropped without recovery; the new order prints and replaces
  // it in the journal.
  journal = holding_marker("A1");
  EXPECT_EQ(run(receipt_job("B2")), printed(printed_17));
  EXPECT_EQ(journal, (Journal{.last_order = "B2", .completed = true, .receipt_number = 17}));
  EXPECT_EQ(std::ranges::count_if(bench.events, [](const auto& e) { return e.starts_with("recover"); }), 0);

  journal = holding_marker("A1");
  // A job without an order id also drops the marker, and last_order stays unset.
  run(receipt_job(std::nullopt));
  EXPECT_EQ(journal, (Journal{.completed = true, .receipt_number = 17}));
}

TEST_F(Runner, BrokenLinkMidReceiptIsResolvedOnASecondLink) {
  const link::IoError refused{link::ErrorKind::ConnectionRefused, "Connection refused"};
  struct Case {
    std::optional<link::IoError> reopen_error;
    std::optional<Result<std::optional<Printed>>> recovered;
    const char* reply;
    bool completed;
  };
  // A PrinterOffline after the marker closes the first link and recovery runs on a second. A found
  // receipt answers as printed and keeps the marker beside the completed order. If nothing is
  // found the answer is "interrupted" with the print's detail, not uncertain. A recover failure or
  // a refused reopen is reported as uncertain. Every case except the found receipt keeps the
  // marker.
  const Case cases[] = {
      {std::nullopt, std::optional(printed_18),
       R"({"buyer_nip":true,"ok":true,"qr":"https://e.example/qr/18","receipt_number":"18","unique_no":"ABC12345678"})",
       true},
      {std::nullopt, std::optional<Printed>(),
       R"({"detail":"printer closed the connection","error":"interrupted","ok":false})", false},
      {std::nullopt, std::unexpected(Failure(FailureKind::ParagonUncertain, "shared printer")),
       R"({"detail":"shared printer","error":"paragon_uncertain","ok":false,"uncertain":true})", false},
      {std::nullopt, std::unexpected(Failure(FailureKind::ProtocolError, "bad frame")),
       R"({"detail":"bad frame","error":"protocol_error","ok":false,"uncertain":true})", false},
      {refused, std::nullopt,
       R"({"detail":"Connection refused","error":"printer_offline","ok":false,"uncertain":true})", false},
  };
  for (const auto& c : cases) {
    Bench bench;
    bench.script.print = std::unexpected(Failure(FailureKind::PrinterOffline, "printer closed the connection"));
    bench.script.pending_after_print = marker;
    if (c.recovered) bench.script.recover = {*c.recovered};
    Journal journal;
    auto opener = bench.opener();
    // The first open succeeds; the reopen fails when the case says so.
    bool first = true;
    // Wraps the bench opener so that only calls after the first can fail, which puts the failure
    // on the recovery link.
    Opener reopen = [&]() {
      if (!first && c.reopen_error) {
        bench.events.push_back("open failed");
        return link::IoResult<link::LinkBox>(std::unexpected(*c.reopen_error));
      }
      first = false;
      return opener();
    };
    EXPECT_EQ(execute(reopen, bench.factory(), receipt_job("A1"), journal, report_limit), parse(c.reply));

    Events expected = {"open link 1", "driver on link 1", "print_receipt", "close link 1"};
    if (c.reopen_error) {
      expected.push_back("open failed");
    } else {
      expected.insert(expected.end(), {"open link 2", "driver on link 2", "recover 1/4711/16 for A1", "close link 2"});
    }
    EXPECT_EQ(bench.events, expected) << c.reply;
    const Journal after = c.completed
                              ? Journal{.last_order = "A1", .completed = true, .receipt_number = 18, .pending = marker}
                              : holding_marker("A1");
    EXPECT_EQ(journal, after) << c.reply;
  }
}

TEST_F(Runner, InterruptedReceiptIsRecoveredByTheNextJobBeforeItPrints) {
  bench.script.print = std::unexpected(Failure(FailureKind::PrinterOffline, "Broken pipe"));
  bench.script.pending_after_print = marker;
  // Two "not printed" answers: one for the recover on link 2 during the first job, one for the
  // next job's recover on link 3.
  bench.script.recover = {std::optional<Printed>(), std::optional<Printed>()};
  EXPECT_EQ(run(receipt_job("A1")), parse(R"({"detail":"Broken pipe","error":"interrupted","ok":false})"));
  // "interrupted" keeps the marker, so the next job recovers first and only then prints.
  EXPECT_EQ(journal, holding_marker("A1"));

  bench.events.clear();
  bench.script.print = printed_18;
  EXPECT_EQ(run(receipt_job("A1")), printed(printed_18));
  EXPECT_EQ(bench.events,
            (Events{"open link 3", "driver on link 3", "recover 1/4711/16 for A1", "print_receipt", "close link 3"}));
  // The recovered-then-printed receipt completes the order and clears the marker.
  EXPECT_EQ(journal, (Journal{.last_order = "A1", .completed = true, .receipt_number = 18}));
}

TEST_F(Runner, BrokenLinkBeforeTheCounterWasReadIsPlainlyOffline) {
  bench.script.print = std::unexpected(Failure(FailureKind::PrinterOffline, "no reply"));
  // Without a marker nothing can have reached the paper, so the failure is plain offline: there is
  // no second link and no uncertain flag.
  EXPECT_EQ(run(receipt_job("A1")), parse(R"({"detail":"no reply","error":"printer_offline","ok":false})"));
  EXPECT_EQ(bench.links_opened(), 1);
  EXPECT_EQ(journal, (Journal{.last_order = "A1"}));
}
