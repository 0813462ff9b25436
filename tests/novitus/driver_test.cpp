// The Novitus driver's own operations against the emulator: picking replies out of
// what the printer sends, identity and status, drawer, daily report and printouts.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "bridge/fiscal/link/link.hpp"
#include "peers/loopback.hpp"

namespace novitus_test {
namespace {

// Each TEST_F gets a fresh Printer from the shared fixture, which reaches the emulator over TCP
// unless a test switches transport.
class Driver : public ::testing::Test {
 protected:
  Printer p;
};

// The reply a "status" job is expected to give on a default emulator. Cases that reset the
// emulator before running compare against it.
const char* kStatus =
    R"({"daily_report_due":false,"firmware":"2.04","model":"Novitus Deon","ok":true,"online":true,"paper_out":false,)"
    R"("rates":{"A":"23,00","B":"8,00","C":"5,00","D":"0,00","E":"=","F":"?","G":"?"},"receipt_open":false,)"
    R"("unique_no":"BFE12345678"})";

// Each case sets a reply shape on the emulator, and the status reply must be identical over TCP
// and over the pty. Stray or corrupt packets, a missing CRC or a leading line break must all be
// skipped on the way to the real reply.
TEST_F(Driver, RepliesArePickedOutOfWhateverThePrinterSends) {
  struct Case {
    const char* what;
    std::function<void(NovitusPrinter&)> shape;
  };
  const Case cases[] = {
      {"plain", [](NovitusPrinter&) {}},
      {"without crc", [](NovitusPrinter& d) { d.reply_crc = false; }},
      {"leading line break outside the crc", [](NovitusPrinter& d) { d.leading_break = true; }},
      {"unrelated packet first",
       [](NovitusPrinter& d) { d.before_reply = {NovitusPrinter::unrelated_packet()}; }},
      {"corrupt packet first", [](NovitusPrinter& d) { d.before_reply = {NovitusPrinter::corrupt_packet()}; }},
      {"deeply nested junk first",
       [](NovitusPrinter& d) { d.before_reply = {NovitusPrinter::deep_junk_packet(1000), "garbage<pack"}; }},
  };
  for (const auto& c : cases) {
    p.with([&](NovitusPrinter& d) {
      // The emulator is reset before each shape so that no setting from an earlier case carries
      // over.
      d = NovitusPrinter{};
      c.shape(d);
    });
    for (const Transport via : {Transport::Tcp, Transport::Pty}) {
      p.transport = via;
      EXPECT_EQ(p.run(Job{.action = "status"}), parse(kStatus)) << c.what;
    }
  }
}

TEST_F(Driver, OnlyCorruptRepliesEndAsNoReply) {
  p.with([](NovitusPrinter& d) { d.corrupt_replies = true; });
  // run_fast's short limits keep this case brief; when every reply is corrupt, the drawer job ends
  // as an offline printer, not a protocol error.
  EXPECT_EQ(p.run_fast(Job{.action = "drawer"}), parse(R"({"detail":"no reply","error":"printer_offline","ok":false})"));
}

// A printer that never stops talking must not hold the fiscal journal for ever.
TEST(Query, EndsWithinItsLimitWhileUnrelatedPacketsKeepComing) {
  peers::Listener listener;
  std::atomic<bool> stop = false;
  std::thread chatter([&] {
    const auto fd = listener.accept();
    const std::string noise = NovitusPrinter::unrelated_packet();
    // The loop breaks once a send fails, so the thread ends when the driver's side closes.
    // MSG_NOSIGNAL turns a closed connection into an error here instead of SIGPIPE.
    for (int i = 0; i < 5000 && !stop; ++i) {  // about ten seconds at most
      if (::send(fd.get(), noise.data(), noise.size(), MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(2ms);
    }
  });
  auto link = link::tcp("127.0.0.1", listener.port(), 1000ms);
  ASSERT_TRUE(link.has_value());
  // Both limits are 100 ms and the printer is not shared.
  novitus::Novitus driver(std::move(*link), Limits{.reply = 100ms, .long_reply = 100ms, .report_poll = 1ms},
                          /*shared=*/false);
  // The query gets a 100 ms limit while packets keep arriving every 2 ms. Only a limit counted
  // across all reads, not a wait restarted after each packet, can end it with "no reply".
  const auto r = driver.query(novitus_xml::El::make_short("dle"), 100ms);
  const bool still_talking = !stop.exchange(true);
  chatter.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Failure(FailureKind::PrinterOffline, "no reply"));
  EXPECT_TRUE(still_talking) << "the query only ended because the printer went quiet";
}

TEST_F(Driver, IdentityRatesAndTheCacheOfOneDriver) {
  p.with([](NovitusPrinter& d) {
    // The second A replaces the first, and spaces and the percent sign are dropped, so "23.00"
    // comes out as "23,00". "zw" passes unchanged, and the slots E to G end as "?".
    d.rates = {{"A", "5%"}, {"A", " 23.00 % "}, {" B ", "8"}, {"C", "zw"}, {"d", "1"}, {"", "2"}, {"D", "FREE"},
               {"E", ""}};
  });
  auto driver = p.driver();
  const auto id = driver->identify();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->rates, (std::array<std::string, 7>{"23,00", "8,00", "zw", "=", "?", "?", "?"}));
  EXPECT_EQ(id->model, "Novitus Deon");
  EXPECT_EQ(id->unique_no, "BFE12345678");
  EXPECT_TRUE(id->online);
  // A second identify returns the same value, and the emulator saw a single deviceinfo request, so
  // one driver asks for its identity only once.
  EXPECT_EQ(driver->identify(), id);
  EXPECT_EQ(p.with([](NovitusPrinter& d) { return d.elements("deviceinfo").size(); }), 1u);
}

TEST_F(Driver, StatusFlags) {
  struct Case {
    std::function<void(NovitusPrinter&)> state;
    DeviceStatus expected;
  };
  // Only error code 1116 sets daily_report_due, while code 8 and a mechanism error leave every
  // flag clear. A "Canceled" last transaction sets last_cancelled.
  const Case cases[] = {
      {[](NovitusPrinter&) {}, {}},
      {[](NovitusPrinter& d) { d.last_error = "1116"; }, {.daily_report_due = true}},
      {[](NovitusPrinter& d) { d.last_error = "8"; }, {}},
      {[](NovitusPrinter& d) { d.paper_out = true; }, {.paper_out = true}},
      {[](NovitusPrinter& d) { d.mechanism_error = true; }, {}},
      {[](NovitusPrinter& d) { d.receipt_open = true; }, {.receipt_open = true}},
      {[](NovitusPrinter& d) { d.last.state = "Canceled"; }, {.last_cancelled = true}},
  };
  for (const auto& c : cases) {
    p.with([&](NovitusPrinter& d) {
      d = NovitusPrinter{};
      c.state(d);
    });
    // A fresh driver is used for each case, so no cached state from an earlier case can affect the
    // flags.
    EXPECT_EQ(p.driver()->status(), c.expected);
  }
}

TEST_F(Driver, DrawerOpensAndTheStateIsRead) {
  // The drawer job is run over the pty, and the job ends with a dle request that reads the printer
  // state.
  p.transport = Transport::Pty;
  EXPECT_EQ(p.run(Job{.action = "drawer"}), parse(R"({"ok":true})"));
  p.with([](NovitusPrinter& d) {
    EXPECT_EQ(d.drawers_opened, 1);
    EXPECT_EQ(d.received.back().name, "dle");
  });
}

TEST_F(Driver, DailyReport) {
  struct Case {
    const char* what;
    std::function<void(NovitusPrinter&)> state;
    const char* reply;
  };
  // The first case expects report number "8" after three polls. Without a printer error, a report
  // that never shows up becomes an offline failure once the 200 ms report limit passes, but the
  // code 1116 turns it into daily_report_required even with blanks around it. A receipt that is
  // open, or a printer date that is short or not ASCII, stops the job before any report is sent.
  const Case cases[] = {
      {"count grows on the third poll", [](NovitusPrinter& d) { d.report_after_polls = 3; },
       R"({"ok":true,"report_number":"8"})"},
      {"never grows, no printer error", [](NovitusPrinter& d) { d.report_never = true; },
       R"({"detail":"daily report not finished in time","error":"printer_offline","ok":false})"},
      {"never grows, printer error",
       [](NovitusPrinter& d) {
         d.report_never = true;
         d.last_error = " 1116 ";
       },
       R"({"detail":"","error":"daily_report_required","ok":false})"},
      {"receipt open", [](NovitusPrinter& d) { d.receipt_open = true; },
       R"({"detail":"receipt open","error":"printer_busy","ok":false})"},
      {"date too short", [](NovitusPrinter& d) { d.date = "2026-12-1"; },
       R"({"detail":"printer date","error":"protocol_error","ok":false})"},
      {"date not ASCII", [](NovitusPrinter& d) { d.date = "2026-12-1\xb9 10:00"; },
       R"({"detail":"printer date","error":"protocol_error","ok":false})"},
  };
  for (const auto& c : cases) {
    p.with([&](NovitusPrinter& d) {
      d = NovitusPrinter{};
      c.state(d);
    });
    EXPECT_EQ(p.run_fast(Job{.action = "daily_report"}, 200ms), parse(c.reply)) << c.what;
  }
  // The last case sent no report; the first sent the printer's own date.
  p.with([](NovitusPrinter& d) { EXPECT_TRUE(d.elements("report").empty()); });
  p.with([](NovitusPrinter& d) { d = NovitusPrinter{}; });
  EXPECT_EQ(p.run_fast(Job{.action = "daily_report"}), parse(R"({"ok":true,"report_number":"8"})"));
  p.with([](NovitusPrinter& d) {
    ASSERT_EQ(d.elements("report").size(), 1u);
    EXPECT_EQ(d.elements("report")[0].attrs,
              (std::vector<std::pair<std::string, std::string>>{{"type", "daily"}, {"date", "2026-12-14"}}));
  });
}

TEST_F(Driver, DailyReportWithAReceiptOpenSendsNothingAfterTheTransactionState) {
  p.with([](NovitusPrinter& d) { d.receipt_open = true; });
  // Only the transaction-state request reaches the printer before the open receipt stops the
  // report.
  EXPECT_EQ(p.driver()->daily_report(100ms).error(), Failure(FailureKind::PrinterBusy, "receipt open"));
  p.with([](NovitusPrinter& d) {
    ASSERT_EQ(d.received.size(), 1u);
    EXPECT_EQ(d.received[0].attr("action"), "transaction");
  });
}

TEST_F(Driver, NonfiscalLinesAreCleanedCutAndKept) {
  const std::string hundred(100, 'w');
  const Value reply = p.run(Job{.action = "nonfiscal", .lines = {"", hundred, "a\tb\n c", "Zażółć"}});
  EXPECT_EQ(reply, parse(R"({"ok":true})"));
  p.with([&](NovitusPrinter& d) {
    ASSERT_EQ(d.printouts.size(), 1u);
    // An empty line is sent as a single space, 100 characters are cut to 64, a tab, a line break
    // and the blank after it become single spaces, and the six letters of the last line reach the
    // printer as six single bytes.
    EXPECT_EQ(d.printouts[0], (std::vector<std::string>{" ", std::string(64, 'w'), "a b c", "Za\xbf\xf3\xb3\xe6"}));
    // The printout is the next-to-last packet, because the state check that follows it is the
    // last.
    const auto& packet = d.packets[d.packets.size() - 2];
    EXPECT_NE(packet.find(R"(<nonfiscalprintout nonfiscalheader="yes"><line>&#32;</line><line>ww)"),
              std::string::npos);
    EXPECT_EQ(d.received.back().name, "dle");  // then the state is checked
  });
}

TEST_F(Driver, APrintoutTooLongForOnePacketSendsNothing) {
  // A hundred lines of 64 characters are already 6,400 characters of text, so the packet is
  // refused before anything is written: the emulator received no element and counted no oversized
  // packet.
  const std::vector<std::string> lines(100, std::string(64, 'x'));
  EXPECT_EQ(p.run(Job{.action = "nonfiscal", .lines = lines}),
            parse(R"({"detail":"packet longer than the printer's buffer","error":"protocol_error","ok":false})"));
  p.with([](NovitusPrinter& d) {
    EXPECT_TRUE(d.received.empty());
    EXPECT_EQ(d.oversized_packets, 0);
  });
}

TEST_F(Driver, NonfiscalReportsPaperOut) {
  p.with([](NovitusPrinter& d) { d.paper_out = true; });
  // Paper out is reported with its own error and an empty detail.
  EXPECT_EQ(p.run(Job{.action = "nonfiscal", .lines = {"x"}}),
            parse(R"({"detail":"","error":"paper_out","ok":false})"));
}

TEST_F(Driver, AbortAskingAnOfflinePrinterSendsNothingMore) {
  // The driver is made while the printer still answers, so opening the link succeeds. The emulator
  // goes silent only afterwards, for the abort.
  auto driver = p.driver(Limits{.reply = 100ms, .long_reply = 100ms, .report_poll = 1ms});
  p.with([](NovitusPrinter& d) { d.silent = true; });
  EXPECT_EQ(driver->abort("x"), Failure(FailureKind::PrinterOffline, "no reply"));
  p.with([](NovitusPrinter& d) {
    // After the unanswered "error" element, abort sends nothing more and returns the offline
    // failure.
    ASSERT_EQ(d.received.size(), 1u);
    EXPECT_EQ(d.received[0].name, "error");
  });
}

}  // namespace
}  // namespace novitus_test
