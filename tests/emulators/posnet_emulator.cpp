/*
 * Emulates a Posnet fiscal printer at the far end of a line. on_bytes cuts STX-to-ETX frames from
 * the stream and passes each one that decodes to handle. handle asks hit whether an injected rule
 * fires, then either plays that fault or lets apply build the answer. apply answers queries from
 * the public fields, while sale and end build the open transaction and move it into printed once
 * its totals agree. frame encodes every reply, and replies to tokened requests are kept so that
 * "rpt" can send them again.
 */
#include "emulators/posnet_emulator.hpp"

#include <algorithm>
#include <cstdio>

#include "bridge/common/decimal.hpp"

namespace emulators {

namespace {

namespace proto = bridge::fiscal::posnet_proto;

constexpr std::uint32_t kUnknownCommand = 1;
constexpr std::uint32_t kNoTransaction = 1950;
constexpr std::uint32_t kTransactionOpen = 1951;
constexpr std::uint32_t kMechanism = 1952;
constexpr std::uint32_t kBadField = 1953;
constexpr std::uint32_t kVatNotInUse = 2102;
constexpr std::uint32_t kTotalDiffers = 2041;
constexpr std::uint32_t kPaymentsDiffer = 2054;
constexpr std::uint32_t kTokenUnknown = 13;
constexpr std::size_t kKeptReplies = 8;

// Returns the text of the first field with this name. An absent field reads as an empty string,
// just like a present empty one, so callers that must tell the two apart also call has.
std::string value(const PosnetPrinter::Request& r, std::string_view name) {
  const auto it = std::ranges::find(r.fields, name, &proto::Field::name);
  return it == r.fields.end() ? std::string() : std::string(it->value.begin(), it->value.end());
}

bool has(const PosnetPrinter::Request& r, std::string_view name) {
  return std::ranges::find(r.fields, name, &proto::Field::name) != r.fields.end();
}

std::optional<std::int64_t> amount(const PosnetPrinter::Request& r, std::string_view name) {
  const auto v = bridge::decimal::parse_unsigned<std::uint64_t>(value(r, name));
  if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace

std::vector<PosnetPrinter::Request> PosnetPrinter::requests(std::string_view command) const {
  std::vector<Request> out;
  for (const auto& r : received) {
    if (r.command == command) out.push_back(r);
  }
  return out;
}

std::vector<std::string> PosnetPrinter::commands() const {
  std::vector<std::string> out;
  for (const auto& r : received) out.push_back(r.command);
  return out;
}

// Frames may arrive split or several at once, so bytes build up in buffer_ and the loop takes
// whole frames until no ETX is left. Bytes before the first STX are dropped each round, and with
// no STX at all the buffer is emptied. Example: "xx" STX "a" ETX STX "b" yields the frame STX "a"
// ETX and keeps STX "b" for a later call.
void PosnetPrinter::on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  for (;;) {
    const auto stx = std::ranges::find(buffer_, proto::STX);
    buffer_.erase(buffer_.begin(), stx);
    const auto etx = std::ranges::find(buffer_, proto::ETX);
    if (etx == buffer_.end()) return;
    const Bytes one(buffer_.begin(), etx + 1);
    buffer_.erase(buffer_.begin(), etx + 1);
    frames.push_back(one);
    // A damaged request gets no answer: the bridge's wait runs out, as on a real line.
    if (const auto request = proto::decode_frame(one)) {
      received.push_back(*request);
      handle(*request, wire);
    }
  }
}

// Every rule whose command matches, or that has no command, counts this occurrence even after an
// earlier rule has fired. The first active rule in insertion order wins. Example: from 2 and times
// 2 fires on the second and third matching command only; with until set, the rule fires on every
// match before that time.
const PosnetPrinter::Rule* PosnetPrinter::hit(const std::string& command) {
  const Rule* fired = nullptr;
  for (Rule& rule : rules_) {
    if (!rule.command.empty() && rule.command != command) continue;
    ++rule.seen;
    const bool on = rule.until ? Clock::now() < *rule.until : rule.seen >= rule.from && rule.seen < rule.from + rule.times;
    if (on && !fired) fired = &rule;
  }
  if (fired) ++faults_fired;
  return fired;
}

// The body is the command, each field as its name followed directly by its value, an optional
// error and an optional four-digit token, each item ended by a tab. The CRC covers the body only.
// Example: Busy with error 11 and token 42 gives "ERR\ter11\t@0042\t" and then '#' with four hex
// digits before ETX.
Bytes PosnetPrinter::frame(const Answer& answer, std::optional<std::uint16_t> token) {
  std::string body = answer.command + "\t";
  for (const auto& [name, v] : answer.fields) body += name + v + "\t";
  if (answer.error) {
    body += answer.command == "ERR" ? "er" : "?";
    body += std::to_string(*answer.error) + "\t";
  }
  if (token) {
    char t[8];
    std::snprintf(t, sizeof t, "@%04u\t", static_cast<unsigned>(*token));
    body += t;
  }
  Bytes out{proto::STX};
  out.insert(out.end(), body.begin(), body.end());
  char crc[6];
  std::snprintf(crc, sizeof crc, "#%04X", proto::crc16(Bytes(body.begin(), body.end())));
  out.insert(out.end(), crc, crc + 5);
  out.push_back(proto::ETX);
  return out;
}

// Silent, PaperRunsOut, DropBefore and Busy return before apply, so no printer state changes. The
// remaining faults apply the command and keep its reply before they act on the wire.
void PosnetPrinter::handle(const Request& request, Wire& wire) {
  const Rule* rule = hit(request.command);
  const std::optional<Fault> fault = rule ? std::optional(rule->fault) : std::nullopt;
  const auto token = request.token;

  if (fault == Fault::Silent) return;
  if (fault == Fault::PaperRunsOut) {
    mechanism = 4;
    return;
  }
  if (fault == Fault::DropBefore) {
    wire.drop();
    return;
  }
  if (fault == Fault::Busy) {
    wire.send(frame({"ERR", {}, rule->error ? rule->error : 11}, token));
    return;
  }
  if (fault == Fault::Forgotten) kept_.clear();
  if (request.command == "rpt") {
    // A request without a token compares nullopt with every kept token, never matches, and gets
    // kTokenUnknown. The kept reply goes out unchanged and is not kept a second time.
    const auto kept = std::ranges::find(kept_, token, [](const auto& k) { return std::optional(k.first); });
    wire.send(kept != kept_.end() ? kept->second : frame({"ERR", {}, kTokenUnknown}, token));
    return;
  }

  const Answer answer = fault == Fault::Error ? Answer{request.command, {}, rule->error} : apply(request);
  const Bytes reply = frame(answer, token);
  // An older reply under the same token is replaced, and at most kKeptReplies are held, oldest
  // dropped first. Replies without a token are never kept.
  if (token) {
    std::erase_if(kept_, [&](const auto& k) { return k.first == *token; });
    kept_.emplace_back(*token, reply);
    if (kept_.size() > kKeptReplies) kept_.pop_front();
  }
  if (fault == Fault::DropAfter) {
    wire.drop();
    return;
  }
  if (fault == Fault::BadCrcFirst) {
    Bytes broken = reply;
    // The byte at size()-1 is ETX, so this changes the last CRC digit: '0' becomes '1' and
    // anything else becomes '0'. The correct reply is sent afterwards.
    broken[broken.size() - 2] = broken[broken.size() - 2] == '0' ? '1' : '0';
    wire.send(broken);
  }
  if (fault == Fault::ForeignTokenFirst) {
    wire.send(frame(answer, static_cast<std::uint16_t>(token ? (*token + 5000) % 10000 : 4242)));
  }
  if (fault == Fault::UnrelatedFirst) wire.send(frame({"sdev", {{"nm", "another device"}}}, std::nullopt));
  wire.send(reply);
}

PosnetPrinter::Answer PosnetPrinter::apply(const Request& r) {
  const std::string& c = r.command;
  if (c == "sid") return {c, {{"nm", model}, {"vr", firmware}}};
  if (c == "scomm") return {c, {{"nu", unique_no}, {"ts", transaction ? "1" : "0"}}};
  if (c == "vatget") {
    Answer a{c};
    for (std::size_t i = 0; i < rates.size(); ++i) a.fields.push_back({std::string("v") + char('a' + i), rates[i]});
    return a;
  }
  if (c == "!sprn") return {"sprn", {{"pr", std::to_string(mechanism)}}};
  if (c == "scnt") {
    // A started report counts only after report_reads counter reads. Example: report_reads 2 sets
    // 2; the first two scnt answers still show the old rd, and the third shows it one higher.
    if (report_running_ && (*report_running_)-- <= 0) {
      report_running_.reset();
      ++report_counter;
    }
    return {c, {{"bn", std::to_string(receipt_counter)}, {"rd", std::to_string(report_counter)}}};
  }
  if (c == "strns") return {c, {{"to", transaction ? "1" : "0"}}};
  if (c == "rtcget") return {c, {{"da", clock}}};
  if (c == "opendrwr") {
    ++drawer_opened;
    return {c};
  }
  if (c == "dailyrep") {
    if (transaction) return {c, {}, kTransactionOpen};
    if (value(r, "da").size() != 10) return {c, {}, kBadField};
    report_running_ = report_reads;
    if (report_reads == 0) {
      report_running_.reset();
      ++report_counter;
    }
    return {c};
  }
  if (c == "prncancel") {
    ++cancels;
    transaction.reset();
    return {c};
  }
  if (c == "trinit" || c == "trline" || c == "trpayment") return sale(r);
  if (c == "trend") return end(r);
  return {c, {}, kUnknownCommand};
}

PosnetPrinter::Answer PosnetPrinter::sale(const Request& r) {
  const std::string& c = r.command;
  if (c == "trinit") {
    if (transaction) return {c, {}, kTransactionOpen};
    if (mechanism != 0) return {c, {}, kMechanism};
    transaction = Receipt{};
    return {c};
  }
  if (!transaction) return {c, {}, kNoTransaction};
  if (c == "trline") {
    const auto vat = bridge::decimal::parse_unsigned<std::uint32_t>(value(r, "vt"));
    const auto price = amount(r, "pr");
    const auto gross = amount(r, "wa");
    const auto discount = has(r, "rw") ? amount(r, "rw") : std::optional<std::int64_t>(0);
    // vt indexes rates, so it must be 0 to 6. pr and wa are required amounts, rw is a discount
    // that defaults to 0, and na and il must be present even if empty.
    if (!vat || *vat > 6 || !price || !gross || !discount || !has(r, "na") || !has(r, "il")) return {c, {}, kBadField};
    if (rates[*vat] == "101,00") return {c, {}, kVatNotInUse};
    transaction->lines.push_back({value(r, "na"), static_cast<int>(*vat), *price, value(r, "il"), *gross, *discount,
                                  value(r, "rn")});
    return {c};
  }
  const auto type = bridge::decimal::parse_unsigned<std::uint32_t>(value(r, "ty"));
  const auto paid = amount(r, "wa");
  if (!type || !paid) return {c, {}, kBadField};
  transaction->payments.push_back({static_cast<int>(*type), *paid, value(r, "re") == "1"});
  return {c};
}

PosnetPrinter::Answer PosnetPrinter::end(const Request& r) {
  const std::string& c = r.command;
  if (!transaction) return {c, {}, kNoTransaction};
  const auto to = amount(r, "to");
  const auto fp = amount(r, "fp");
  const auto re = has(r, "re") ? amount(r, "re") : std::optional<std::int64_t>(0);
  if (!to || !fp || !re) return {c, {}, kBadField};
  // The control totals must agree with what the lines and payments said.
  std::int64_t lines = 0, payments = 0, change = 0;
  for (const auto& l : transaction->lines) lines += l.gross - l.discount;
  for (const auto& p : transaction->payments) (p.change ? change : payments) += p.amount;
  if (*to != lines) return {c, {}, kTotalDiffers};
  if (*fp != payments || *re != change || payments - change < lines) return {c, {}, kPaymentsDiffer};
  Receipt done = std::move(*transaction);
  transaction.reset();
  done.total = *to;
  done.paid = *fp;
  done.change = *re;
  done.number = ++receipt_counter;
  printed.push_back(std::move(done));
  return {c};
}

}  // namespace emulators
