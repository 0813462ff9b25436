// Every action through run_with, as the job server runs it, against the emulated
// printer over TCP and over a pty; what the printer received, field by field.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace posnet_test {
namespace {

using Commands = std::vector<std::string>;

// Each test runs once per transport, TCP and pty, with gtest building a fresh fixture, and so a
// fresh emulated printer, for each run.
class Actions : public ::testing::TestWithParam<Transport> {
 protected:
  Printer p{GetParam()};
};

TEST_P(Actions, StatusReportsIdentityRatesAndFlags) {
  p.with([](PosnetPrinter& d) {
    // Rates come back as letters A to G with two decimals after a comma: 8 becomes 8,00 and 5.5
    // becomes 5,50, while 100,00 is reported as = and 101,00 as ?.
    d.rates = {"23,00", "8", "5.5", "0,00", "100,00", "101,00", "zw"};
    // An open transaction and mechanism 4 show up as receipt_open and paper_out.
    d.transaction = PosnetPrinter::Receipt{};
    d.mechanism = 4;
  });
  EXPECT_EQ(p.run(Job{.action = "status"}), parse(R"({"daily_report_due":false,"firmware":"3.01",
      "model":"POSNET THERMAL HD ONLINE","ok":true,"online":true,"paper_out":true,"receipt_open":true,
      "rates":{"A":"23,00","B":"8,00","C":"5,50","D":"0,00","E":"=","F":"?","G":"zw"},
      "unique_no":"ABC12345678"})"));
  p.with([](PosnetPrinter& d) {
    // Status queries five commands in this order, scomm twice.
    EXPECT_EQ(d.commands(), (Commands{"sid", "scomm", "vatget", "!sprn", "scomm"}));
    for (const auto& r : d.received) EXPECT_TRUE(fields(r).empty()) << r.command;
    EXPECT_EQ(d.received[3].token, std::nullopt);  // "!sprn" goes without a token
    for (std::size_t i : {0u, 1u, 2u, 4u}) ASSERT_TRUE(d.received[i].token.has_value());
    // One driver, consecutive tokens.
    EXPECT_EQ(*d.received[1].token, (*d.received[0].token + 1) % 10000);
    // !sprn takes no token, so the token after vatget's belongs to the next scomm, modulo 10000.
    EXPECT_EQ(*d.received[4].token, (*d.received[2].token + 1) % 10000);
  });
}

TEST_P(Actions, DrawerAndNonfiscal) {
  EXPECT_EQ(p.run(Job{.action = "drawer"}), parse(R"({"ok":true})"));
  EXPECT_EQ(p.run(Job{.action = "nonfiscal", .lines = {"Dziękujemy"}}),
            parse(R"({"detail":"POSNET printers only print predefined non-fiscal forms","error":"unsupported",
                "ok":false})"));
  p.with([](PosnetPrinter& d) {
    EXPECT_EQ(d.drawer_opened, 1);
    // The refused nonfiscal job sent nothing; only the drawer command reached the printer.
    EXPECT_EQ(d.commands(), Commands{"opendrwr"});
  });
}

TEST_P(Actions, DailyReport) {
  EXPECT_EQ(p.run(Job{.action = "daily_report"}), parse(R"({"ok":true,"report_number":"8"})"));
  p.with([](PosnetPrinter& d) {
    // The daily report is bracketed by two scnt reads, and dailyrep is the only command carrying a
    // field.
    EXPECT_EQ(d.commands(), (Commands{"scomm", "rtcget", "scnt", "dailyrep", "scnt"}));
    EXPECT_EQ(fields(d.requests("dailyrep").at(0)), (Pairs{{"da", "2026-12-14"}}));
  });
}

TEST_P(Actions, ReceiptWithDiscountPolishLettersCardAndCashWithChange) {
  EXPECT_EQ(p.run(receipt_job("Z-1")), parse(R"({"buyer_nip":false,"ok":true,"qr":null,"receipt_number":"121",
      "unique_no":"ABC12345678"})"));
  p.with([](PosnetPrinter& d) {
    EXPECT_EQ(d.commands(), (Commands{"sid", "scomm", "vatget", "!sprn", "scomm", "scnt", "trinit", "trline",
                                      "trline", "trpayment", "trpayment", "trpayment", "trend", "scnt"}));
    const auto& r = d.received;
    EXPECT_EQ(fields(r[6]), (Pairs{{"bm", "0"}}));
    // Amounts are in hundredths: wa 2500 is pr 1250 times il 2.
    EXPECT_EQ(fields(r[7]), (Pairs{{"na", "Kawa czarna"}, {"vt", "0"}, {"pr", "1250"}, {"il", "2"}, {"wa", "2500"}}));
    // wa 600 is pr 400 times il 1,5, written with a comma, and the item name goes out as single
    // bytes rather than UTF-8, as the printed line also shows.
    EXPECT_EQ(fields(r[8]), (Pairs{{"na", "P\xB9" "czek z r\xF3\xBF\xB9"},
                                   {"vt", "1"},
                                   {"pr", "400"},
                                   {"il", "1,5"},
                                   {"wa", "600"},
                                   {"rw", "100"},
                                   {"rn", "RABAT"}}));
    // Cash first with the change folded in, then card, then the change itself.
    EXPECT_EQ(fields(r[9]), (Pairs{{"ty", "0"}, {"wa", "3000"}}));
    EXPECT_EQ(fields(r[10]), (Pairs{{"ty", "2"}, {"wa", "1000"}}));
    EXPECT_EQ(fields(r[11]), (Pairs{{"ty", "0"}, {"wa", "500"}, {"re", "1"}}));
    // to 3000 is 2500 plus 600 less the rw discount of 100, and fp 4000 is the cash 3000 plus the
    // card 1000.
    EXPECT_EQ(fields(r[12]), (Pairs{{"to", "3000"}, {"fp", "4000"}, {"re", "500"}}));
    ASSERT_EQ(d.printed.size(), 1u);
    EXPECT_EQ(d.printed[0].number, 121u);
    EXPECT_EQ(d.printed[0].lines.at(1).name, "P\xB9" "czek z r\xF3\xBF\xB9");
    EXPECT_FALSE(d.transaction.has_value());
  });
  // The journal keeps the order id, marks it completed and holds the printed receipt number.
  EXPECT_EQ(p.journal, (Journal{.last_order = "Z-1", .completed = true, .receipt_number = 121}));
}

TEST_P(Actions, EveryDriverDrawsItsOwnStartToken) {
  // Ten jobs, ten drivers: the same start token every time would be a one-in-10^36 chance.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.run(Job{.action = "drawer"}), parse(R"({"ok":true})"));
  p.with([](PosnetPrinter& d) {
    std::vector<std::uint16_t> tokens;
    // A request with no token is counted as 10000, so the bound check below fails on it.
    for (const auto& r : d.received) tokens.push_back(r.token.value_or(10000));
    for (auto t : tokens) EXPECT_LT(t, 10000);
    std::ranges::sort(tokens);
    // The ten drivers produce more than one distinct token.
    EXPECT_GT(std::ranges::unique(tokens).begin() - tokens.begin(), 1);
  });
}

INSTANTIATE_TEST_SUITE_P(Posnet, Actions, ::testing::Values(Transport::Tcp, Transport::Pty), transport_name);

}  // namespace
}  // namespace posnet_test
