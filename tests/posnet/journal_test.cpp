// The journal's promises on a real Posnet exchange: a sale is on paper exactly once,
// whatever is lost on the way, counted by the emulated printer.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "peers/terminal.hpp"
#include "fixture.hpp"

namespace posnet_test {
namespace {

using Commands = std::vector<std::string>;

const Value printed_121 =
    parse(R"({"buyer_nip":false,"ok":true,"qr":null,"receipt_number":"121","unique_no":"ABC12345678"})");

class Journal : public ::testing::TestWithParam<Transport> {
 protected:
  std::size_t printed() {
    return p.with([](PosnetPrinter& d) { return d.printed.size(); });
  }
  std::size_t frames() {
    return p.with([](PosnetPrinter& d) { return d.frames.size(); });
  }
  void inject(PosnetPrinter::Rule rule) {
    p.with([&](PosnetPrinter& d) { d.inject(rule); });
  }
  // What the link error looks like when the printer is gone mid-receipt.
  std::string lost_link() const {
    return p.transport == Transport::Tcp ? "printer closed the connection" : "no reply";
  }

  Printer p{GetParam()};
};

TEST_P(Journal, SameOrderAgainIsRepeatedAndSendsNothing) {
  ASSERT_EQ(p.run(receipt_job("Z-1")), printed_121);
  const auto before = frames();
  const int links = p.peer.links_opened();
  EXPECT_EQ(p.run(receipt_job("Z-1")), parse(R"({"ok":true,"receipt_number":"121","repeated":true})"));
  EXPECT_EQ(frames(), before);
  // The link is still opened first. The peer takes the connection on its own thread;
  // a pty open that writes nothing may go unnoticed by the peer.
  if (p.transport == Transport::Tcp) {
    EXPECT_TRUE(p.peer.wait_until([&](const auto& seen) { return seen.opened > links; }));
    EXPECT_EQ(p.peer.links_opened(), links + 1);
  }
  EXPECT_EQ(printed(), 1u);
  // Another order prints.
  EXPECT_EQ(p.run(receipt_job("Z-2"))["receipt_number"], "122");
  EXPECT_EQ(printed(), 2u);
}

TEST_P(Journal, ReplyToTrendLostIsRecoveredAsPrintedOnAFreshLink) {
  inject({.fault = Fault::DropAfter, .command = "trend"});
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), printed_121);
  EXPECT_EQ(printed(), 1u);
  p.with([](PosnetPrinter& d) {
    const auto rpt = d.requests("rpt");
    ASSERT_EQ(rpt.size(), 1u);
    EXPECT_EQ(rpt[0].token, d.requests("trend").at(0).token);  // asks for the reply to "trend"
    EXPECT_TRUE(fields(rpt[0]).empty());
    EXPECT_EQ(d.cancels, 0);
  });
  if (p.transport == Transport::Tcp) {
    EXPECT_EQ(p.peer.links_opened(), 2);
  }
  EXPECT_EQ(p.journal.completed, true);
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), parse(R"({"ok":true,"receipt_number":"121","repeated":true})"));
  EXPECT_EQ(printed(), 1u);
}

TEST_P(Journal, LinkLostBeforeTrendIsInterruptedAndTheRepeatPrintsOnce) {
  inject({.fault = Fault::DropBefore, .command = "trend"});
  const Value reply = p.run_fast(receipt_job("Z-1"));
  EXPECT_EQ(reply, (Value{{"ok", false}, {"error", "interrupted"}, {"detail", lost_link()}}));
  EXPECT_EQ(printed(), 0u);
  p.with([](PosnetPrinter& d) {
    EXPECT_FALSE(d.transaction.has_value());  // the half-built receipt was cancelled
    EXPECT_EQ(d.cancels, 1);
    EXPECT_EQ(d.requests("rpt").size(), 1u);
  });
  ASSERT_TRUE(p.journal.pending.has_value());
  EXPECT_EQ(p.journal.pending->stage, 1);

  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), printed_121);
  EXPECT_EQ(printed(), 1u);
  EXPECT_EQ(p.run_fast(receipt_job("Z-1"))["repeated"], true);
  EXPECT_EQ(printed(), 1u);
}

TEST_P(Journal, LinkLostDuringTheLinesCancelsOnTheFreshLink) {
  inject({.fault = Fault::DropBefore, .command = "trline", .from = 2});
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), (Value{{"ok", false}, {"error", "interrupted"}, {"detail", lost_link()}}));
  p.with([](PosnetPrinter& d) {
    EXPECT_FALSE(d.transaction.has_value());
    EXPECT_EQ(d.requests("rpt").size(), 0u);  // "trend" was never sent: nothing to ask for
    EXPECT_EQ(d.requests("strns").size(), 1u);
  });
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), printed_121);
  EXPECT_EQ(printed(), 1u);
}

TEST_P(Journal, ErrorOnASaleLineCancelsAndTheRepeatPrintsOnce) {
  for (const bool other_till : {false, true}) {
    SCOPED_TRACE(other_till ? "another till printed in between" : "nothing in between");
    Printer q{GetParam()};
    q.with([](PosnetPrinter& d) { d.inject({.fault = Fault::Error, .command = "trline", .error = 2041}); });
    EXPECT_EQ(q.run_fast(receipt_job("Z-1")),
              parse(R"({"detail":"printer error 2041","error":"totals_mismatch","ok":false,"uncertain":true})"));
    q.with([](PosnetPrinter& d) {
      EXPECT_EQ(d.commands().back(), "prncancel");
      EXPECT_FALSE(d.transaction.has_value());
      EXPECT_TRUE(d.printed.empty());
    });
    EXPECT_EQ(q.journal.pending, (Pending{0, 0, 120}));
    if (other_till) q.with([](PosnetPrinter& d) { d.another_till_prints(); });

    const Value reply = q.run_fast(receipt_job("Z-1"));
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["receipt_number"], other_till ? "122" : "121");
    q.with([](PosnetPrinter& d) { EXPECT_EQ(d.printed.size(), 1u); });
    EXPECT_EQ(q.journal.completed, true);
  }
}

// The printer refused "trend" and kept that answer for "rpt"; another till's receipt
// moves the counter before the repeat, which must still print this order.
TEST_P(Journal, RefusedTrendIsNotTakenAsPrintedWhenAnotherTillMovedTheCounter) {
  Printer q{GetParam()};
  q.with([](PosnetPrinter& d) { d.inject({.fault = Fault::Error, .command = "trend", .error = 2041}); });
  EXPECT_EQ(q.run_fast(receipt_job("Z-2"))["uncertain"], true);
  ASSERT_TRUE(q.journal.pending.has_value());
  EXPECT_EQ(q.journal.pending->stage, 1);
  q.with([](PosnetPrinter& d) {
    EXPECT_TRUE(d.printed.empty());
    d.another_till_prints();
  });

  const Value reply = q.run_fast(receipt_job("Z-2"));
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["receipt_number"], "122");
  q.with([](PosnetPrinter& d) { EXPECT_EQ(d.printed.size(), 1u); });
}

// "rpt" answered 13 leaves the receipt counter alone to tell. On a printer of our own a
// grown counter is our receipt; where other tills print too it may be theirs.
TEST_P(Journal, ForgottenEndAnswerCountsAsPrintedOnlyOnAPrinterOfOurOwn) {
  const Value uncertain = parse(
      R"({"detail":"printer 121, before 120, shared printer","error":"paragon_uncertain","ok":false,"uncertain":true})");
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared printer" : "printer of our own");
    Printer q{GetParam()};
    q.shared = shared;
    q.with([](PosnetPrinter& d) {
      d.inject({.fault = Fault::DropAfter, .command = "trend"});
      d.inject({.fault = Fault::Forgotten, .command = "rpt"});
    });
    EXPECT_EQ(q.run_fast(receipt_job("Z-1")), shared ? uncertain : printed_121);
    // Asked again, the shared printer still cannot tell, and nothing is printed twice.
    EXPECT_EQ(q.run_fast(receipt_job("Z-1")),
              shared ? uncertain : parse(R"({"ok":true,"receipt_number":"121","repeated":true})"));
    q.with([](PosnetPrinter& d) {
      EXPECT_EQ(d.printed.size(), 1u);
      EXPECT_EQ(d.cancels, 0);
    });
  }
}

TEST_P(Journal, BusyOnTrendResendsTheSameFrameAndPrintsOnce) {
  inject({.fault = Fault::Busy, .command = "trend", .times = 3});
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), printed_121);
  p.with([](PosnetPrinter& d) {
    std::vector<emulators::Bytes> ends;
    for (const auto& f : d.frames) {
      if (f.size() > 6 && std::string(f.begin() + 1, f.begin() + 6) == "trend") ends.push_back(f);
    }
    ASSERT_EQ(ends.size(), 4u);
    for (const auto& f : ends) EXPECT_EQ(f, ends[0]);  // same bytes, same token
    EXPECT_EQ(d.printed.size(), 1u);
  });
}

TEST_P(Journal, BusyToTheEndCancelsAndTheRepeatPrintsOnce) {
  inject({.fault = Fault::Busy, .command = "trend", .times = 1000});
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")),
            parse(R"({"detail":"frame error 11","error":"printer_busy","ok":false,"uncertain":true})"));
  p.with([](PosnetPrinter& d) {
    EXPECT_FALSE(d.transaction.has_value());
    EXPECT_TRUE(d.printed.empty());
    d.clear_faults();
  });
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), printed_121);
  EXPECT_EQ(printed(), 1u);
}

TEST_P(Journal, PaperRunningOutMidReceiptFailsAndTheRepeatPrintsOnceRefilled) {
  inject({.fault = Fault::PaperRunsOut, .command = "trpayment"});
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), parse(R"({"detail":"","error":"paper_out","ok":false})"));
  EXPECT_EQ(p.journal.pending, (Pending{0, 0, 120}));
  // Still out of paper: the begun receipt is cancelled and nothing more is tried.
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), parse(R"({"detail":"","error":"paper_out","ok":false})"));
  p.with([](PosnetPrinter& d) {
    EXPECT_FALSE(d.transaction.has_value());
    EXPECT_EQ(d.requests("trinit").size(), 1u);
    d.mechanism = 0;
  });
  EXPECT_EQ(p.run_fast(receipt_job("Z-1")), printed_121);
  EXPECT_EQ(printed(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Posnet, Journal, ::testing::Values(Transport::Tcp, Transport::Pty), transport_name);

// The job server's way: a network printer is shared. Our "trend" never arrived, the
// printer has no answer to repeat, and another till's receipt moved the counter: the
// sale must not be answered as printed, and the operator's word prints it once.
TEST(PosnetSharedPrinter, AnotherTillsReceiptIsNotTakenForOurs) {
  Printer p{Transport::Tcp};
  p.with([](PosnetPrinter& d) { d.inject({.fault = Fault::DropBefore, .command = "trend"}); });
  EXPECT_EQ(p.run(receipt_job("Z-1"))["error"], "interrupted");
  p.with([](PosnetPrinter& d) { d.another_till_prints(); });

  EXPECT_EQ(p.run(receipt_job("Z-1")),
            parse(R"({"detail":"printer 121, before 120, shared printer","error":"paragon_uncertain","ok":false,)"
                  R"("uncertain":true})"));
  p.with([](PosnetPrinter& d) {
    EXPECT_TRUE(d.printed.empty());
    EXPECT_EQ(d.requests("rpt").size(), 2u);
  });

  Job checked = receipt_job("Z-1");
  checked.checked = true;
  EXPECT_EQ(p.run(checked)["receipt_number"], "122");
  EXPECT_EQ(p.run(receipt_job("Z-1")), parse(R"({"ok":true,"receipt_number":"122","repeated":true})"));
  p.with([](PosnetPrinter& d) { EXPECT_EQ(d.printed.size(), 1u); });
}

// A USB adapter pulled (or the printer switched off) while the printer works on
// "trend": the line is hung up and every read gives nothing at once. The job learns
// within a read that the line is gone and asks the printer on a fresh link, as after
// any broken link, instead of reading the dead line through the 60 s wait.
TEST(PosnetHungUpLine, TheJobAnswersAtOnceAndTheRepeatPrintsOnce) {
  if (!peers::can_hang_up()) GTEST_SKIP() << "hanging up a terminal takes CAP_SYS_ADMIN";
  const auto thread_cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  Printer p{Transport::Pty};
  p.with([](PosnetPrinter& d) { d.inject({.fault = Fault::Silent, .command = "trend"}); });
  bool hung_up = false;
  std::thread pull([&] {
    if (p.peer.wait_until([&](const auto&) { return !p.device.requests("trend").empty(); }, 20s)) {
      hung_up = peers::hang_up(p.peer.pty_path());
    }
  });
  const auto before = thread_cpu();
  const Value reply = p.run(receipt_job("H-1"));  // the production limits: 60 s for "trend"
  const auto spent = thread_cpu() - before;
  pull.join();
  ASSERT_TRUE(hung_up) << "the printer never saw \"trend\"";
  EXPECT_EQ(reply, (Value{{"ok", false}, {"error", "interrupted"}, {"detail", "printer closed the connection"}}));
  EXPECT_LT(spent, 10s) << "the dead line was read at full speed";
  p.with([](PosnetPrinter& d) {
    EXPECT_TRUE(d.printed.empty());
    EXPECT_FALSE(d.transaction.has_value());  // cancelled on the fresh link
  });

  EXPECT_EQ(p.run(receipt_job("H-1")), printed_121);
  EXPECT_EQ(p.run(receipt_job("H-1"))["repeated"], true);
  p.with([](PosnetPrinter& d) { EXPECT_EQ(d.printed.size(), 1u); });
}

}  // namespace
}  // namespace posnet_test
