// The exchange with the printer: sequence numbers, busy repeats, stray frames, result
// codes, and the operations other than receipts.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace elzab_test {
namespace {

using Clock = std::chrono::steady_clock;

// classify maps a result code and an optional message to a Failure. 411 and 601 both mean a daily
// report is due, and the message is ignored. For totals, a message gives "464: printer zla suma"
// and no message gives just "464". An empty message still yields "475: printer ", so empty and
// absent differ. 4120 begins with 412 yet is PrinterError, so the whole code is matched, not its
// prefix.
TEST(ElzabClassify, ResultCodes) {
  struct Case {
    std::string code;
    std::optional<std::string> message;
    Failure failure;
  };
  using enum FailureKind;
  const Case cases[] = {
      {"411", {}, Failure(DailyReportRequired)},
      {"601", "x", Failure(DailyReportRequired)},
      {"412", {}, Failure(VatMismatch, "printer error 412")},
      {"440", {}, Failure(VatMismatch, "printer error 440")},
      {"711", {}, Failure(PaperOut)},
      {"464", "zla suma", Failure(TotalsMismatch, "464: printer zla suma")},
      {"464", {}, Failure(TotalsMismatch, "464")},
      {"475", "", Failure(TotalsMismatch, "475: printer ")},
      {"450", {}, Failure(ReceiptCancelled)},
      {"448", {}, Failure(PrinterBusy, "448")},
      {"65293", {}, Failure(PrinterBusy, "65293")},
      {"999", {}, Failure(PrinterError, "999")},
      {"4120", {}, Failure(PrinterError, "4120")},
  };
  for (const auto& c : cases) EXPECT_EQ(elzab::classify(c.code, c.message), c.failure) << c.code;
}

TEST(ElzabExchange, SequenceStartsAtOneAndStrayFramesAreSkipped) {
  Printer p;
  p.with([](auto& d) {
    // XTR's reply carries the wrong sequence number and FNR's has a bad CRC. Identification must
    // still succeed by skipping both.
    d.faults = {{.command = "XTR", .action = Action::WrongSequence}, {.command = "FNR", .action = Action::BadCrc}};
  });
  auto driver = p.driver();
  const auto id = driver->identify();
  ASSERT_TRUE(id.has_value()) << id.error().detail;
  EXPECT_EQ(*id, (Identity{"ELZAB Mera", "04.12", "CAB1700000", {"23,00", "8,00", "5,00", "0,00", "", "", ""}, true}));
  ASSERT_TRUE(driver->identify().has_value());  // cached: nothing more is sent
  const auto received = p.with([](auto& d) { return d.received; });
  // The five identification requests carry 1 to 5 with no repeats. Neither faulty reply caused a
  // resend, and each request advances the number.
  ASSERT_EQ(received.size(), 5u);
  for (std::uint32_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].sequence, i + 1);
}

TEST(ElzabExchange, BusyPrinterGetsTheSameFrameAgain) {
  Printer p;
  // Three busy replies give four LDO frames, all with sequence 1. A busy repeat resends the very
  // same frame without advancing the number, and the drawer opens only once.
  p.with([](auto& d) { d.faults = {{.command = "LDO", .action = Action::Busy, .times = 3}}; });
  ASSERT_TRUE(p.driver()->open_drawer().has_value());
  const auto sent = p.with([](auto& d) { return d.sent_with("LDO"); });
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_EQ(s.sequence, 1u);
  EXPECT_EQ(p.with([](auto& d) { return d.drawer_opened; }), 1);

  // For ever busy: given up once the busy window has passed.
  p.with([](auto& d) { d.faults = {{.command = "LDO", .action = Action::Busy, .times = -1}}; });
  // The driver gives up only after at least busy_window has passed. More than six sends shows it
  // keeps retrying through the window rather than stopping after a fixed count.
  const auto start = Clock::now();
  EXPECT_EQ(p.driver()->open_drawer(), std::unexpected(Failure(FailureKind::PrinterBusy, "SL")));
  EXPECT_GE(Clock::now() - start, kFast.busy_window);
  EXPECT_GT(p.with([](auto& d) { return d.sent_with("LDO").size(); }), 6u);
}

TEST(ElzabExchange, FailuresOfTheExchange) {
  struct Case {
    Fault fault;
    Failure failure;
  };
  const Case cases[] = {
      {{.command = "LDO", .action = Action::Status, .code = "SB"},
       Failure(FailureKind::ProtocolError, "transmission status SB")},
      {{.command = "LDO", .action = Action::Code, .code = "710"}, Failure(FailureKind::PaperOut)},
      {{.command = "LDO", .action = Action::Code, .code = "464", .message = "suma"},
       Failure(FailureKind::TotalsMismatch, "464: printer suma")},
  };
  for (const auto& c : cases) {
    Printer p;
    p.with([&](auto& d) { d.faults = {c.fault}; });
    EXPECT_EQ(p.driver()->open_drawer(), std::unexpected(c.failure)) << c.fault.code;
  }
  // Silence and a link dropped before the reply both end as PrinterOffline. Only a non-empty
  // detail is required, not its wording.
  for (auto action : {Action::Silence, Action::DropBefore}) {
    Printer p;
    p.with([&](auto& d) { d.faults = {{.command = "LDO", .action = action}}; });
    const auto r = p.driver()->open_drawer();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FailureKind::PrinterOffline);
    EXPECT_FALSE(r.error().detail.empty());
  }
}

TEST(ElzabExchange, OfflinePrinterIsReadWithTheShortStatus) {
  Printer p;
  p.with([](auto& d) {
    d.online = false;
    d.code_page_name = "";  // no code page request: CP1250
    d.receipt_open = true;
    d.paper_out = true;
  });
  auto driver = p.driver();
  const auto id = driver->identify();
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(id->online);
  EXPECT_EQ(driver->status(), (DeviceStatus{.receipt_open = true, .paper_out = true}));
  // Identification sends ySR, XTR, FNR, FTR and XHR, and status() then sends a single YSR. The
  // offline printer's open receipt and lack of paper still come through.
  EXPECT_EQ(p.with([](auto& d) { return d.names(); }),
            (std::vector<std::string>{"ySR", "XTR", "FNR", "FTR", "XHR", "YSR"}));

  Printer online;
  online.with([](auto& d) {
    d.last_cancelled = true;
    d.report_due = true;
  });
  // On an online printer, last_cancelled and report_due map to last_cancelled and
  // daily_report_due.
  EXPECT_EQ(online.driver()->status(), (DeviceStatus{.last_cancelled = true, .daily_report_due = true}));
}

TEST(ElzabExchange, FailedIdentificationIsNotCached) {
  Printer p;
  p.with([](auto& d) { d.faults = {{.command = "FNR", .action = Action::Code, .code = "17"}}; });
  auto driver = p.driver();
  EXPECT_EQ(driver->identify(), std::unexpected(Failure(FailureKind::PrinterError, "17")));
  ASSERT_TRUE(driver->identify().has_value());
  // Two "ySR\x1dR2" frames, one per identify() call, show that the failed first attempt left
  // nothing cached.
  EXPECT_EQ(p.with([](auto& d) { return d.sent_with("ySR\x1dR2").size(); }), 2u);
}

TEST(ElzabDailyReport, GivesTheNumberReadBeforeTheReport) {
  Printer p;
  // 7 is the report number read before the report, while the printer's counter stands at 8
  // afterwards. The request order is ySR, RNR, RRP, then RNR again.
  EXPECT_EQ(p.driver()->daily_report(1s), 7u);
  EXPECT_EQ(p.with([](auto& d) { return d.report_no; }), 8u);
  EXPECT_EQ(p.with([](auto& d) { return d.names(); }),
            (std::vector<std::string>{"ySR", "XTR", "FNR", "FTR", "XHR", "ySR", "RNR", "RRP", "RNR"}));
}

TEST(ElzabDailyReport, UnfinishedOrRefused) {
  Printer stuck;
  stuck.with([](auto& d) { d.report_stuck = true; });
  // With a 0 ms limit the report never finishes. The last two requests show that RNR is still read
  // once after RRP before giving up.
  EXPECT_EQ(stuck.driver()->daily_report(0ms),
            std::unexpected(Failure(FailureKind::PrinterOffline, "daily report not finished in time")));
  const auto names = stuck.with([](auto& d) { return d.names(); });
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "RRP");
  EXPECT_EQ(names.back(), "RNR");

  Printer busy;
  busy.with([](auto& d) { d.receipt_open = true; });
  // An open receipt makes the check before the report answer 448, so PrinterBusy is returned and
  // RRP is never sent.
  EXPECT_EQ(busy.driver()->daily_report(1s), std::unexpected(Failure(FailureKind::PrinterBusy, "448")));
  EXPECT_TRUE(busy.with([](auto& d) { return d.sent_with("RRP").empty(); }));
}

TEST(ElzabNonfiscal, LinesAreCutBlankOnesPrintedAsOneSpace) {
  Printer p;
  p.with([](auto& d) {
    d.code_page_name = "CP852";
    d.nonfiscal_open = true;  // left open by someone else
  });
  // The 70-character line comes out as 64: the 7 characters of "Zażółć " plus 57 y. Lines of only
  // spaces and empty lines both print as a single space.
  const std::string long_line = "Zażółć " + std::string(63, 'y');
  ASSERT_TRUE(p.driver()->nonfiscal({"   ", long_line, "", "Koniec"}).has_value());
  EXPECT_EQ(p.with([](auto& d) { return d.nonfiscal_lines; }),
            (std::vector<std::string>{" ", "Zażółć " + std::string(57, 'y'), " ", "Koniec"}));
  EXPECT_EQ(p.with([](auto& d) { return d.names(); }),
            (std::vector<std::string>{"ySR", "XTR", "FNR", "FTR", "XHR", "RNP", "RNP", "RNP", "RNP", "RNP", "RNP",
                                      "RNP", "RNP"}));
  EXPECT_FALSE(p.with([](auto& d) { return d.nonfiscal_open; }));
  // The second line's payload shows each Polish letter sent as one CP852 byte. The printout left
  // open before the call is closed at the end.
  EXPECT_EQ(text(p.with([](auto& d) { return d.sent_with("RNP\x1dN"); })[1].payload),
            "RNP\x1dNAAZa\xBE\xA2\x88\x86 " + std::string(57, 'y'));
}

TEST(ElzabNonfiscal, AFailedLineClosesThePrintout) {
  Printer p;
  // The fault hits the second line with 710. Only "a" is printed, PaperOut is returned, and the
  // printout is still closed afterwards.
  p.with([](auto& d) { d.faults = {{.command = "RNP\x1dN", .nth = 2, .action = Action::Code, .code = "710"}}; });
  EXPECT_EQ(p.driver()->nonfiscal({"a", "b", "c"}), std::unexpected(Failure(FailureKind::PaperOut)));
  EXPECT_EQ(p.with([](auto& d) { return d.nonfiscal_lines; }), std::vector<std::string>{"a"});
  EXPECT_FALSE(p.with([](auto& d) { return d.nonfiscal_open; }));
}

}  // namespace
}  // namespace elzab_test
