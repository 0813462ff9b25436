/*
 * Emulates a Novitus printer speaking XML packets: on_bytes cuts each packet element out of a
 * buffer, bumps packets_seen and runs the packet-count hooks, then apply checks size and CRC,
 * parses the body with Reader, records it, and lets handle answer each element. handle appends
 * reply fragments to one string, which goes out as a single packet, and changes the public printer
 * state. close_receipt, cancel_receipt and another_till_prints keep last and before_last_ in step
 * for the last-transaction query. Only the read buffer is per link; all counts and hooks persist
 * across reconnects.
 */
#include "emulators/novitus_emulator.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace emulators {

namespace {

constexpr std::string_view kOpen = "<packet";
constexpr std::string_view kClose = "</packet>";
// Packets longer than this are discarded unanswered and counted.
constexpr std::size_t kBuffer = 5000;

// The zlib CRC-32 of the body text, starting from crc32's own initial value.
std::uint32_t crc_of(std::string_view body) {
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

// Eight lowercase hex digits, the form the crc attribute carries.
std::string hex8(std::uint32_t v) {
  char s[9];
  std::snprintf(s, sizeof s, "%08x", static_cast<unsigned>(v));
  return s;
}

// Each entity is replaced once and scanning resumes after it, so "&amp;lt;" becomes "&lt;" and not
// "<"; unknown entities and lone ampersands stay as they are.
std::string unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kNames[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#32;", ' '}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    for (const auto& [name, c] : kNames) {
      if (s.substr(i).starts_with(name)) {
        out += c;
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The request grammar the bridge writes: elements with double-quoted attributes,
// children and text. Anything else is not a request this printer understands.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // A body counts only if it parses completely; any parse failure gives nullopt and the packet is
  // ignored.
  std::optional<std::vector<NovitusPrinter::Element>> all() {
    auto els = level(std::nullopt);
    if (!els || pos_ != s_.size()) return std::nullopt;
    return els;
  }

 private:
  // Reads siblings until the closing tag named closing, or to the end when closing is empty, and
  // appends the unescaped text between them to the parent's text. A mismatched, stray or missing
  // closing tag fails the whole level.
  std::optional<std::vector<NovitusPrinter::Element>> level(std::optional<std::string> closing,
                                                            std::string* text = nullptr) {
    std::vector<NovitusPrinter::Element> out;
    while (pos_ < s_.size()) {
      if (s_.substr(pos_).starts_with("</")) {
        const auto gt = s_.find('>', pos_);
        if (!closing || gt == std::string_view::npos || s_.substr(pos_ + 2, gt - pos_ - 2) != *closing) return {};
        pos_ = gt + 1;
        return out;
      }
      if (s_[pos_] != '<') {
        // Text runs to the next '<', or to the end of the input.
        const auto lt = std::min(s_.find('<', pos_), s_.size());
        if (text) *text += unescape(s_.substr(pos_, lt - pos_));
        pos_ = lt;
        continue;
      }
      auto el = element();
      if (!el) return {};
      out.push_back(std::move(*el));
    }
    if (closing) return {};
    return out;
  }

  // Called with pos_ on '<'; the name runs to a blank, '/' or '>', and an empty name fails. Each
  // nested element costs one level of recursion through level.
  std::optional<NovitusPrinter::Element> element() {
    NovitusPrinter::Element el;
    ++pos_;
    while (pos_ < s_.size() && !is_blank(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>') el.name += s_[pos_++];
    for (;;) {
      while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
      if (pos_ >= s_.size() || el.name.empty()) return {};
      if (s_.substr(pos_).starts_with("/>")) {
        pos_ += 2;
        return el;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        auto kids = level(el.name, &el.text);
        if (!kids) return {};
        el.children = std::move(*kids);
        return el;
      }
      // The key is everything up to the next =", and the value runs to the next double quote, so
      // values must be double-quoted and cannot contain one.
      const auto eq = s_.find("=\"", pos_);
      if (eq == std::string_view::npos) return {};
      const auto end = s_.find('"', eq + 2);
      if (end == std::string_view::npos) return {};
      el.attrs.emplace_back(std::string(s_.substr(pos_, eq - pos_)), unescape(s_.substr(eq + 2, end - eq - 2)));
      pos_ = end + 1;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Values are inserted as given, and an empty inner gives a self-closing element.
std::string tag(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs,
                const std::string& inner = {}) {
  std::string out = "<" + name;
  for (const auto& [k, v] : attrs) out += " " + k + "=\"" + v + "\"";
  return inner.empty() ? out + "/>" : out + ">" + inner + "</" + name + ">";
}

}  // namespace

std::string NovitusPrinter::Element::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return {};
}

std::string NovitusPrinter::unrelated_packet() {
  // Another action of a name the bridge asks for, and an element it never asks for.
  const std::string body = R"(<info action="display" type="receipt"/><event papererror="yes"/>)";
  return "<packet crc=\"" + hex8(crc_of(body)) + "\">" + body + "</packet>";
}

std::string NovitusPrinter::corrupt_packet() {
  const std::string body = R"(<dle papererror="yes" printererror="yes"/>)";
  // The lowest CRC bit is flipped, so the packet fails the CRC check.
  return "<packet crc=\"" + hex8(crc_of(body) ^ 1u) + "\">" + body + "</packet>";
}

std::string NovitusPrinter::deep_junk_packet(int depth) {
  std::string body;
  for (int i = 0; i < depth; ++i) body += "<dle>";
  for (int i = 0; i < depth; ++i) body += "</dle>";
  // Carries no crc attribute and holds depth pairs of nested dle elements.
  return "<packet>" + body + "</packet>";
}

std::string NovitusPrinter::packet(const std::string& body) const {
  std::string out = "<packet";
  // A crc attribute is written when asked for, or whenever replies are to be corrupted; the
  // leading break goes in after the CRC was taken over the body alone.
  if (reply_crc || corrupt_replies) out += " crc=\"" + hex8(crc_of(body) ^ (corrupt_replies ? 1u : 0u)) + "\"";
  out += ">";
  if (leading_break) out += "\r\n";
  return out + body + "</packet>";
}

// Only the top-level elements of each packet are in received, so children such as printout lines
// are not found here.
std::vector<NovitusPrinter::Element> NovitusPrinter::elements(std::string_view name) const {
  std::vector<Element> out;
  std::copy_if(received.begin(), received.end(), std::back_inserter(out),
               [&](const Element& e) { return e.name == name; });
  return out;
}

void NovitusPrinter::on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) {
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (;;) {
    const auto start = buffer_.find(kOpen);
    if (start == std::string::npos) {
      // Keeps the last six bytes, one fewer than "<packet", so an opening split across reads is
      // still found.
      buffer_.erase(0, buffer_.size() > 6 ? buffer_.size() - 6 : 0);
      return;
    }
    const auto end = buffer_.find(kClose, start);
    if (end == std::string::npos) {
      buffer_.erase(0, start);
      return;
    }
    // packets_seen rises for every complete packet, before size, CRC or parse are checked.
    const std::string one = buffer_.substr(start, end + kClose.size() - start);
    buffer_.erase(0, end + kClose.size());
    ++packets_seen;
    // Other tills print before this packet is looked at, so a receipt of ours left open is
    // cancelled before this packet arrives.
    if (other_tills_at_packet && packets_seen == *other_tills_at_packet) {
      for (const auto& systemno : other_tills_print) another_till_prints(systemno);
    }
    if (drop_before_packet && packets_seen == *drop_before_packet) {
      // Dropping clears the buffer, so packets already queued behind this one are lost with the
      // link.
      buffer_.clear();
      wire.drop();
      return;
    }
    apply(one, wire);
    if (drop_after_packet && packets_seen == *drop_after_packet) {
      buffer_.clear();
      wire.drop();
      return;
    }
  }
}

void NovitusPrinter::apply(const std::string& one, Wire& wire) {
  if (one.size() > kBuffer) {
    ++oversized_packets;
    return;
  }
  const auto gt = one.find('>');
  const std::string head = one.substr(0, gt + 1);
  // The body is everything between the first '>' and the closing tag.
  const std::string body = one.substr(gt + 1, one.size() - gt - 1 - kClose.size());
  if (head != "<packet>") {
    // A head other than "<packet>" must be exactly '<packet crc="', eight hex digits and '">' (13
    // + 8 + 2 = 23 characters), carrying the body's CRC.
    if (head.size() != 23 || !head.starts_with("<packet crc=\"") || head.substr(13, 8) != hex8(crc_of(body))) {
      ++bad_crc_packets;
      return;
    }
  }
  auto els = Reader(body).all();
  // A body that does not parse is neither recorded nor answered.
  if (!els) return;
  packets.push_back(one);
  received.insert(received.end(), els->begin(), els->end());
  // Silent packets are recorded but not handled, so the printer's state stays as it was.
  if (silent || (silent_from_packet && packets_seen >= *silent_from_packet)) return;
  std::string reply;
  for (const auto& el : *els) handle(el, reply);
  // Packets whose elements produce no answer, such as a drawer or an item, get no reply at all.
  if (reply.empty()) return;
  for (const auto& noise : before_reply) wire.send(noise);
  wire.send(packet(reply));
}

void NovitusPrinter::handle(const Element& el, std::string& reply) {
  const std::string action = el.attr("action");
  if (el.name == "dle") {
    reply += tag("dle", {{"papererror", paper_out ? "yes" : "no"}, {"printererror", mechanism_error ? "yes" : "no"}});
  } else if (el.name == "error" && action == "get") {
    reply += tag("error", {{"action", "get"}, {"value", last_error}});
  } else if (el.name == "info" && action == "transaction") {
    reply += tag("info", {{"action", "transaction"}, {"type", receipt_open ? "receipt" : "none"}});
  } else if (el.name == "info" && action == "checkout") {
    reply += tag("info", {{"action", "checkout"},
                          {"type", "receipt"},
                          {"lasterror", last_error},
                          {"isfiscal", "yes"},
                          {"receiptopen", receipt_open ? "yes" : "no"},
                          {"uniqueno", unique_no},
                          {"lastreceipt", std::to_string(last_receipt)}});
  } else if (el.name == "info" && action == "fiscalmemory") {
    // The count rises at the poll that brings report_polls_left_ to zero: with report_after_polls
    // 2, the first poll still shows the old count and the second the new one. Setting it to -1
    // then stops further counting.
    if (report_polls_left_ > 0 && --report_polls_left_ == 0) {
      ++reports;
      report_polls_left_ = -1;
    }
    reply += tag("info", {{"action", "fiscalmemory"}, {"reportscount", std::to_string(reports)}});
  } else if (el.name == "info" && action == "date") {
    reply += tag("info", {{"action", "date"}, {"version", version}, {"date", date}});
  } else if (el.name == "info" && action == "lasttransaction") {
    Transaction shown = last;
    // Each lagged answer shows the transaction before the last and uses up one of
    // lag_last_transaction.
    if (lag_last_transaction > 0 && before_last_) {
      --lag_last_transaction;
      shown = *before_last_;
    }
    reply += tag("info", {{"action", "lasttransaction"},
                          {"number", std::to_string(shown.number)},
                          {"state", shown.state},
                          {"systemno", shown.systemno}});
  } else if (el.name == "deviceinfo") {
    reply += tag("deviceinfo", {{"action", "general"}, {"devicename", device_name}, {"version", version}});
  } else if (el.name == "taxrates") {
    std::string inner;
    for (const auto& [letter, value] : rates) inner += tag("ptu", {{"name", letter}}, value);
    reply += tag("taxrates", {{"action", "get"}}, inner);
  } else if (el.name == "control" && action == "drawer") {
    ++drawers_opened;
  } else if (el.name == "report" && el.attr("type") == "daily") {
    // A report_after_polls of 0 or less still needs one poll; report_never starts no countdown, so
    // the count never rises.
    if (!report_never) report_polls_left_ = std::max(1, report_after_polls);
  } else if (el.name == "nonfiscalprintout") {
    std::vector<std::string> lines;
    // Each child contributes its text, whatever its name.
    for (const auto& l : el.children) lines.push_back(l.text);
    printouts.push_back(std::move(lines));
  } else if (el.name == "receipt" && action == "begin") {
    // Begin clears the items and the error even when a receipt is already open.
    receipt_open = true;
    open_items.clear();
    last_error = "0";
  } else if (el.name == "item" && receipt_open) {
    open_items.push_back(el);
    // The count includes the refused item: with reject_item {3, code}, the third item sets
    // last_error and cancels the receipt.
    if (reject_item && static_cast<int>(open_items.size()) == reject_item->first) {
      // The printer refuses the line and drops the whole receipt.
      last_error = reject_item->second;
      cancel_receipt();
    }
  } else if (el.name == "receipt" && action == "close" && receipt_open) {
    close_receipt(el);
  } else if (el.name == "receipt" && action == "cancel") {
    // With refuse_cancel the receipt stays open, and nothing is answered either way.
    if (!refuse_cancel && receipt_open) cancel_receipt();
  }
}

void NovitusPrinter::close_receipt(const Element& el) {
  // A refused close leaves the receipt open and last unchanged.
  if (reject_close) {
    last_error = *reject_close;
    return;
  }
  // The previous transaction is kept for lag_last_transaction to show.
  before_last_ = last;
  ++last_receipt;
  ++receipts_printed;
  last = Transaction{last_receipt, "close", el.attr("systemno")};
  closed.push_back(last);
  receipt_open = false;
}

void NovitusPrinter::another_till_prints(const std::string& systemno) {
  if (receipt_open) cancel_receipt();
  before_last_ = last;
  ++last_receipt;
  // Another till's receipt takes the next number but goes to other_tills, not to closed or
  // receipts_printed.
  last = Transaction{last_receipt, "close", systemno};
  other_tills.push_back(last);
}

void NovitusPrinter::cancel_receipt() {
  before_last_ = last;
  // A cancelled receipt keeps the number of the last closed one and has no system number.
  last = Transaction{last_receipt, "canceled", ""};
  receipt_open = false;
}

}  // namespace emulators
