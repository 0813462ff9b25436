// The receipt's checks, the printer states before it, the daily report and recovery,
// on the emulated printer.

#include <gtest/gtest.h>

#include <limits>

#include "fixture.hpp"

namespace posnet_test {
namespace {

using Commands = std::vector<std::string>;
using K = FailureKind;
// The largest 64-bit amount; adding even 1 to it overflows, which the cases below use to check
// that sums of lines and payments are refused rather than wrapped.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The commands a fresh driver sends before any receipt frame; a refused receipt must leave the
// emulator having seen only these.
const Commands identified = {"sid", "scomm", "vatget"};

// The total is copied out before the designated initializer moves `line` into `.lines`, since
// `.lines` is built first and reading `line.total` afterwards would read a moved-from object.
Receipt one_line(Line line, std::vector<Payment> payments, std::int64_t change = 0) {
  const std::int64_t total = line.total;
  return Receipt{.lines = {std::move(line)}, .total = total, .payments = std::move(payments), .change = change};
}

// A one-piece line whose unit price, gross and total are all `total`, with no discount, under
// letter A.
Line coffee(std::int64_t total = 1250) { return Line{"Kawa", "1", total, total, 0, total, "A"}; }

// Letters A, B and F have rates in the job, so a refusal of A or F comes from the printer's table,
// not from a missing job rate.
Job job_for(const Receipt& r) {
  return Job{.action = "receipt", .receipt = r, .rates = {{"A", "23"}, {"B", "8"}, {"F", "0"}}};
}

TEST(PosnetReceipt, RefusedBeforeAnyFrameOfTheReceipt) {
  struct Case {
    const char* what;
    Receipt receipt;
    Failure failure;
  };
  Line lower = coffee();
  lower.letter = "a";
  Line h = coffee();
  h.letter = "H";
  Line f = coffee();
  f.letter = "F";
  // The fields follow the order of the `Line` in `sale_job`: name, quantity, unit price, gross,
  // discount, total, letter.
  Line negative_price{"Kawa", "1", -100, 1250, 0, 1250, "A"};
  Line negative_gross{"Kawa", "1", 1250, -1250, 0, 1250, "A"};
  Line comma_quantity{"Kawa", "1,5", 1250, 1250, 0, 1250, "A"};
  const Case cases[] = {
      {"lower-case letter", one_line(lower, {{"cash", 1250}}), Failure(K::VatMismatch, "letter a")},
      {"letter H", one_line(h, {{"cash", 1250}}), Failure(K::VatMismatch, "letter H")},
      {"letter not in use on the printer", one_line(f, {{"cash", 1250}}),
       Failure(K::VatMismatch, "letter F: printer ?, Corvelin 0")},
      {"no lines", Receipt{.total = 0, .payments = {{"cash", 0}}}, Failure(K::TotalsMismatch, "receipt lines")},
      {"lines do not add up", Receipt{.lines = {coffee()}, .total = 1251, .payments = {{"cash", 1251}}},
       Failure(K::TotalsMismatch, "receipt lines")},
      {"line totals beyond 64 bits",
       Receipt{.lines = {coffee(kMax), coffee(1)}, .total = kMax, .payments = {{"cash", kMax}}},
       Failure(K::TotalsMismatch, "receipt lines")},
      {"negative unit price", one_line(negative_price, {{"cash", 1250}}), Failure(K::TotalsMismatch, "amount -100")},
      {"negative gross", one_line(negative_gross, {{"cash", 1250}}), Failure(K::TotalsMismatch, "amount -1250")},
      {"quantity with a comma", one_line(comma_quantity, {{"cash", 1250}}), Failure(K::TotalsMismatch, "quantity 1,5")},
      // The totals are checked before the lines are built.
      {"lines do not add up, quantity with a comma",
       Receipt{.lines = {comma_quantity}, .total = 1251, .payments = {{"cash", 1251}}},
       Failure(K::TotalsMismatch, "receipt lines")},
      {"lines do not add up, negative unit price",
       Receipt{.lines = {coffee(), negative_price}, .total = 1250, .payments = {{"cash", 1250}}},
       Failure(K::TotalsMismatch, "receipt lines")},
      {"negative payment", one_line(coffee(), {{"cash", 1255}, {"card", -5}}), Failure(K::TotalsMismatch, "amount -5")},
      {"cash beyond 64 bits", one_line(coffee(), {{"cash", kMax}, {"cash", 1}}), Failure(K::TotalsMismatch, "payments")},
      {"cash and change beyond 64 bits", one_line(coffee(), {{"cash", kMax}}, 1),
       Failure(K::TotalsMismatch, "payments")},
      {"all payments beyond 64 bits", one_line(coffee(), {{"cash", kMax}, {"card", 1}}),
       Failure(K::TotalsMismatch, "payments")},
      {"negative line total", one_line(coffee(-5), {}), Failure(K::TotalsMismatch, "amount -5")},
  };
  // Each case gets a new printer, so the emulator's command log holds only this case's traffic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Printer p{Transport::Tcp};
    auto d = p.driver(1);
    // No pending marker afterwards means the journal would not try to recover a receipt that never
    // began.
    EXPECT_EQ(d->print_receipt(*job_for(c.receipt).receipt, job_for(c.receipt)), std::unexpected(c.failure));
    EXPECT_EQ(d->pending(), std::nullopt);
    p.with([](PosnetPrinter& dev) { EXPECT_EQ(dev.commands(), identified); });
  }
}

TEST(PosnetReceipt, MechanismStatesStopTheReceiptBeforeItBegins) {
  struct Case {
    std::uint32_t state;
    Failure failure;
  };
  // The printer's mechanism state decides the failure: 4 and 5 give paper out, 1 and 10 a cover or
  // lever fault, and 7 a printing-mechanism fault.
  const Case cases[] = {{4, Failure(K::PaperOut)},
                        {5, Failure(K::PaperOut)},
                        {1, Failure(K::PrinterError, "cover open or lever up (state 1)")},
                        {10, Failure(K::PrinterError, "cover open or lever up (state 10)")},
                        {7, Failure(K::PrinterError, "printing mechanism (state 7)")}};
  for (const auto& c : cases) {
    Printer p{Transport::Tcp};
    p.with([&](PosnetPrinter& d) { d.mechanism = c.state; });
    const Job job = job_for(one_line(coffee(), {{"cash", 1250}}));
    auto d = p.driver(1);
    EXPECT_EQ(d->print_receipt(*job.receipt, job), std::unexpected(c.failure)) << c.state;
    EXPECT_EQ(d->pending(), std::nullopt);
    // The status query is the last thing sent, so no receipt frame follows a bad state.
    p.with([](PosnetPrinter& dev) { EXPECT_EQ(dev.commands().back(), "!sprn"); });
  }
}

TEST(PosnetReceipt, AnOpenTransactionIsCancelledFirst) {
  Printer p{Transport::Tcp};
  // The emulator starts with a receipt already open, as if a previous job had stopped midway.
  p.with([](PosnetPrinter& d) { d.transaction = PosnetPrinter::Receipt{}; });
  EXPECT_EQ(p.run_fast(job_for(one_line(coffee(), {{"cash", 1250}})))["receipt_number"], "121");
  p.with([](PosnetPrinter& d) {
    const Commands c = d.commands();
    // After the three identifying commands, the driver reads the status, finds the open
    // transaction, cancels it and reads the counter before printing. The counter starts at 120, so
    // this receipt is 121.
    EXPECT_EQ(Commands(c.begin() + 3, c.begin() + 7), (Commands{"!sprn", "scomm", "prncancel", "scnt"}));
    EXPECT_EQ(d.printed.size(), 1u);
  });
}

TEST(PosnetReceipt, PrinterRefusalsCancelTheBegunReceipt) {
  struct Case {
    const char* command;
    std::uint32_t error;
    Failure failure;
    std::optional<std::uint16_t> stage;
  };
  // Refusals at `trinit`, `trline` or `trpayment` keep stage 0, and a refusal at `trend` gives
  // stage 1. Every marker keeps counter 120, the value before the receipt.
  const Case cases[] = {{"trinit", 383, Failure(K::DailyReportRequired), 0},
                        {"trline", 2803, Failure(K::PrinterError, "2803"), 0},
                        {"trpayment", 2054, Failure(K::TotalsMismatch, "printer error 2054"), 0},
                        {"trend", 2804, Failure(K::TotalsMismatch, "printer error 2804"), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Printer p{Transport::Tcp};
    p.with([&](PosnetPrinter& d) { d.inject({.fault = Fault::Error, .command = c.command, .error = c.error}); });
    const Job job = job_for(one_line(coffee(), {{"cash", 1250}}));
    auto d = p.driver(1);
    EXPECT_EQ(d->print_receipt(*job.receipt, job), std::unexpected(c.failure));
    ASSERT_TRUE(d->pending().has_value());
    // The stage is always set in the table, so dereferencing the optional is expected to hold.
    EXPECT_EQ(d->pending()->stage, *c.stage);
    EXPECT_EQ(d->pending()->counter, 120u);
    p.with([](PosnetPrinter& dev) {
      EXPECT_EQ(dev.commands().back(), "prncancel");
      EXPECT_FALSE(dev.transaction.has_value());
      EXPECT_TRUE(dev.printed.empty());
    });
  }
}

TEST(PosnetDailyReport, Outcomes) {
  struct Case {
    const char* what;
    std::string clock;
    int reads;  // counter reads before the report is done
    bool open;
    Value reply;
    bool report_sent;
  };
  // The first case ends after 3 counter reads with report 8. The 1000000-read case never finishes
  // within the limit. The bad dates and the open receipt are refused before `dailyrep` is sent.
  const Case cases[] = {
      {"done after a few polls", "2026-12-14,13:45", 3, false, parse(R"({"ok":true,"report_number":"8"})"), true},
      {"never done", "2026-12-14,13:45", 1000000, false,
       parse(R"({"detail":"daily report not finished in time","error":"printer_offline","ok":false})"), true},
      {"nine-character date", "2026-12-1", 0, false,
       parse(R"({"detail":"printer date","error":"protocol_error","ok":false})"), false},
      {"date with a letter beyond ASCII", "2026-12-1\xB3x", 0, false,
       parse(R"({"detail":"printer date","error":"protocol_error","ok":false})"), false},
      {"receipt open", "2026-12-14", 0, true, parse(R"({"detail":"receipt open","error":"printer_busy","ok":false})"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Printer p{Transport::Tcp};
    p.with([&](PosnetPrinter& d) {
      d.clock = c.clock;
      d.report_reads = c.reads;
      if (c.open) d.transaction = PosnetPrinter::Receipt{};
    });
    // A report that ends gets all the time a slow machine may need; one that never
    // ends is given up soon.
    const auto limit = c.reads < 1000 ? 5000ms : 50ms;
    EXPECT_EQ(p.run_fast(Job{.action = "daily_report"}, limit), c.reply);
    // `report_sent` separates the refusals found from the printer's state from those that happen
    // after the report command went out.
    p.with([&](PosnetPrinter& d) { EXPECT_EQ(d.requests("dailyrep").size(), c.report_sent ? 1u : 0u); });
  }
}

// Recovery on a fresh driver, as the runner asks for it after a lost answer.
TEST(PosnetRecover, DecidesFromTheRepeatedReplyTheCounterAndTheTransaction) {
  struct Case {
    const char* what;
    std::uint16_t stage;
    bool known_token;          // the printer still holds the reply to the marker's token
    std::int32_t counter_gap;  // printer's counter minus the marker's
    bool open;                 // a transaction is open on the printer
    bool printed;
    bool cancelled;
  };
  const Case cases[] = {
      {"end confirmed, counter unchanged", 1, true, 0, false, true, false},
      {"token forgotten, counter grew", 1, false, 1, false, true, false},
      {"token forgotten, counter unchanged, receipt open", 1, false, 0, true, false, true},
      {"token forgotten, counter unchanged, nothing open", 1, false, 0, false, false, false},
      {"before the end: a grown counter is someone else's", 0, false, 1, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Printer p{Transport::Tcp};
    // A receipt printed by a driver whose "trend" went with token 7, as the marker says.
    const Job job = job_for(one_line(coffee(), {{"cash", 1250}}));
    // A real receipt is printed first, so the printer's counter and its held reply come from this
    // exchange.
    ASSERT_TRUE(p.driver(0)->print_receipt(*job.receipt, job).has_value());  // sid 1 ... trend 7
    // 4321 is a token this printer never saw, so `rpt` for it gets no kept answer.
    const std::uint16_t token = c.known_token ? *p.with([](PosnetPrinter& d) { return d.requests("trend").at(0).token; })
                                              : 4321;
    const std::uint32_t now = p.with([&](PosnetPrinter& d) {
      if (c.open) d.transaction = PosnetPrinter::Receipt{};
      // Clearing the received frames leaves only the recovering driver's requests for the checks
      // below. The counter read here is the one the receipt just set.
      d.received.clear();
      return d.receipt_counter;
    });
    // The marker's counter is `now` minus the gap, so a gap of 1 reads as the printer having
    // printed one receipt since the marker. A stage-0 marker carries token 0 because `trend` was
    // never sent.
    const Pending marker{c.stage, c.stage == 1 ? token : std::uint16_t(0),
                         static_cast<std::uint32_t>(static_cast<std::int64_t>(now) - c.counter_gap)};
    // Start token 5000 keeps the recovering driver's tokens apart from the first driver's.
    const auto r = p.driver(5000)->recover(marker, "Z-1");
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    // The outer expected holds a link or protocol failure; the inner optional holds the receipt
    // when recovery judges it printed.
    EXPECT_EQ(r->has_value(), c.printed);
    if (*r) {
      EXPECT_EQ(**r, (Printed{"ABC12345678", std::nullopt, now, false}));
    }
    p.with([&](PosnetPrinter& d) {
      // Only a stage-1 marker has a `trend` token to ask about, so stage 0 sends no `rpt`.
      EXPECT_EQ(d.requests("rpt").size(), c.stage == 1 ? 1u : 0u);
      EXPECT_EQ(d.requests("prncancel").size(), c.cancelled ? 1u : 0u);
      // Any transaction left open on a receipt judged unprinted must have been cancelled.
      EXPECT_FALSE(d.transaction.has_value() && !c.printed);
      // Recovery never prints, so the one receipt from above is the only one.
      EXPECT_EQ(d.printed.size(), 1u);
    });
  }
}

TEST(PosnetRecover, RepeatedReplyErrors) {
  Printer p{Transport::Tcp};
  // A busy frame carrying error 7 on `rpt` is reported as a protocol error, not as an unknown
  // outcome.
  p.with([](PosnetPrinter& d) { d.inject({.fault = Fault::Busy, .command = "rpt", .error = 7}); });
  EXPECT_EQ(p.driver(1)->recover(Pending{1, 55, 120}, std::nullopt),
            std::unexpected(Failure(K::ProtocolError, "frame error 7")));
  // A refused "trend" repeated is no confirmation: the counter and the transaction decide.
  p.with([](PosnetPrinter& d) { d.inject({.fault = Fault::Error, .command = "trend", .error = 2804}); });
  const Job job = job_for(one_line(coffee(), {{"cash", 1250}}));
  // A refused `trend` leaves a stage-1 marker whose token the printer answers with the same
  // refusal.
  auto first = p.driver(100);
  ASSERT_FALSE(first->print_receipt(*job.receipt, job).has_value());
  const auto marker = *first->pending();
  const auto r = p.driver(200)->recover(marker, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // No receipt is reported: the refused `trend` left the counter unchanged, and the transaction
  // was cancelled.
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace posnet_test
