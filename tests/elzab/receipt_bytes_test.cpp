// The bytes of a receipt as the printer receives them, in each of its code pages.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace elzab_test {
namespace {

// Collects, in the order received, the payload text of every frame the emulated printer got that
// starts with `prefix`. The lambda runs through `with`, so it reads the device between two pieces
// of input, never in the middle of one. It gives an empty vector when nothing matched.
std::vector<std::string> payloads(Printer& p, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& r : p.with([&](auto& d) { return d.sent_with(prefix); })) out.push_back(text(r.payload));
  return out;
}

// Each code page gets a fresh Printer, so its sent frames and counters start empty. The same
// receipt is printed with a buyer NIP and a padded cashier. The test then compares each command
// byte for byte, checks the whole command order, and checks what the emulator decoded back.
TEST(ElzabReceiptBytes, LinesPaymentsChangeBuyerAndCashierInEachCodePage) {
  struct Case {
    std::string page;
    std::string a, o, zy, s, big_o;  // ą, ó, ż, ś, Ó in that code page
  };
  const Case cases[] = {
      {"CP852", "\xA5", "\xA2", "\xBE", "\x98", "\xE0"},
      {"MAZOVIA", "\x86", "\xA2", "\xA7", "\x9E", "\xA3"},
      {"CP1250", "\xB9", "\xF3", "\xBF", "\x9C", "\xD3"},
  };
  for (const auto& c : cases) {
    Printer p;
    p.with([&](auto& d) { d.code_page_name = c.page; });
    auto receipt = sample_receipt();
    receipt.buyer_nip = "5261040828";
    auto job = receipt_job("A1", receipt);
    job.cashier = "  Zofia Wiśniewska-Kołodziej ";  // 26 characters once trimmed
    const auto printed = p.driver()->print_receipt(*job.receipt, job);
    ASSERT_TRUE(printed.has_value()) << printed.error().detail;
    // The last field is true here, where a buyer NIP is set; the offline test below, which has
    // none, expects `buyer_nip` false.
    EXPECT_EQ(*printed, (Printed{"CAB1700000", "QR:CAB1700000/42", 42, true}));

    EXPECT_EQ(payloads(p, "YOW"), std::vector<std::string>{"YOW\x1dKZofia Wi" + c.s + "niewska-Ko\x1dG1"}) << c.page;
    EXPECT_EQ(payloads(p, "LNP"), std::vector<std::string>{"LNP\x1d" "A5261040828"});
    // The name goes as it came, blanks included; the quantity with a decimal comma.
    EXPECT_EQ(payloads(p, "LIT"), (std::vector<std::string>{
                                      "LIT\x1dGAKawa  czarna \x1e" "BA\x1e" "C2\x1e" "D12,50\x1e" "E25,00",
                                      "LIT\x1dGAP" + c.a + "czek z r" + c.o + c.zy + c.a + "\x1e" "BB\x1e" "C1,5\x1e"
                                      "D4,00\x1e" "E6,00\x1e" "IA1\x1f" "B1,00",
                                  }))
        << c.page;
    // Cash first with the change folded in, then card, then the change itself.
    EXPECT_EQ(payloads(p, "LBP"), (std::vector<std::string>{
                                      "LBP\x1dKA1\x1e" "BGOT" + c.big_o + "WKA\x1e" "C30,00\x1eX1",
                                      "LBP\x1dKA2\x1e" "BKARTA\x1e" "C10,00\x1eX2",
                                      "LBP\x1dKA3\x1e" "BRESZTA\x1e" "C5,00\x1e" "D0",
                                  }))
        << c.page;
    EXPECT_EQ(payloads(p, "LCL"), std::vector<std::string>{"LCL\x1dRA30,00"});
    // The cashier's YOW goes before LOR opens the receipt, and the buyer's LNP goes right after
    // it, ahead of the lines. LQR is sent last; the online run expects a QR in Printed.
    EXPECT_EQ(p.with([](auto& d) { return d.names(); }),
              (std::vector<std::string>{"ySR", "XTR", "FNR", "FTR", "XHR", "ySR", "SER", "YOW", "LOR", "LNP", "LIT",
                                        "LIT", "LBP", "LBP", "LBP", "LCL", "SER", "LQR"}));
    // The printer read the texts back as they were meant.
    const auto on_paper = p.with([](auto& d) { return d.printed; });
    // `printed` holds the receipts as the emulator decoded them. Comparing them with UTF-8 text
    // proves each code page round-trips.
    ASSERT_EQ(on_paper.size(), 1u);
    EXPECT_EQ(on_paper[0].lines[0].name, "Kawa  czarna ");
    EXPECT_EQ(on_paper[0].lines[1].name, "Pączek z różą");
    EXPECT_EQ(on_paper[0].payments[0].form, "GOTÓWKA");
    // The cashier as decoded is the 19-character cut, not the full trimmed name.
    EXPECT_EQ(on_paper[0].cashier, "Zofia Wiśniewska-Ko");
  }
}

TEST(ElzabReceiptBytes, OfflinePrinterUnknownFormLongNameNoCashier) {
  Printer p;
  p.with([](auto& d) { d.online = false; });
  Receipt r;
  // The 70-character name is cut to 64. The quantity "0.125" is sent as "0,125". Amounts are in
  // hundredths: unit_price 1000 goes as "10,00" and total 125 as "1,25".
  r.lines = {Line{.name = std::string(70, 'x'), .quantity = "0.125", .unit_price = 1000, .gross = 125, .total = 125,
                  .letter = "A"}};
  r.total = 125;
  r.payments = {{"gift_card", 125}};
  auto job = receipt_job("A1", r);
  // A cashier of blanks and a tab trims to nothing, so no YOW is sent, as the command list below
  // shows.
  job.cashier = " \t ";
  const auto printed = p.driver()->print_receipt(r, job);
  ASSERT_TRUE(printed.has_value()) << printed.error().detail;
  EXPECT_EQ(printed->qr, std::nullopt);
  EXPECT_FALSE(printed->buyer_nip);
  EXPECT_EQ(payloads(p, "LIT"), std::vector<std::string>{"LIT\x1dGA" + std::string(64, 'x') +
                                                          "\x1e" "BA\x1e" "C0,125\x1e" "D10,00\x1e" "E1,25"});
  // The unknown form "gift_card" goes as INNA. With a single payment there is neither a D field
  // nor an X field, unlike the payments in the first test.
  EXPECT_EQ(payloads(p, "LBP"), std::vector<std::string>{"LBP\x1dKA1\x1e" "BINNA\x1e" "C1,25"});
  const auto names = p.with([](auto& d) { return d.names(); });
  // This run has YSR where the online run has ySR, no LNP without a buyer, and no LQR.
  EXPECT_EQ(names, (std::vector<std::string>{"ySR", "XTR", "FNR", "FTR", "XHR", "YSR", "SER", "LOR", "LIT", "LBP",
                                             "LCL", "SER"}));
}

}  // namespace
}  // namespace elzab_test
