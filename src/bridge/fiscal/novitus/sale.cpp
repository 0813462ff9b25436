/*
 * Turns a receipt into the packets of one sale and checks its amounts. sale first runs
 * receipt_total. It then appends each item to the last packet and starts a new packet whenever the
 * encoded one grows past kMaxPacket. The payments, merged by form with the change, and the close
 * element make up a final packet. The close carries the system number and the total that the lines
 * sum to.
 */
#include "bridge/fiscal/novitus/sale.hpp"

#include <limits>

#include "bridge/fiscal/novitus/codes.hpp"
#include "bridge/fiscal/novitus/novitus.hpp"
#include "bridge/fiscal/novitus_xml/numbers.hpp"
#include "bridge/fiscal/novitus_xml/packet.hpp"
#include "bridge/fiscal/rules.hpp"

namespace bridge::fiscal::novitus {

namespace {

using novitus_xml::money;

// The forms listed here pass through unchanged; any other form, an empty one included, is sent as
// "account".
std::string payment_type(const std::string& form) {
  if (form == "cash" || form == "card" || form == "voucher" || form == "transfer" || form == "mobile") return form;
  return "account";
}

// A positive discount adds a discount child, so this make_short item then gets start and end tags:
// render self-closes only an element without children or text.
El item(const Line& line, std::string quantity) {
  El el = El::make_short("item")
              .attr("name", cut(line.name, 60))
              .attr("quantity", std::move(quantity))
              .attr("ptu", line.letter)
              .attr("price", money(line.unit_price))
              .attr("total", money(line.gross))
              .attr("action", "sale");
  if (line.discount > 0) {
    el = std::move(el).child(El::make_short("discount").attr("value", money(line.discount)).attr("action", "discount"));
  }
  return el;
}

}  // namespace

// The lines are summed with an overflow check. Totals 150 and 250 pass against a receipt total of
// 400 and fail against 399. A receipt with no lines fails even when its total is 0.
Result<std::int64_t> receipt_total(const Receipt& receipt) {
  const auto mismatch = [] { return fail(FailureKind::TotalsMismatch, "receipt lines"); };
  std::int64_t sum = 0;
  for (const Line& l : receipt.lines) {
    if (__builtin_add_overflow(sum, l.total, &sum)) return mismatch();
  }
  if (receipt.lines.empty() || sum != receipt.total) return mismatch();
  // Summed per form the payments could wrap where the printer would print a wrong
  // amount; bounding their magnitudes keeps every partial sum in range.
  unsigned __int128 paid = receipt.change > 0 ? static_cast<unsigned __int128>(receipt.change) : 0;
  for (const Payment& p : receipt.payments) {
    // Negative payments count by magnitude, and 0 minus the value in unsigned 128-bit arithmetic
    // gives it even for the most negative int64. Change counts only when positive.
    paid += p.amount < 0 ? 0 - static_cast<unsigned __int128>(p.amount) : static_cast<unsigned __int128>(p.amount);
  }
  // With the sum of all magnitudes at most the int64 maximum, every partial sum of these amounts
  // fits int64, whatever their signs.
  if (paid > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return fail(FailureKind::TotalsMismatch, "payments");
  }
  return sum;
}

// Characters outside '!'..'~' and the double quote are dropped rather than replaced, and the 30
// counts kept characters only: "A B" gives "AB". Every byte of a multibyte UTF-8 character falls
// outside 33..126, so all of them are dropped.
std::string systemno(const std::optional<std::string>& order_id) {
  std::string out;
  if (!order_id) return out;
  for (char c : *order_id) {
    if (out.size() == 30) break;
    if (c >= 33 && c <= 126 && c != '"') out += c;
  }
  return out;
}

Result<Sale> sale(const Receipt& receipt, const Job& job, bool crc) {
  const auto total = receipt_total(receipt);
  if (!total) return std::unexpected(total.error());
  Sale s;
  // The begin element opens the first packet, and the first items join it there.
  s.item_packets.push_back({El::make("receipt").attr("action", "begin").attr("mode", "online")});
  for (const Line& line : receipt.lines) {
    auto q = novitus_xml::quantity(line.quantity);
    if (!q) return fail(FailureKind::TotalsMismatch, "quantity " + line.quantity);
    auto& packet = s.item_packets.back();
    packet.push_back(item(line, std::move(*q)));
    // The whole packet is encoded after each item, so its real size, crc attribute included, is
    // measured. The size() > 1 test keeps a lone element where it is even when it alone is too
    // long, and that packet then goes out oversized to send, which writes nothing. The begin
    // element never moves.
    if (novitus_xml::encode_packet(packet, crc).size() > kMaxPacket && packet.size() > 1) {
      El moved = std::move(packet.back());
      packet.pop_back();
      s.item_packets.push_back({std::move(moved)});
    }
  }
  for (const Payment& p : merged_payments(receipt.payments, receipt.change)) {
    s.final_packet.push_back(
        El::make_short("payment").attr("type", payment_type(p.form)).attr("action", "add").attr("value", money(p.amount)));
  }
  El close = El::make_short("receipt")
                 .attr("action", "close")
                 .attr("systemno", systemno(job.order_id))
                 .attr("total", money(*total));
  if (job.cashier) {
    // The cashier attribute is added only when cutting to 31 leaves something.
    if (std::string name = cut(*job.cashier, 31); !name.empty()) close = std::move(close).attr("cashier", std::move(name));
  }
  s.final_packet.push_back(std::move(close));
  return s;
}

}  // namespace bridge::fiscal::novitus
