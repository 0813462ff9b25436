#pragma once
// A Novitus XML fiscal printer: reads request packets (checking their CRC and the
// 5000-byte buffer), keeps the printer's state across links, answers in packets of
// its own, and records every element it received. Fault hooks play the printer's
// and the cable's bad days.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulators/device_peer.hpp"

namespace emulators {

class NovitusPrinter final : public Device {
 public:
  // One received element, read independently of the bridge's own reader.
  struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<Element> children;
    std::string text;
    std::string attr(std::string_view key) const;  // empty when missing
  };

  struct Transaction {
    std::uint32_t number = 0;
    std::string state = "none";  // "close", "canceled", "none"
    std::string systemno;
  };

  // ---- state, kept across links ----
  std::uint32_t last_receipt = 41;  // number of the last closed receipt
  std::uint32_t reports = 7;
  int receipts_printed = 0;
  bool receipt_open = false;
  std::vector<Element> open_items;
  Transaction last{41, "close", ""};
  bool paper_out = false;
  bool mechanism_error = false;
  std::string last_error = "0";
  std::string device_name = "Novitus Deon";
  std::string version = "2.04";
  std::string unique_no = "BFE12345678";
  std::string date = "2026-12-14 10:15";
  std::vector<std::pair<std::string, std::string>> rates{{"A", "23.00%"}, {"B", "8.00%"}, {"C", "5.00%"},
                                                         {"D", "0.00%"}, {"E", "free"}};
  int drawers_opened = 0;
  std::vector<std::vector<std::string>> printouts;  // texts of the line elements

  // ---- fault hooks ----
  std::optional<std::pair<int, std::string>> reject_item;  // 1-based item of a receipt, error code
  std::optional<std::string> reject_close;                 // error code; the receipt stays open
  int lag_last_transaction = 0;  // this many last-transaction answers still show the one before
  bool refuse_cancel = false;
  std::optional<int> drop_before_packet;  // 1-based count of packets received, across links
  std::optional<int> drop_after_packet;
  bool silent = false;            // reads and records, applies and answers nothing
  std::optional<int> silent_from_packet;  // silent from this packet count on, across links
  // Other tills on the same printer: just before the packet of this count (across
  // links) is taken, they print one receipt for each system number, in order.
  std::optional<int> other_tills_at_packet;
  std::vector<std::string> other_tills_print;
  int report_after_polls = 0;     // report count grows at this fiscal-memory query after the report
  bool report_never = false;
  // ---- reply shapes ----
  bool reply_crc = true;
  bool leading_break = false;               // a line break before the body, outside the crc
  bool corrupt_replies = false;             // every reply with a wrong crc
  std::vector<std::string> before_reply;    // raw bytes sent before every reply

  // ---- record ----
  std::vector<Element> received;        // every element of every good packet, in order
  std::vector<std::string> packets;     // every good packet as received
  int bad_crc_packets = 0;
  int oversized_packets = 0;
  int packets_seen = 0;                 // good or not, for the drop hooks
  std::vector<Transaction> closed;      // every receipt of ours that came out, in order
  std::vector<Transaction> other_tills;  // the receipts other tills printed, in order

  // Unrelated, damaged and deeply nested packets, for `before_reply`.
  static std::string unrelated_packet();
  static std::string corrupt_packet();
  static std::string deep_junk_packet(int depth);
  // A reply packet as this printer writes it.
  std::string packet(const std::string& body) const;

  // A receipt of another till: as its driver does, it cancels a receipt left open
  // (ours, half sent) and prints its own.
  void another_till_prints(const std::string& systemno);

  // The received elements of that name, in order.
  std::vector<Element> elements(std::string_view name) const;

  void on_open(Wire&) override { buffer_.clear(); }
  void on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) override;

 private:
  void apply(const std::string& packet_text, Wire& wire);
  void handle(const Element& el, std::string& reply);
  void close_receipt(const Element& el);
  void cancel_receipt();

  std::string buffer_;
  std::optional<Transaction> before_last_;
  int report_polls_left_ = -1;  // -1: no report running
};

}  // namespace emulators
