// How the printer's codes and rates are read, and how a receipt is laid out in
// elements and packets before anything is sent.

#include <gtest/gtest.h>

#include "bridge/fiscal/novitus/codes.hpp"
#include "bridge/fiscal/novitus/novitus.hpp"
#include "bridge/fiscal/novitus/sale.hpp"
#include "bridge/fiscal/novitus_xml/packet.hpp"

namespace {

using namespace bridge::fiscal;
namespace nv = bridge::fiscal::novitus;

// Blanks around a code are ignored, so " 1116 " classifies like "1116". Vat and totals errors
// carry "printer error N", busy carries only the code, and the daily-report and paper cases carry
// no text. Any other code becomes PrinterError with its trimmed text, and an empty or blank code
// gives an empty message. A leading zero makes "0116" a different code.
TEST(Classify, PrinterCodes) {
  struct Case {
    const char* code;
    Failure failure;
  };
  const Case cases[] = {
      {"8", Failure(FailureKind::DailyReportRequired)},
      {" 1116 ", Failure(FailureKind::DailyReportRequired)},
      {"18", Failure(FailureKind::VatMismatch, "printer error 18")},
      {"1007", Failure(FailureKind::VatMismatch, "printer error 1007")},
      {"30", Failure(FailureKind::TotalsMismatch, "printer error 30")},
      {"1004", Failure(FailureKind::TotalsMismatch, "printer error 1004")},
      {"1037", Failure(FailureKind::PaperOut)},
      {"1033", Failure(FailureKind::PrinterBusy, "1033")},
      {"", Failure(FailureKind::PrinterError, "")},
      {"  ", Failure(FailureKind::PrinterError, "")},
      {"999", Failure(FailureKind::PrinterError, "999")},
      {"0116", Failure(FailureKind::PrinterError, "0116")},
  };
  // Streaming the code names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(nv::classify(c.code), c.failure) << c.code;
}

// Plain rates drop the percent sign and blanks, turn a dot into a comma and pad to two decimals,
// so "8,5" gives "8,50". "Free" becomes "=" and a blank rate becomes "?". Anything else is only
// trimmed, such as "zw", a third decimal or a negative value, and " 8.555% " keeps its percent
// sign.
TEST(Rate, DisplayForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"23%", "23,00"},  {" 23.00 % ", "23,00"}, {"8.00", "8,00"}, {"8,5", "8,50"},
                        {"Free", "="},     {"", "?"},             {"  ", "?"},       {"zw", "zw"},
                        {" 8.555% ", "8.555%"}, {"-5", "-5"}};
  for (const auto& c : cases) EXPECT_EQ(nv::rate(c.in), c.out) << c.in;
}

// Whitespace runs, including the tab, collapse to one blank and the ends are trimmed before
// counting. The limit counts characters, so the two-byte Polish letters each count once: "Zażółć
// g" is eight.
TEST(Cut, CharactersNotBytes) {
  EXPECT_EQ(nv::cut("  Zażółć  gęślą\tjaźń ", 8), "Zażółć g");
  EXPECT_EQ(nv::cut(std::string(40, 'k'), 31), std::string(31, 'k'));
  EXPECT_EQ(nv::cut(" \n ", 31), "");
}

// Only printable ASCII survives: blanks, quotes, tabs and non-ASCII letters are dropped. The limit
// applies after dropping, so 25 a's plus the blank-separated b's keep five b's, for 30 in all.
TEST(Systemno, PrintableAsciiWithoutQuotesUpToThirty) {
  EXPECT_EQ(nv::systemno(std::nullopt), "");
  EXPECT_EQ(nv::systemno("A 1\"2\t3ż"), "A123");
  EXPECT_EQ(nv::systemno(std::string(25, 'a') + " " + std::string(15, 'b')), std::string(25, 'a') + "bbbbb");
  EXPECT_EQ(nv::systemno(""), "");
}

// Every test line has quantity "2.500" and PTU "B". The fourth field is the total plus the
// discount, which is what the rendered item total shows.
Line line(std::string name, std::int64_t total, std::int64_t discount = 0) {
  return Line{std::move(name), "2.500", total, total + discount, discount, total, "B"};
}

TEST(Sale, ElementsOfAShortReceipt) {
  const Receipt receipt{.lines = {line("Chleb", 500), line("Masło", 700, 100), line("Ser", 300, -50)},
                        .total = 1500,
                        .payments = {{"gift card", 1000}, {"card", 300}, {"cash", 100}},
                        .change = 200};
  const Job job{.action = "receipt", .order_id = "Z 7", .cashier = std::string(40, 'c')};
  // The third argument is the CRC flag, the same one the packet encoder takes below.
  const auto s = nv::sale(receipt, job, true);
  ASSERT_TRUE(s.has_value());
  // A short receipt fits in one item packet, whose first element is the begin element.
  ASSERT_EQ(s->item_packets.size(), 1u);
  std::string items;
  for (const auto& e : s->item_packets[0]) items += e.render();
  // Masło's discount of 100 is nested as a discount of "1.00" under an item whose total is 8.00.
  // Ser's negative discount of -50 gives a total of 2.50 and no discount element. The quantity
  // "2.500" is printed as "2.5".
  EXPECT_EQ(items,
            R"(<receipt action="begin" mode="online"></receipt>)"
            R"(<item name="Chleb" quantity="2.5" ptu="B" price="5.00" total="5.00" action="sale"/>)"
            R"(<item name="Masło" quantity="2.5" ptu="B" price="7.00" total="8.00" action="sale">)"
            R"(<discount value="1.00" action="discount"/></item>)"
            R"(<item name="Ser" quantity="2.5" ptu="B" price="3.00" total="2.50" action="sale"/>)");
  std::string last;
  for (const auto& e : s->final_packet) last += e.render();
  // Cash comes first and includes the change: 100 + 200 = 3.00. The gift card is sent as an
  // account payment. The blank in order "Z 7" is dropped from systemno, and the cashier is cut to
  // 31 characters.
  EXPECT_EQ(last, R"(<payment type="cash" action="add" value="3.00"/>)"
                  R"(<payment type="account" action="add" value="10.00"/>)"
                  R"(<payment type="card" action="add" value="3.00"/>)"
                  R"(<receipt action="close" systemno="Z7" total="15.00" cashier=")" + std::string(31, 'c') + R"("/>)");
}

TEST(Sale, ABlankCashierAndNoOrderLeaveTheirAttributes) {
  const Receipt receipt{.lines = {line("A", 100)}, .total = 100, .payments = {}};
  const auto s = nv::sale(receipt, Job{.action = "receipt", .cashier = " \t "}, true);
  ASSERT_TRUE(s.has_value());
  // The systemno attribute is still written, empty, while a blank cashier leaves out the cashier
  // attribute entirely.
  EXPECT_EQ(s->final_packet.back().render(), R"(<receipt action="close" systemno="" total="1.00"/>)");
}

TEST(Sale, PacketsFillUpToTheBufferAndNoFurther) {
  Receipt receipt;
  // Four hundred items with 60-character names force the receipt across several packets.
  for (int i = 0; i < 400; ++i) receipt.lines.push_back(line(std::string(60, 'a' + i % 26), 100));
  receipt.total = 40000;
  for (const bool crc : {true, false}) {
    const auto s = nv::sale(receipt, Job{.action = "receipt"}, crc);
    ASSERT_TRUE(s.has_value());
    ASSERT_GT(s->item_packets.size(), 2u);
    EXPECT_EQ(s->item_packets[0][0].get("action"), "begin");
    std::size_t items = 0;
    for (std::size_t i = 0; i < s->item_packets.size(); ++i) {
      const auto& p = s->item_packets[i];
      // The first packet also holds the begin element, which is not counted as an item.
      items += p.size() - (i == 0 ? 1 : 0);
      // The size limit applies to the encoded packet, checked both with and without a CRC.
      EXPECT_LE(bridge::fiscal::novitus_xml::encode_packet(p, crc).size(), nv::kMaxPacket);
      if (i + 1 < s->item_packets.size()) {
        // Greedy: the next item would not have fitted.
        auto more = p;
        more.push_back(s->item_packets[i + 1].front());
        EXPECT_GT(bridge::fiscal::novitus_xml::encode_packet(more, crc).size(), nv::kMaxPacket);
      }
    }
    // No item is lost or duplicated across the split.
    EXPECT_EQ(items, 400u);
  }
}

TEST(Sale, AQuantityThatIsNoPlainDecimalStopsIt) {
  Receipt receipt{.lines = {line("A", 100)}, .total = 100};
  receipt.lines[0].quantity = "0.1234567";
  // Seven decimal places are rejected as a totals mismatch naming the quantity.
  EXPECT_EQ(nv::sale(receipt, Job{}, true).error(), Failure(FailureKind::TotalsMismatch, "quantity 0.1234567"));
}

}  // namespace
