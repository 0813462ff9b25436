// The promises of a receipt job on a Novitus printer, end to end through the job
// runner: printed once, confirmed by the printer, and never twice after a lost link.

#include <gtest/gtest.h>

#include <limits>

#include "fixture.hpp"

namespace novitus_test {
namespace {

using Element = NovitusPrinter::Element;

// Packets of one receipt job on a fresh driver: device, checkout and rates
// (identity), printer state, transaction state, last receipt, the item packet,
// transaction state again, then the payments with the close.
constexpr int kFinalPacket = 9;

Value printed_reply(int number) {
  Value v = parse(R"({"buyer_nip":false,"ok":true,"qr":null,"unique_no":"BFE12345678"})");
  v["receipt_number"] = std::to_string(number);
  return v;
}

std::vector<std::string> names_from_begin(const std::vector<Element>& received) {
  std::vector<std::string> out;
  bool begun = false;
  for (const auto& e : received) {
    begun = begun || (e.name == "receipt" && e.attr("action") == "begin");
    if (begun) out.push_back(e.name + (e.attr("action").empty() ? "" : ":" + e.attr("action")));
  }
  return out;
}

class ReceiptOver : public ::testing::TestWithParam<Transport> {
 protected:
  Printer p{GetParam()};
};

TEST_P(ReceiptOver, ConfirmedByTheLastTransactionThenAnsweredRepeated) {
  Job job = receipt_job("A-1");
  job.cashier = "Ala";
  EXPECT_EQ(p.run(job), printed_reply(42));
  p.with([](NovitusPrinter& d) {
    EXPECT_EQ(d.receipts_printed, 1);
    EXPECT_EQ(names_from_begin(d.received),
              (std::vector<std::string>{"receipt:begin", "item:sale", "item:sale", "info:transaction", "payment:add",
                                        "payment:add", "receipt:close", "info:lasttransaction"}));
    const auto items = d.elements("item");
    EXPECT_EQ(items[0].attrs, (std::vector<std::pair<std::string, std::string>>{
                                  {"name", "Kawa czarna"}, {"quantity", "2"}, {"ptu", "A"}, {"price", "12.50"},
                                  {"total", "25.00"}, {"action", "sale"}}));
    const auto payments = d.elements("payment");
    EXPECT_EQ(payments[0].attr("type"), "cash");  // cash first, as merged
    EXPECT_EQ(payments[0].attr("value"), "30.00");  // the change folded in
    EXPECT_EQ(payments[1].attr("type"), "card");
    const auto close = d.elements("receipt").back();
    EXPECT_EQ(close.attrs, (std::vector<std::pair<std::string, std::string>>{
                               {"action", "close"}, {"systemno", "A-1"}, {"total", "30.00"}, {"cashier", "Ala"}}));
  });

  const auto before = p.with([](NovitusPrinter& d) { return d.received.size(); });
  EXPECT_EQ(p.run(job), parse(R"({"ok":true,"receipt_number":"42","repeated":true})"));
  p.with([&](NovitusPrinter& d) {
    EXPECT_EQ(d.receipts_printed, 1);
    EXPECT_EQ(d.received.size(), before);  // nothing sent beyond opening the link
  });
}

INSTANTIATE_TEST_SUITE_P(Novitus, ReceiptOver, ::testing::Values(Transport::Tcp, Transport::Pty), transport_name);

class Receipts : public ::testing::Test {
 protected:
  Printer p;
};

TEST_F(Receipts, LinkLostAfterTheCloseWasAppliedIsFoundPrintedBySystemNumber) {
  p.with([](NovitusPrinter& d) { d.drop_after_packet = kFinalPacket; });
  EXPECT_EQ(p.run(receipt_job("B-1")), printed_reply(42));
  EXPECT_EQ(p.with([](NovitusPrinter& d) { return d.receipts_printed; }), 1);
  EXPECT_EQ(p.run(receipt_job("B-1")), parse(R"({"ok":true,"receipt_number":"42","repeated":true})"));
  EXPECT_EQ(p.with([](NovitusPrinter& d) { return d.receipts_printed; }), 1);
}

TEST_F(Receipts, LinkLostBeforeTheCloseIsCancelledAndPrintedOnceByTheNextJob) {
  p.with([](NovitusPrinter& d) { d.drop_before_packet = kFinalPacket; });
  const Value first = p.run(receipt_job("C-1"));
  EXPECT_EQ(first["error"], "interrupted");
  // The link's own text; which one depends on whether the close or our next write came first.
  EXPECT_TRUE(first["detail"] == "printer closed the connection" || first["detail"] == "Connection reset by peer" ||
              first["detail"] == "Broken pipe")
      << first["detail"];
  EXPECT_TRUE(p.wait_until([](NovitusPrinter& d) { return !d.receipt_open; }))
      << "the half receipt was cancelled";
  p.with([](NovitusPrinter& d) {
    EXPECT_EQ(d.receipts_printed, 0);
    EXPECT_EQ(d.elements("payment").size(), 0u);
  });
  EXPECT_EQ(p.run(receipt_job("C-1")), printed_reply(42));
  EXPECT_EQ(p.with([](NovitusPrinter& d) { return d.receipts_printed; }), 1);
}

// On a serial line nothing but this till prints; on the network see NovitusOtherTills.
TEST(NovitusSerial, WithoutAnOrderIdAGrownCounterMeansPrinted) {
  Printer p{Transport::Pty};  // a dropped pty goes quiet: short waits
  p.with([](NovitusPrinter& d) { d.drop_after_packet = kFinalPacket; });
  EXPECT_EQ(p.run_fast(receipt_job(std::nullopt)), printed_reply(42));
  EXPECT_EQ(p.with([](NovitusPrinter& d) { return d.elements("receipt").back().attr("systemno"); }), "");
  // Nothing to recognise a repeat by: the same job prints again.
  EXPECT_EQ(p.run_fast(receipt_job(std::nullopt)), printed_reply(43));
  EXPECT_EQ(p.with([](NovitusPrinter& d) { return d.receipts_printed; }), 2);
}

TEST_F(Receipts, ARejectedItemAbortsWithThePrintersError) {
  p.with([](NovitusPrinter& d) { d.reject_item = {{2, "17"}}; });
  EXPECT_EQ(p.run(receipt_job("D-1")),
            parse(R"({"detail":"printer error 17","error":"totals_mismatch","ok":false,"uncertain":true})"));
  p.with([](NovitusPrinter& d) {
    EXPECT_EQ(d.receipts_printed, 0);
    EXPECT_TRUE(d.elements("payment").empty());
  });
}

TEST_F(Receipts, ARejectedCloseIsCancelled) {
  p.with([](NovitusPrinter& d) { d.reject_close = "51"; });
  EXPECT_EQ(p.run(receipt_job("E-1")),
            parse(R"({"detail":"printer error 51","error":"totals_mismatch","ok":false,"uncertain":true})"));
  EXPECT_TRUE(p.wait_until([](NovitusPrinter& d) { return !d.receipt_open; }));
  p.with([](NovitusPrinter& d) {
    EXPECT_EQ(d.receipts_printed, 0);
    EXPECT_EQ(d.elements("receipt").back().attr("action"), "cancel");
  });
}

TEST_F(Receipts, ALaggingConfirmationIsUncertainAndTheRepeatFindsItPrinted) {
  p.with([](NovitusPrinter& d) { d.lag_last_transaction = 1; });
  EXPECT_EQ(p.run_fast(receipt_job("F-1")),
            parse(R"({"detail":"receipt not closed","error":"printer_error","ok":false,"uncertain":true})"));
  EXPECT_EQ(p.run_fast(receipt_job("F-1")), printed_reply(42));
  EXPECT_EQ(p.with([](NovitusPrinter& d) { return d.receipts_printed; }), 1);
}

// A report that stays behind the printer must never lead to a second print: while it
// shows the receipt before ours although the counter moved, the answer is uncertain.
TEST_F(Receipts, AStaleLastTransactionIsUncertainUntilItCatchesUp) {
  const Value not_closed =
      parse(R"({"detail":"receipt not closed","error":"printer_error","ok":false,"uncertain":true})");
  const Value behind = parse(
      R"({"detail":"printer 42, before 41, last transaction 41","error":"paragon_uncertain","ok":false,"uncertain":true})");
  struct Case {
    const char* what;
    int stale_reads;
    bool answer_lost;  // the link breaks once the close was applied
    std::vector<Value> replies;
  };
  const Case cases[] = {
      {"stale for the confirmation and for the repeat's recovery", 2, false,
       {not_closed, behind, printed_reply(42)}},
      {"answer lost, stale for the recovery on a fresh link", 1, true, {behind, printed_reply(42)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Printer b;
    b.with([&](NovitusPrinter& d) {
      d.lag_last_transaction = c.stale_reads;
      if (c.answer_lost) d.drop_after_packet = kFinalPacket;
    });
    for (const Value& expected : c.replies) {
      EXPECT_EQ(b.run_fast(receipt_job("S-1")), expected);
      EXPECT_EQ(b.with([](NovitusPrinter& d) { return d.receipts_printed; }), 1);
    }
  }
}

TEST_F(Receipts, AmountsAreCheckedBeforeAnyReceiptPacket) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    Receipt receipt;
    const char* detail;
  };
  const Line big{"Big", "1", max, max, 0, max, "A"};
  const Line one{"One", "1", 1, 1, 0, 1, "A"};
  const Case cases[] = {
      {"lines overflow", Receipt{.lines = {big, one}, .total = std::numeric_limits<std::int64_t>::min(),
                                 .payments = {{"cash", 1}}},
       "receipt lines"},
      {"lines do not add up", Receipt{.lines = {one, one}, .total = 3, .payments = {{"cash", 3}}}, "receipt lines"},
      {"no lines", Receipt{.lines = {}, .total = 0, .payments = {}}, "receipt lines"},
      {"payments overflow", Receipt{.lines = {one}, .total = 1, .payments = {{"cash", max}, {"cash", 1}}},
       "payments"},
      {"change overflows cash", Receipt{.lines = {one}, .total = 1, .payments = {{"cash", max}}, .change = 1},
       "payments"},
  };
  for (const auto& c : cases) {
    Job job = receipt_job("G-1");
    job.receipt = c.receipt;
    const Value reply = p.run(job);
    EXPECT_EQ(reply["error"], "totals_mismatch") << c.what;
    EXPECT_EQ(reply["detail"], c.detail) << c.what;
    EXPECT_FALSE(reply.contains("uncertain")) << c.what;  // nothing can be on paper
  }
  p.with([](NovitusPrinter& d) {
    EXPECT_TRUE(d.elements("receipt").empty());
    EXPECT_TRUE(d.elements("item").empty());
  });
}

TEST_F(Receipts, AQuantityWithACommaStopsBeforeAnyReceiptPacket) {
  Job job = receipt_job("H-1");
  job.receipt->lines[1].quantity = "1,5";
  const Value reply = p.run(job);
  EXPECT_EQ(reply["error"], "totals_mismatch");
  EXPECT_EQ(reply["detail"], "quantity 1,5");
  p.with([](NovitusPrinter& d) {
    EXPECT_TRUE(d.elements("receipt").empty());
    EXPECT_EQ(d.elements("info").back().attr("action"), "checkout");  // the last receipt number was read
  });
}

TEST_F(Receipts, ALongReceiptTravelsInSeveralPacketsWithinTheBuffer) {
  Receipt many;
  for (int i = 1; i <= 150; ++i) many.lines.push_back(Line{"Kawa " + std::to_string(i), "1", 1250, 1250, 0, 1250, "A"});
  many.total = 1250 * 150;
  many.payments = {{"card", 1000}, {"cash", many.total - 1000}};
  Job job = receipt_job("I-1", many);
  for (auto& l : job.receipt->lines) l.name = std::string(70, 'x') + " & <" + l.name + ">";
  EXPECT_EQ(p.run(job), printed_reply(42));
  p.with([](NovitusPrinter& d) {
    EXPECT_EQ(d.receipts_printed, 1);
    EXPECT_EQ(d.oversized_packets, 0);
    EXPECT_EQ(d.elements("item").size(), 150u);
    std::vector<std::string> receipt_packets;
    for (const auto& p : d.packets) {
      EXPECT_LE(p.size(), 5000u);
      if (p.find("<item ") != std::string::npos || p.find("<payment ") != std::string::npos) {
        receipt_packets.push_back(p);
      }
    }
    ASSERT_GE(receipt_packets.size(), 4u);
    EXPECT_NE(receipt_packets.front().find(R"(<receipt action="begin" mode="online"></receipt><item )"),
              std::string::npos);
    for (std::size_t i = 0; i + 1 < receipt_packets.size(); ++i) {
      EXPECT_EQ(receipt_packets[i].find("<payment "), std::string::npos);
      EXPECT_EQ(receipt_packets[i].find("close"), std::string::npos);
    }
    const std::string& last = receipt_packets.back();
    EXPECT_EQ(last.find("<item "), std::string::npos);
    EXPECT_NE(last.find("<payment "), std::string::npos);
    EXPECT_NE(last.find(R"(<receipt action="close")"), std::string::npos);
  });
}

// ---- recovery on its own driver ----

TEST_F(Receipts, RecoveryBySystemNumberNeedsAReceiptAfterTheCounter) {
  const Pending marker{0, 0, 41};
  p.with([](NovitusPrinter& d) { d.last = {42, "close", "J-1"}; });
  auto found = p.driver()->recover(marker, "J-1");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->receipt_number, 42u);
  EXPECT_EQ((*found)->unique_no, "BFE12345678");

  // The same system number on the receipt that was last before this one began is
  // another order's (ids can share their first 30 kept characters): this one never
  // closed, and its open receipt is cancelled.
  for (const auto& order : {std::optional<std::string>("J-1"), std::optional<std::string>()}) {
    SCOPED_TRACE(order.value_or("no order id"));
    p.with([&](NovitusPrinter& d) {
      d.last = {41, "close", order.value_or("")};
      d.receipt_open = true;
    });
    auto not_printed = p.driver()->recover(marker, order);
    ASSERT_TRUE(not_printed.has_value());
    EXPECT_FALSE(not_printed->has_value());
    EXPECT_TRUE(p.wait_until([](NovitusPrinter& d) { return !d.receipt_open; }));
    p.with([](NovitusPrinter& d) {
      const auto receipts = d.elements("receipt");
      ASSERT_FALSE(receipts.empty());
      EXPECT_EQ(receipts.back().attr("action"), "cancel");
    });
  }
}

// Structured ids share their first 30 characters, and blanks do not count: two orders
// with one system number. The second order's link breaks as its final packet goes out
// (before the printer takes it, or after); the page repeats the job after a failure.
TEST(NovitusSameSystemNumber, TheOtherOrdersReceiptIsNeverTakenForThisOne) {
  struct Ids {
    const char* first;
    const char* second;
    const char* systemno;
  };
  const Ids pairs[] = {
      {"SHOP-0001-TILL-01-2025-01-15-000123", "SHOP-0001-TILL-01-2025-01-15-000124",
       "SHOP-0001-TILL-01-2025-01-15-0"},
      {"TABLE 12", "TABLE12", "TABLE12"},
  };
  for (const auto& ids : pairs) {
    for (const bool close_arrived : {false, true}) {
      SCOPED_TRACE(std::string(ids.second) + (close_arrived ? ", close applied" : ", close lost"));
      Printer b;
      EXPECT_EQ(b.run(receipt_job(ids.first)), printed_reply(42));
      b.with([&](NovitusPrinter& d) {
        ASSERT_EQ(d.closed.back().systemno, ids.systemno);
        (close_arrived ? d.drop_after_packet : d.drop_before_packet) = d.packets_seen + kFinalPacket;
      });

      const Value first = b.run(receipt_job(ids.second));
      if (close_arrived) {
        EXPECT_EQ(first, printed_reply(43));
      } else {
        EXPECT_EQ(first["ok"], false) << first;
        EXPECT_EQ(first["error"], "interrupted") << first;
        EXPECT_TRUE(b.wait_until([](NovitusPrinter& d) { return !d.receipt_open; })) << "the half receipt stays open";
        EXPECT_EQ(b.with([](NovitusPrinter& d) { return d.receipts_printed; }), 1);
        EXPECT_EQ(b.run(receipt_job(ids.second)), printed_reply(43));
      }
      b.with([&](NovitusPrinter& d) {
        EXPECT_EQ(d.receipts_printed, 2);
        EXPECT_EQ(d.closed.back().systemno, ids.systemno);
        EXPECT_FALSE(d.receipt_open);
      });
      EXPECT_EQ(b.run(receipt_job(ids.second)), parse(R"({"ok":true,"receipt_number":"43","repeated":true})"));
      EXPECT_EQ(b.with([](NovitusPrinter& d) { return d.receipts_printed; }), 2);
    }
  }
}

// Another till on the same printer closed a receipt after this order's receipt
// began: this one may be printed just before it, so only the operator can tell.
TEST_F(Receipts, RecoveryBehindAnotherOrdersNewerReceiptIsUncertain) {
  p.with([](NovitusPrinter& d) { d.last = {43, "close", "OTHER-TILL"}; });
  const auto r = p.driver()->recover(Pending{0, 0, 41}, "L-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FailureKind::ParagonUncertain);

  // The printer's last receipt is still the one from before: this one never closed.
  p.with([](NovitusPrinter& d) { d.last = {41, "close", "OTHER-TILL"}; });
  const auto before = p.driver()->recover(Pending{0, 0, 41}, "L-1");
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->has_value());
}

// The whole path: the answer of a closed receipt is lost, another till prints, and
// the repeated job must not print the order a second time.
TEST_F(Receipts, ARepeatAfterAnotherTillPrintedDoesNotPrintAgain) {
  EXPECT_EQ(p.run_fast(receipt_job("M-0")), printed_reply(42));
  // The same number of packets again, the last of them (the read that confirms the
  // close) unanswered, and the printer silent for the recovery too.
  p.with([](NovitusPrinter& d) { d.silent_from_packet = 2 * d.packets_seen; });
  const Value first = p.run_fast(receipt_job("M-1"));
  EXPECT_EQ(first["uncertain"], true) << first;
  p.with([](NovitusPrinter& d) {
    d.silent_from_packet.reset();
    ASSERT_EQ(d.closed.size(), 2u);
    EXPECT_EQ(d.closed.back().systemno, "M-1");
    d.last = {++d.last_receipt, "close", "OTHER-TILL"};
  });
  const Value repeat = p.run_fast(receipt_job("M-1"));
  EXPECT_EQ(repeat["error"], "paragon_uncertain") << repeat;
  EXPECT_EQ(p.with([](NovitusPrinter& d) { return d.closed.size(); }), 2u);
}

// The link breaks as this order's final packet goes out: before the printer takes it,
// while other tills on the same printer cancel the half-sent receipt and print their
// own, or after it closed the receipt. Where other tills print (the network), neither
// a receipt counter that moved nor a system number that another order may share tells
// that the last receipt is ours unless it is the very next one; on a serial line a
// system number counts only on the next receipt too.
TEST(NovitusOtherTills, OnlyTheNextReceiptWithThisSystemNumberIsTakenForOurs) {
  struct Case {
    const char* what;
    Transport via;
    std::optional<std::string> order;
    bool close_applied;                    // else the link broke before the final packet
    std::vector<std::string> other_tills;  // system numbers printed before our final packet
    std::optional<int> printed;            // the receipt number; none: "paragon_uncertain"
  };
  const Case cases[] = {
      {"network, no system number, another till printed instead", Transport::Tcp, "Заказ", false, {""}, {}},
      {"network, no order id, another till printed instead", Transport::Tcp, std::nullopt, false, {"X-9"}, {}},
      {"network, another till's TABLE12 after ours began", Transport::Tcp, "TABLE 12", false,
       {"OTHER-1", "TABLE12"}, {}},
      {"network, no system number, ours closed", Transport::Tcp, "Заказ", true, {}, {}},
      {"network, ours closed", Transport::Tcp, "TABLE 12", true, {}, 42},
      {"serial, ours closed", Transport::Pty, "TABLE 12", true, {}, 42},
      {"serial, no system number, ours closed", Transport::Pty, "Заказ", true, {}, 42},
      {"serial, this system number two receipts on", Transport::Pty, "TABLE 12", false, {"OTHER-1", "TABLE12"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Printer b{c.via};
    b.with([&](NovitusPrinter& d) {
      (c.close_applied ? d.drop_after_packet : d.drop_before_packet) = kFinalPacket;
      d.other_tills_at_packet = kFinalPacket;
      d.other_tills_print = c.other_tills;
    });
    // As the job server runs it, a printer on the network being shared; a serial line
    // that goes quiet is noticed only when a reply does not come, so short waits there.
    const auto run = [&] {
      return c.via == Transport::Tcp ? b.run(receipt_job(c.order)) : b.run_fast(receipt_job(c.order));
    };
    const Value reply = run();
    if (c.printed) {
      EXPECT_EQ(reply, printed_reply(*c.printed));
    } else {
      EXPECT_EQ(reply["ok"], false) << reply;
      EXPECT_EQ(reply["error"], "paragon_uncertain") << reply;
      EXPECT_EQ(reply["uncertain"], true) << reply;
    }
    b.with([&](NovitusPrinter& d) {
      EXPECT_EQ(d.closed.size(), c.close_applied ? 1u : 0u);
      EXPECT_EQ(d.other_tills.size(), c.other_tills.size());
    });
    if (!c.order) continue;
    // The page sends the order again: still nothing printed a second time.
    const Value repeat = run();
    if (c.printed) {
      EXPECT_EQ(repeat["repeated"], true) << repeat;
    } else {
      EXPECT_EQ(repeat["error"], "paragon_uncertain") << repeat;
    }
    EXPECT_EQ(b.with([](NovitusPrinter& d) { return d.closed.size(); }), c.close_applied ? 1u : 0u);
  }
}

// Other tills on a printer shared over the network print while our receipt is on its
// way: one cancels ours just before our payments arrive and prints its own, or one
// prints between our reading of the counter and our first item. When the receipt that
// closed last is not the very next one, ours may be any of them, or none.
TEST(NovitusOtherTills, AConfirmationTwoReceiptsOnIsUncertain) {
  constexpr int kItemPacket = 7;
  struct Case {
    const char* what;
    std::optional<std::string> order;
    int at_packet;
    std::vector<std::string> other_tills;
    std::size_t ours;               // our receipts on paper
    std::optional<int> printed;     // the receipt number; none: "paragon_uncertain"
  };
  const Case cases[] = {
      {"TABLE12 of another till after ours was cancelled", "TABLE 12", kFinalPacket, {"OTHER-1", "TABLE12"}, 0, {}},
      {"two receipts of other tills after ours was cancelled", "Заказ", kFinalPacket, {"A-1", "B-2"}, 0, {}},
      {"another till printed before ours began", "TABLE 12", kItemPacket, {"OTHER-1"}, 1, {}},
      {"nobody else printed", "TABLE 12", kFinalPacket, {}, 1, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Printer b{Transport::Tcp};
    b.with([&](NovitusPrinter& d) {
      d.other_tills_at_packet = c.at_packet;
      d.other_tills_print = c.other_tills;
    });
    const Value reply = b.run(receipt_job(c.order));
    if (c.printed) {
      EXPECT_EQ(reply, printed_reply(*c.printed));
    } else {
      EXPECT_EQ(reply["error"], "paragon_uncertain") << reply;
      EXPECT_EQ(reply["uncertain"], true) << reply;
    }
    b.with([&](NovitusPrinter& d) {
      EXPECT_EQ(d.closed.size(), c.ours);
      EXPECT_FALSE(d.receipt_open);
    });
    // The page sends the order again: never a second copy of ours.
    const Value repeat = b.run(receipt_job(c.order));
    EXPECT_EQ(repeat["ok"] == true, c.printed.has_value()) << repeat;
    EXPECT_EQ(b.with([](NovitusPrinter& d) { return d.closed.size(); }), c.ours);
  }
}

// The same rule on a driver of our own, with what only a printer left in odd states
// shows: a receipt still open, and a counter at its end, which has no next receipt.
TEST(NovitusRecovery, ASystemNumberCountsOnlyOnTheNextReceipt) {
  enum class Outcome { Printed, NotPrinted, Uncertain };
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* what;
    bool shared;
    std::optional<std::string> order;
    std::uint32_t counter;  // read before the receipt began
    NovitusPrinter::Transaction last;
    bool open;
    Outcome expected;
  };
  const Case cases[] = {
      {"serial, next", false, "J-1", 41, {42, "close", "J-1"}, false, Outcome::Printed},
      {"network, next", true, "J-1", 41, {42, "close", "J-1"}, false, Outcome::Printed},
      {"serial, two on", false, "J-1", 41, {43, "close", "J-1"}, false, Outcome::Uncertain},
      {"serial, two on, a receipt open", false, "J-1", 41, {43, "close", "J-1"}, true, Outcome::NotPrinted},
      {"network, two on, a receipt open", true, "J-1", 41, {43, "close", "J-1"}, true, Outcome::Uncertain},
      {"serial, counter at its end", false, "J-1", kMax, {0, "close", "J-1"}, false, Outcome::Uncertain},
      {"serial, no system number, grown", false, std::nullopt, 41, {42, "close", ""}, false, Outcome::Printed},
      {"network, no system number, grown", true, std::nullopt, 41, {42, "close", ""}, false, Outcome::Uncertain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Printer b;
    b.shared = c.shared;
    b.with([&](NovitusPrinter& d) {
      d.last = c.last;
      d.last_receipt = c.last.number;
      d.receipt_open = c.open;
    });
    const auto r = b.driver()->recover(Pending{0, 0, c.counter}, c.order);
    [&] {  // an assertion ends this case only
      switch (c.expected) {
        case Outcome::Printed:
          ASSERT_TRUE(r.has_value()) << r.error().detail;
          ASSERT_TRUE(r->has_value());
          EXPECT_EQ((*r)->receipt_number, c.last.number);
          break;
        case Outcome::NotPrinted:
          ASSERT_TRUE(r.has_value()) << r.error().detail;
          EXPECT_FALSE(r->has_value());
          EXPECT_TRUE(b.wait_until([](NovitusPrinter& d) { return !d.receipt_open; })) << "cancelled";
          break;
        case Outcome::Uncertain:
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().kind, FailureKind::ParagonUncertain);
          EXPECT_EQ(b.with([](NovitusPrinter& d) { return d.receipt_open; }), c.open) << "nothing cancelled";
          break;
      }
    }();
  }
}

TEST_F(Receipts, RecoveryThatGetsNoAnswerIsOffline) {
  auto driver = p.driver();
  ASSERT_TRUE(driver->identify().has_value());
  p.with([](NovitusPrinter& d) { d.silent = true; });
  const auto r = driver->recover(Pending{0, 0, 41}, "K-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Failure(FailureKind::PrinterOffline, "no reply"));
}

}  // namespace
}  // namespace novitus_test
