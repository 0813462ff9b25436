// Receipt jobs through the job runner, over TCP and the pty, counting what the printer
// put on paper: never twice, never silently lost.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace elzab_test {
namespace {

const Value kPrinted42 =
    parse(R"({"buyer_nip":false,"ok":true,"qr":"QR:CAB1700000/42","receipt_number":"42","unique_no":"CAB1700000"})");

std::size_t on_paper(Printer& p) {
  return p.with([](auto& d) { return d.printed.size(); });
}

TEST(ElzabJobs, PrintedOnceAndTheSameOrderAnsweredRepeated) {
  Printer p;
  EXPECT_EQ(p.run(receipt_job("A1")), kPrinted42);
  EXPECT_EQ(p.run(receipt_job("A1")),
            parse(R"({"ok":true,"receipt_number":"42","repeated":true})"));
  EXPECT_EQ(on_paper(p), 1u);
}

TEST(ElzabJobs, LinkLostWithinTheReceiptIsCancelledThenPrintedOnceOnTheNextJob) {
  const Fault faults[] = {
      {.command = "LIT", .nth = 2, .action = Action::DropBefore},
      {.command = "LBP\x1dKA3", .action = Action::DropAfter},  // the change entry
  };
  for (const auto& fault : faults) {
    Printer p;
    p.with([&](auto& d) { d.faults = {fault}; });
    const auto reply = p.run(receipt_job("A1"));
    EXPECT_EQ(reply["error"], "interrupted") << reply.dump();
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(p.with([](auto& d) { return d.sent_with("LCL\x1dRB").size(); }), 1u) << "cancelled on the fresh link";
    EXPECT_EQ(on_paper(p), 0u);
    ASSERT_TRUE(p.journal.pending.has_value());

    EXPECT_EQ(p.run(receipt_job("A1")), kPrinted42);
    EXPECT_EQ(on_paper(p), 1u);
    EXPECT_EQ(p.with([](auto& d) { return d.printed[0].lines.size(); }), 2u);
  }
}

TEST(ElzabJobs, BusySaleLineIsResentWithItsSequenceNumber) {
  Printer p;
  p.with([](auto& d) { d.faults = {{.command = "LIT", .action = Action::Busy, .times = 2}}; });
  EXPECT_EQ(p.run(receipt_job("A1")), kPrinted42);
  const auto lines = p.with([](auto& d) { return d.sent_with("LIT"); });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].sequence, lines[1].sequence);
  EXPECT_EQ(lines[0].sequence, lines[2].sequence);
  EXPECT_EQ(lines[0].payload, lines[2].payload);
  EXPECT_EQ(lines[3].sequence, lines[0].sequence + 1);
  EXPECT_EQ(p.with([](auto& d) { return d.printed[0].lines.size(); }), 2u);
}

// The link lost once the receipt was closed: on a printer of its own the counter tells;
// on the network another till may have moved it, so only the operator can tell.
TEST(ElzabJobs, SharedFlagFromTheSettingsDecidesRecovery) {
  for (const bool network : {true, false}) {
    Printer p{network ? Transport::Tcp : Transport::Pty};
    // Lost on the receipt number read right after the closing.
    p.with([](auto& d) { d.faults = {{.command = "SER", .nth = 2, .action = Action::DropAfter}}; });
    const auto reply = p.run(receipt_job("A1"));
    if (!network) {
      EXPECT_EQ(reply, kPrinted42);
      EXPECT_EQ(p.run(receipt_job("A1")), parse(R"({"ok":true,"receipt_number":"42","repeated":true})"));
      EXPECT_EQ(on_paper(p), 1u);
      continue;
    }
    const auto uncertain = parse(
        R"({"detail":"printer 42, before 41, shared printer","error":"paragon_uncertain","ok":false,"uncertain":true})");
    EXPECT_EQ(reply, uncertain);
    EXPECT_EQ(p.run(receipt_job("A1")), uncertain);
    EXPECT_EQ(on_paper(p), 1u);

    auto checked = receipt_job("A1");
    checked.checked = true;
    EXPECT_EQ(p.run(checked)["receipt_number"], "43");
    EXPECT_EQ(on_paper(p), 2u);
  }
}

TEST(ElzabJobs, ClosingAppliedThenLinkLostOnThePtyIsRecoveredAsPrinted) {
  Printer p{Transport::Pty};
  p.with([](auto& d) { d.faults = {{.command = "LCL\x1dRA", .action = Action::DropAfter}}; });
  EXPECT_EQ(p.run_fast(receipt_job("A1"), 1s), kPrinted42);
  EXPECT_EQ(on_paper(p), 1u);
  EXPECT_TRUE(p.journal.completed);
  EXPECT_EQ(p.peer.links_opened(), 2);
}

}  // namespace
}  // namespace elzab_test
