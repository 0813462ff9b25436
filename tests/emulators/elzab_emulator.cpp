/*
 * Emulates an Elzab printer over STX framing: on_bytes cuts complete STX…ETX frames out of a
 * buffer, checks the four-hex-digit CRC and the decimal sequence before the FS, and hands each
 * request to request. request records it, replays the stored reply for a resend, applies any
 * matching Fault, and otherwise runs execute, whose three-letter command name picks the change to
 * the public printer state and the reply. Replies are framed by frame with the same sequence, a
 * status and a tagged payload. on_open clears the per-link fields, while the printer's counters
 * and receipt survive reconnects.
 */
#include "emulators/elzab_emulator.hpp"

#include <algorithm>

#include "bridge/common/decimal.hpp"
#include "bridge/fiscal/stx/command.hpp"
#include "bridge/fiscal/stx/frame.hpp"
#include "bridge/fiscal/stx/text.hpp"

namespace emulators {

namespace stx = bridge::fiscal::stx;
using Action = ElzabEmulator::Fault::Action;

namespace {

// A tag byte and the bytes after it, as parts cuts them from a separator-joined list.
struct Part {
  std::uint8_t tag;
  Bytes value;
};

// Always returns at least one piece: an empty input gives one empty piece, and a separator at
// either end gives an empty piece there, so GS 'R' 'A' gives an empty piece, then "RA".
std::vector<Bytes> split(const Bytes& bytes, std::uint8_t sep) {
  std::vector<Bytes> out{{}};
  for (auto b : bytes) {
    if (b == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(b);
    }
  }
  return out;
}

// Tagged parts after the three-letter name, or of a subfield list.
std::vector<Part> parts(const Bytes& bytes, std::uint8_t sep) {
  std::vector<Part> out;
  for (auto& p : split(bytes, sep)) {
    // Empty pieces are dropped, so the separator right after the command name yields no part; GS
    // "RA" GS "B7" gives tag R with value "A" and tag B with value "7".
    if (!p.empty()) out.push_back({p.front(), Bytes(p.begin() + 1, p.end())});
  }
  return out;
}

// Returns the first part with that tag, or null; the pointer points into ps and is valid only as
// long as ps lives.
const Bytes* find(const std::vector<Part>& ps, std::uint8_t tag) {
  for (const auto& p : ps) {
    if (p.tag == tag) return &p.value;
  }
  return nullptr;
}

// A missing field reads as an empty string, which handlers such as LCL then refuse as invalid.
std::string str(const Bytes* b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

bool starts_with(const Bytes& payload, std::string_view prefix) {
  return payload.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), payload.begin());
}

// A success payload is the result '0', then each field as GS, its tag and its bytes, in the given
// order.
ElzabEmulator::Reply ok(std::vector<std::pair<std::uint8_t, Bytes>> fields = {}) {
  ElzabEmulator::Reply r;
  r.payload = {'0'};
  for (auto& [tag, value] : fields) {
    r.payload.push_back(stx::GS);
    r.payload.push_back(tag);
    r.payload.insert(r.payload.end(), value.begin(), value.end());
  }
  return r;
}

// An error payload is the bare code, with the message after a GS and no tag byte.
ElzabEmulator::Reply error(std::string_view code, std::optional<std::string_view> message = {}) {
  ElzabEmulator::Reply r;
  r.payload = stx::to_bytes(code);
  if (message) {
    r.payload.push_back(stx::GS);
    r.payload.insert(r.payload.end(), message->begin(), message->end());
  }
  return r;
}

Bytes text(std::string_view s) { return stx::to_bytes(s); }

// One status key: subfields A (the key) and B (the value in hexadecimal).
std::pair<std::uint8_t, Bytes> status_entry(std::string_view key, unsigned __int128 value) {
  // Digits are prepended from the lowest nibble, and the do-while makes zero come out as "0"; bit
  // 8 alone (256) gives "100", bit 68 gives a 1 followed by seventeen zeros.
  std::string hex;
  do {
    hex.insert(hex.begin(), "0123456789ABCDEF"[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  } while (value != 0);
  // Subfields A and B are joined by RS inside the single S field: key "4" with value 256 becomes
  // 'S' "A4" RS "B100".
  Bytes b = text("A");
  b.insert(b.end(), key.begin(), key.end());
  b.push_back(stx::RS);
  b.push_back('B');
  b.insert(b.end(), hex.begin(), hex.end());
  return {'S', b};
}

// A 128-bit value, so bit positions up to 127 fit; the ySR layout uses positions as high as 115.
unsigned __int128 bit(bool on, unsigned at) { return on ? (static_cast<unsigned __int128>(1) << at) : 0; }

}  // namespace

stx::CodePage ElzabEmulator::page() const {
  // An unknown or empty code page name falls back to CP1250 for decoding texts.
  return stx::CodePage::from_name(code_page_name).value_or(stx::CodePage::Cp1250);
}

std::vector<ElzabEmulator::Received> ElzabEmulator::sent_with(std::string_view prefix) const {
  std::vector<Received> out;
  for (const auto& r : received) {
    if (starts_with(r.payload, prefix)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> ElzabEmulator::names() const {
  std::vector<std::string> out;
  for (const auto& r : received) out.push_back(r.name());
  return out;
}

// Only per-link state is reset: a new link forgets the last sequence, so a retry after a drop is
// treated as a new request, while the receipt and counters are kept.
void ElzabEmulator::on_open(Wire&) {
  buffer_.clear();
  last_sequence_.reset();
  last_payload_.clear();
  last_reply_.reset();
  fault_.reset();
  busy_left_ = 0;
}

void ElzabEmulator::on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) {
  // Bytes before an STX are thrown away, and a frame still lacking its ETX stays buffered from its
  // STX for the next read. Each loop pass takes one complete frame, so several frames arriving in
  // one read are all answered, in order.
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  for (;;) {
    const auto start = std::ranges::find(buffer_, stx::STX);
    if (start == buffer_.end()) {
      buffer_.clear();
      return;
    }
    const auto end = std::find(start, buffer_.end(), stx::ETX);
    if (end == buffer_.end()) {
      buffer_.erase(buffer_.begin(), start);
      return;
    }
    const Bytes frame(start + 1, end);  // header FS payload CRC
    buffer_.erase(buffer_.begin(), end + 1);
    // Fewer than five bytes cannot hold the four CRC digits and any body.
    if (frame.size() < 5) continue;
    const Bytes body(frame.begin(), frame.end() - 4);
    char crc[5];
    // The CRC is the four uppercase hex digits of crc16 over everything between the STX and the
    // CRC itself.
    std::snprintf(crc, sizeof crc, "%04X", stx::crc16(body));
    if (!std::equal(crc, crc + 4, frame.end() - 4)) continue;  // a damaged request is not answered
    const auto fs = std::ranges::find(body, stx::FS);
    // The sequence is the decimal text before the first FS; a frame without an FS, or with a
    // non-numeric sequence, is dropped unanswered.
    if (fs == body.end()) continue;
    const auto sequence = bridge::decimal::parse_unsigned<std::uint32_t>(std::string(body.begin(), fs));
    if (!sequence) continue;
    request(*sequence, Bytes(fs + 1, body.end()), wire);
  }
}

void ElzabEmulator::request(std::uint32_t sequence, const Bytes& payload, Wire& wire) {
  // Every request is recorded, resends included, before any fault or resend handling.
  received.push_back({sequence, payload});
  // A resend is the same sequence with the same payload as the last request on this link; a new
  // payload under an old sequence counts as a new request.
  const bool resend = last_sequence_ == sequence && last_payload_ == payload;
  if (resend && last_reply_) {  // the reply was lost: the same answer, nothing done twice
    send(wire, sequence, *last_reply_);
    return;
  }
  // Only a new request consumes a fault. Each fault whose command prefixes the payload counts it
  // in seen, which persists across links, and the first one whose nth matches, or whose nth is 0,
  // is taken; with nth 2 on "LIT", the second LIT request is faulted.
  if (!resend) {
    last_sequence_ = sequence;
    last_payload_ = payload;
    last_reply_.reset();
    fault_.reset();
    busy_left_ = 0;
    for (auto& f : faults) {
      if (!starts_with(payload, f.command)) continue;
      const int n = ++f.seen;
      if (!fault_ && (f.nth == 0 || f.nth == n)) fault_ = f;
    }
    // A Busy fault loads its count here, so resends of the same request keep draining it rather
    // than restarting it.
    if (fault_ && fault_->action == Action::Busy) busy_left_ = fault_->times;
  }
  if (busy_left_ != 0) {
    // A negative count such as -1 is never decremented, so SL is answered for ever.
    if (busy_left_ > 0) --busy_left_;
    send(wire, sequence, Reply{"SL", {}});
    return;
  }
  // The fault is used once: a resend after Silence finds no fault and no stored reply, so it
  // executes normally.
  const auto fault = std::exchange(fault_, std::nullopt);
  Reply reply;
  // Without a fault the Busy case runs, which simply executes; a Busy fault reaches it only after
  // its SL answers have run out.
  switch (fault ? fault->action : Action::Busy) {
    case Action::Code:
      reply = error(fault->code, fault->message);
      break;
    case Action::Status:
      // The status reply has an empty payload and is not stored, so a resend of the request is
      // then executed normally.
      send(wire, sequence, Reply{fault->code, {}});
      return;
    case Action::DropBefore:
      wire.drop();
      return;
    case Action::DropAfter:
      // The printer state changes but no reply is stored; since the new link forgets the sequence,
      // a retry there executes again.
      execute(payload);
      wire.drop();
      return;
    case Action::Silence:
      return;
    case Action::Babble:
      babble(sequence, wire);
      return;
    case Action::WrongSequence:
      // Sequence plus 7 makes a frame that belongs to another request, sent before the real
      // answer.
      send(wire, sequence + 7, ok());
      reply = execute(payload);
      break;
    case Action::BadCrc:
      // The damaged reply has its CRC's lowest bit flipped; the good reply follows at once.
      send(wire, sequence, ok(), true);
      reply = execute(payload);
      break;
    case Action::Busy:
      reply = execute(payload);
      break;
  }
  // Stored so that a resend of this request gets this exact answer without executing twice.
  last_reply_ = reply;
  send(wire, sequence, reply);
}

void ElzabEmulator::babble(std::uint32_t sequence, Wire& wire) {
  // Answers to requests long gone, as a confused device repeats them. Written in large
  // pieces, so the bridge always finds some waiting, however fast it reads.
  Bytes batch;
  // Stray frames cycle through sequence+1000 to sequence+1006 until the batch holds at least 64
  // KiB.
  for (std::uint32_t i = 0; batch.size() < 64 * 1024; ++i) {
    const Bytes one = frame(sequence + 1000 + i % 7, ok());
    batch.insert(batch.end(), one.begin(), one.end());
  }
  // Blocks the caller until stop_babbling is set from another thread or the wire is gone; babbled
  // rises once per batch written.
  while (!stop_babbling && !wire.gone()) {
    wire.send(batch);
    ++babbled;
  }
}

void ElzabEmulator::send(Wire& wire, std::uint32_t sequence, const Reply& reply, bool damage) {
  wire.send(frame(sequence, reply, damage));
}

Bytes ElzabEmulator::frame(std::uint32_t sequence, const Reply& reply, bool damage) {
  // The body is the decimal sequence, GS, the status, FS and the payload: sequence 5 with status
  // SA starts "5" GS "SA" FS.
  Bytes body = text(std::to_string(sequence));
  body.push_back(stx::GS);
  body.insert(body.end(), reply.status.begin(), reply.status.end());
  body.push_back(stx::FS);
  body.insert(body.end(), reply.payload.begin(), reply.payload.end());
  char crc[5];
  // With damage, the CRC's lowest bit is flipped, so the frame still looks well formed but fails
  // the check.
  std::snprintf(crc, sizeof crc, "%04X", static_cast<unsigned>(stx::crc16(body) ^ (damage ? 1 : 0)));
  Bytes out{stx::STX};
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), crc, crc + 4);
  out.push_back(stx::ETX);
  return out;
}

ElzabEmulator::Reply ElzabEmulator::execute(const Bytes& payload) {
  // The name is at most the first three bytes; the rest is split into GS-separated tagged fields.
  const std::string name(payload.begin(), payload.begin() + std::min<std::size_t>(3, payload.size()));
  const auto fields = parts(payload.size() > 3 ? Bytes(payload.begin() + 3, payload.end()) : Bytes{}, stx::GS);
  const auto decode = [&](const Bytes* b) { return b ? page().decode(*b) : std::string(); };

  // ySR with an R field only asks whether the printer is online.
  if (name == "ySR" && find(fields, 'R')) return online ? ok() : error("1");
  if (name == "ySR" || name == "YSR") {
    if (name == "ySR" && !online) return error("1");
    // The two status requests use different layouts: YSR puts paper, report and receipt flags in
    // keys 2 to 4 at low bit positions, while ySR packs the receipt and report flags into key 2 at
    // high positions and paper into key 3.
    if (name == "YSR") {
      return ok({status_entry("2", bit(paper_out, 1)), status_entry("3", bit(report_due, 19)),
                 status_entry("4", bit(receipt_open, 8) | bit(last_cancelled, 11))});
    }
    return ok({status_entry("2", bit(receipt_open, 68) | bit(last_cancelled, 71) | bit(report_due, 115)),
               status_entry("3", bit(paper_out, 1))});
  }
  if (name == "XTR") return ok({{'B', text(model)}, {'D', text(firmware)}});
  if (name == "FNR") return ok({{'B', text(unique_no)}});
  if (name == "FTR") {
    std::vector<stx::Field> subs;
    // Rates are lettered by their slot, A for index 0, and empty slots are skipped, so a letter
    // can be missing from the middle.
    for (std::size_t i = 0; i < rates.size(); ++i) {
      if (!rates[i].empty()) subs.push_back({static_cast<std::uint8_t>('A' + i), text(rates[i])});
    }
    ++rate_reads_;
    // The swap happens after this read's subfields were built, so this read shows the old rates
    // and the next read the new ones.
    if (rates_after_read) rates = *std::exchange(rates_after_read, std::nullopt);
    return ok({{'A', stx::join(stx::RS, subs)}});
  }
  if (name == "XHR") {
    if (code_page_name.empty()) return error("2");
    return ok({{'w', text("A" + code_page_name)}});
  }
  if (name == "SER") return ok({{'J', text(std::to_string(receipt_no))}});
  if (name == "RNR") return ok({{'A', text(std::to_string(report_no))}});
  if (name == "RRP") {
    // A report is refused while a receipt is open; report_stuck leaves the counter unchanged but
    // still clears report_due.
    if (receipt_open) return error("448");
    if (!report_stuck) ++report_no;
    report_due = false;
    return ok();
  }
  if (name == "LDO") {
    ++drawer_opened;
    return ok();
  }
  if (name == "RNP") {
    // K opens a non-fiscal printout, N adds a line and M closes it, checked in that order; a
    // request with none of them is refused with 4.
    if (find(fields, 'K')) {
      if (nonfiscal_open || receipt_open) return error("448");
      nonfiscal_open = true;
      return ok();
    }
    if (const auto* line = find(fields, 'N')) {
      // The first two bytes of N are skipped before decoding, so a value shorter than two bytes is
      // refused.
      if (!nonfiscal_open || line->size() < 2) return error("3");
      nonfiscal_lines.push_back(page().decode(Bytes(line->begin() + 2, line->end())));
      return ok();
    }
    if (find(fields, 'M')) {
      if (!nonfiscal_open) return error("3");
      nonfiscal_open = false;
      return ok();
    }
    return error("4");
  }
  if (name == "YOW") {
    cashier = decode(find(fields, 'K'));
    return ok();
  }
  if (name == "LOR") {
    // The checks run in this order, so the first failing condition decides the code; the new
    // receipt takes the cashier set by YOW.
    if (nonfiscal_open) return error("448");
    if (receipt_open) return error("5");
    if (report_due) return error("411");
    if (paper_out) return error("710");
    receipt_open = true;
    current = Receipt{.cashier = cashier};
    return ok();
  }
  if (name == "LCL") {
    const std::string r = str(find(fields, 'R'));
    // R value B cancels the receipt; any other value must be A followed by the paid total.
    if (!receipt_open) return error("6");
    if (r == "B") {
      receipt_open = false;
      last_cancelled = true;
      current.reset();
      return ok();
    }
    if (r.empty() || r[0] != 'A') return error("4");
    std::int64_t sum = 0;
    // The total is each line's gross less its discount, with an unparsable price counting as zero;
    // a mismatch is refused with 464 and the expected sum in the message, and the receipt stays
    // open.
    for (const auto& line : current->lines) {
      sum += bridge::fiscal::parse_price(line.gross).value_or(0) - bridge::fiscal::parse_price(line.discount).value_or(0);
    }
    if (bridge::fiscal::parse_price(r.substr(1)) != sum) return error("464", "suma " + stx::price(sum));
    // The receipt number rises only on a matching close and is stored on the printed receipt.
    ++receipt_no;
    current->number = receipt_no;
    printed.push_back(*current);
    current.reset();
    receipt_open = false;
    last_cancelled = false;
    return ok();
  }
  if (name == "LNP" || name == "LIT" || name == "LBP") {
    if (!receipt_open) return error("7");
    if (name == "LNP") {
      current->buyer_nip = str(find(fields, 'A'));
      return ok();
    }
    // LIT carries its line in field G and LBP its payment in field K, each split into RS
    // subfields.
    const Bytes* value = find(fields, name == "LIT" ? 'G' : 'K');
    if (!value) return error("4");
    const auto subs = parts(*value, stx::RS);
    if (name == "LIT") {
      SaleLine line{decode(find(subs, 'A')), str(find(subs, 'B')), str(find(subs, 'C')),
                    str(find(subs, 'D')), str(find(subs, 'E')), ""};
      // The discount amount is subfield B of subfield I, split by US.
      if (const Bytes* i = find(subs, 'I')) line.discount = str(find(parts(*i, stx::US), 'B'));
      current->lines.push_back(line);
    } else {
      // X is preferred over D when both are present.
      const Bytes* extra = find(subs, 'X') ? find(subs, 'X') : find(subs, 'D');
      current->payments.push_back(
          {str(find(subs, 'A')), decode(find(subs, 'B')), str(find(subs, 'C')), str(extra)});
    }
    return ok();
  }
  if (name == "LQR") {
    // A QR is given only while online and after at least one receipt was printed.
    if (!online || printed.empty()) return error("8");
    return ok({{'Y', text(qr)}});
  }
  // Any other command name is refused with 9.
  return error("9");
}

}  // namespace emulators
