// A receipt's checks, its cancel after a failure, the in-flight marker and recovery.

#include <gtest/gtest.h>

#include <limits>

#include "fixture.hpp"

namespace elzab_test {
namespace {

// These are the five commands sent first to identify the printer. Checks that fail after them
// leave exactly this list.
const std::vector<std::string> kIdentification = {"ySR", "XTR", "FNR", "FTR", "XHR"};

// Each case must fail before anything opens a receipt, and must leave no in-flight marker.
// `printer_asked` tells whether the check comes after identification or before any command at all.
TEST(ElzabReceipt, AmountsAreCheckedBeforeTheReceiptBegins) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    Receipt receipt;
    Failure failure;
    bool printer_asked;  // identification only, never the status or a receipt command
  };
  auto no_lines = sample_receipt();
  no_lines.lines.clear();
  // With no lines, a zero total still fails under "receipt lines".
  no_lines.total = 0;
  auto wrong_total = sample_receipt();
  // This total does not equal the sum of the sample's lines.
  wrong_total.total = 3001;
  auto huge_lines = sample_receipt();
  // Adding the second line's total to this largest value cannot fit in int64.
  huge_lines.lines[0].total = kMax;
  huge_lines.total = kMax;  // the sum wraps around past the largest amount
  auto huge_payments = sample_receipt();
  // The two payments together exceed int64, so the failure names "payments" instead of the lines.
  huge_payments.payments = {{"cash", kMax}, {"card", kMax}};
  // The overflow cases expect an empty command list, so they are caught before identification; the
  // other two are caught only after it.
  const Case cases[] = {
      {"no lines", no_lines, Failure(FailureKind::TotalsMismatch, "receipt lines"), true},
      {"wrong total", wrong_total, Failure(FailureKind::TotalsMismatch, "receipt lines"), true},
      {"lines overflow", huge_lines, Failure(FailureKind::TotalsMismatch, "receipt lines"), false},
      {"payments overflow", huge_payments, Failure(FailureKind::TotalsMismatch, "payments"), false},
  };
  for (const auto& c : cases) {
    Printer p;
    auto driver = p.driver();
    EXPECT_EQ(driver->print_receipt(c.receipt, receipt_job("A1", c.receipt)), std::unexpected(c.failure)) << c.what;
    // `pending()` stays empty because the receipt never began, so there is nothing to recover.
    EXPECT_EQ(driver->pending(), std::nullopt);
    EXPECT_EQ(p.with([](auto& d) { return d.names(); }), c.printer_asked ? kIdentification : std::vector<std::string>{})
        << c.what;
  }
}

// The driver sees rates that do not match, reads them again, and prints once the second read
// matches. This leaves two FTR commands.
TEST(ElzabReceipt, RatesChangedOnThePrinterAreReadAgain) {
  Printer p;
  p.with([](auto& d) {
    d.rates = {"22,00", "7,00", "", "", "", "", ""};
    d.rates_after_read = std::array<std::string, 7>{"23,00", "8,00", "", "", "", "", ""};
  });
  const auto job = receipt_job("A1");
  ASSERT_TRUE(p.driver()->print_receipt(*job.receipt, job).has_value());
  EXPECT_EQ(p.with([](auto& d) { return d.sent_with("FTR").size(); }), 2u);

  Printer still_wrong;
  // The second rate stays wrong after the re-read, so the result is VatMismatch and LOR is never
  // sent.
  still_wrong.with([](auto& d) { d.rates = {"22,00", "8,00", "", "", "", "", ""}; });
  const auto r = still_wrong.driver()->print_receipt(*job.receipt, job);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FailureKind::VatMismatch);
  EXPECT_TRUE(still_wrong.with([](auto& d) { return d.sent_with("LOR").empty(); }));
}

TEST(ElzabReceipt, PrinterStateBeforeTheReceipt) {
  const auto job = receipt_job("A1");
  {
    Printer p;
    // With both conditions set, DailyReportRequired is reported ahead of PaperOut.
    p.with([](auto& d) { d.report_due = d.paper_out = true; });
    EXPECT_EQ(p.driver()->print_receipt(*job.receipt, job), std::unexpected(Failure(FailureKind::DailyReportRequired)));
  }
  {
    Printer p;
    p.with([](auto& d) { d.paper_out = true; });
    EXPECT_EQ(p.driver()->print_receipt(*job.receipt, job), std::unexpected(Failure(FailureKind::PaperOut)));
  }
  {
    Printer p;  // a receipt left open is cancelled before the counter is read
    p.with([](auto& d) {
      d.receipt_open = true;
      d.current = emulators::ElzabEmulator::Receipt{};
    });
    ASSERT_TRUE(p.driver()->print_receipt(*job.receipt, job).has_value());
    const auto names = p.with([](auto& d) { return d.names(); });
    // After the five identification commands come ySR, then the LCL cancel, then SER, then LOR.
    // The cancel comes before the counter is read.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.begin() + 9),
              (std::vector<std::string>{"ySR", "LCL", "SER", "LOR"}));
    // The seventh frame is that cancel; its RB payload is the one the failure tests count.
    EXPECT_EQ(text(p.with([](auto& d) { return d.received[6].payload; })), "LCL\x1dRB");
  }
  {
    Printer p;  // a non-fiscal printout left open is ended, then the receipt begins
    p.with([](auto& d) { d.nonfiscal_open = true; });
    ASSERT_TRUE(p.driver()->print_receipt(*job.receipt, job).has_value());
    const auto names = p.with([](auto& d) { return d.names(); });
    // After a first LOR the driver sends RNP and then LOR again. Only one receipt ends up printed.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 7, names.begin() + 10),
              (std::vector<std::string>{"LOR", "RNP", "LOR"}));
    EXPECT_EQ(p.with([](auto& d) { return d.printed.size(); }), 1u);
  }
}

// A failure after LOR sends the LCL RB cancel, unless the printer itself reported PaperOut or
// ReceiptCancelled or the link dropped. Each case keeps the pending marker with counter 41 and
// prints nothing.
TEST(ElzabReceipt, FailureDuringTheReceiptCancelsItUnlessThePrinterEndedIt) {
  auto bad_quantity = sample_receipt();
  // The driver rejects a quantity written with a comma itself, with no injected printer error
  // (command "none"). It is still cancelled, so the check comes after the receipt opened.
  bad_quantity.lines[1].quantity = "1,5";
  struct Case {
    const char* what;
    Receipt receipt;
    Fault fault;
    Failure failure;
    bool cancelled;
  };
  // Codes map as shown: 412 gives VatMismatch with "printer error 412"; 999 and 1 give
  // PrinterError with the code as detail; 711 gives PaperOut; 450 gives ReceiptCancelled.
  // DropBefore gives PrinterOffline.
  const Case cases[] = {
      {"quantity", bad_quantity, {.command = "none"}, Failure(FailureKind::TotalsMismatch, "quantity 1,5"), true},
      {"rate", sample_receipt(), {.command = "LIT", .nth = 2, .code = "412"},
       Failure(FailureKind::VatMismatch, "printer error 412"), true},
      {"payment", sample_receipt(), {.command = "LBP", .nth = 3, .code = "999"}, Failure(FailureKind::PrinterError, "999"),
       true},
      {"buyer", sample_receipt(), {.command = "LNP", .code = "1"}, Failure(FailureKind::PrinterError, "1"), true},
      {"paper", sample_receipt(), {.command = "LIT", .code = "711"}, Failure(FailureKind::PaperOut), false},
      {"cancelled", sample_receipt(), {.command = "LBP", .code = "450"}, Failure(FailureKind::ReceiptCancelled), false},
      {"link", sample_receipt(), {.command = "LIT", .nth = 2, .action = Action::DropBefore}, Failure(FailureKind::PrinterOffline),
       false},
  };
  for (const auto& c : cases) {
    Printer p;
    p.with([&](auto& d) { d.faults = {c.fault}; });
    auto receipt = c.receipt;
    receipt.buyer_nip = "5261040828";
    auto driver = p.driver();
    const auto r = driver->print_receipt(receipt, receipt_job("A1", receipt));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, c.failure.kind) << c.what;
    // Only the kind is compared for PrinterOffline; its detail is not checked.
    if (c.failure.kind != FailureKind::PrinterOffline) {
      EXPECT_EQ(r.error().detail, c.failure.detail) << c.what;
    }
    EXPECT_EQ(p.with([](auto& d) { return d.sent_with("LCL\x1dRB").size(); }), c.cancelled ? 1u : 0u) << c.what;
    // The marker holds the counter read before the receipt, so recover can later compare it with
    // the printer's.
    EXPECT_EQ(driver->pending(), (Pending{.stage = 0, .token = 0, .counter = 41})) << c.what;
    EXPECT_TRUE(p.with([](auto& d) { return d.printed.empty(); }));
  }
}

// A failure of LOR itself, or of the final LCL RA, sends no cancel. The marker with counter 41
// stays all the same.
TEST(ElzabReceipt, OpenAndCloseFailuresAreNotCancelled) {
  for (const char* command : {"LOR", "LCL\x1dRA"}) {
    Printer p;
    p.with([&](auto& d) { d.faults = {{.command = command, .code = "999"}}; });
    const auto job = receipt_job("A1");
    auto driver = p.driver();
    EXPECT_EQ(driver->print_receipt(*job.receipt, job), std::unexpected(Failure(FailureKind::PrinterError, "999")));
    EXPECT_TRUE(p.with([](auto& d) { return d.sent_with("LCL\x1dRB").empty(); })) << command;
    EXPECT_EQ(driver->pending()->counter, 41u);
  }
}

TEST(ElzabRecover, ByTheCounterAndTheSharedRule) {
  struct Case {
    std::uint32_t before;
    std::uint32_t printer;
    bool shared, open, last_cancelled;
    Result<std::optional<Printed>> result;
  };
  // This builds the expected ParagonUncertain failure. Its detail names both counters and then
  // each reason that applies, in a fixed order.
  const auto uncertain = [](std::string d) { return std::unexpected(Failure(FailureKind::ParagonUncertain, d)); };
  const std::optional<Printed> none;
  // An unchanged counter gives no receipt. A rise of exactly one, with no other reason, rebuilds
  // Printed with its last field false. Being shared, an open receipt or a last cancel makes the
  // result uncertain, and each of them is listed. The jump from 41 to 43 lists only those three
  // reasons.
  const Case cases[] = {
      {41, 41, false, false, false, none},
      {41, 41, true, true, false, none},  // the open receipt is cancelled
      {41, 42, false, false, false, Printed{"CAB1700000", "QR:CAB1700000/42", 42, false}},
      {41, 42, true, false, false, uncertain("printer 42, before 41, shared printer")},
      {41, 42, false, true, false, uncertain("printer 42, before 41, receipt open")},
      {41, 42, false, false, true, uncertain("printer 42, before 41, last cancelled")},
      {41, 43, true, true, true, uncertain("printer 43, before 41, shared printer, receipt open, last cancelled")},
      {4294967295u, 0, false, false, false, uncertain("printer 0, before 4294967295")},
  };
  for (const auto& c : cases) {
    Printer p;
    p.with([&](auto& d) {
      d.receipt_no = c.printer;
      d.receipt_open = c.open;
      if (c.open) d.current = emulators::ElzabEmulator::Receipt{};
      d.last_cancelled = c.last_cancelled;
      d.printed.resize(1);  // the printer's last receipt, for its QR
    });
    p.shared = c.shared;
    EXPECT_EQ(p.driver()->recover(Pending{.counter = c.before}, "A1"), c.result) << c.printer;
    // The cancel is sent only when a receipt is open and the counter has not moved, even on a
    // shared printer.
    EXPECT_EQ(p.with([](auto& d) { return d.sent_with("LCL\x1dRB").size(); }), c.open && c.printer == c.before ? 1u : 0u);
  }
}

}  // namespace
}  // namespace elzab_test
