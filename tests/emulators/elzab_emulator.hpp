#pragma once
// An Elzab fiscal printer speaking STX: sequenced frames with CRC-16/ARC, the printer's
// counters and receipt state across links, both status layouts, texts read in its code
// page, the closing total checked. It records every frame it receives, and has fault
// hooks for result codes, busy answers, stray frames, lost links and silence.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/fiscal/stx/code_page.hpp"
#include "emulators/device_peer.hpp"

namespace emulators {

class ElzabEmulator final : public Device {
 public:
  struct Fault {
    enum class Action {
      Code,           // answer `code` (with `message` when set) and do nothing
      Busy,           // answer "SL" `times` times (-1: for ever), then carry it out
      WrongSequence,  // a reply for another request first, then the right one
      BadCrc,         // a damaged reply first, then the right one
      Status,         // answer with transmission status `code`
      DropBefore,     // the link is lost before the command is carried out
      DropAfter,      // carried out, then the link is lost before the reply
      Silence,        // carried out by nobody, answered by nobody
      Babble,         // not carried out; frames for other requests back to back, until
                      // `stop_babbling` or the link is gone
    };
    std::string command;  // payload prefix: "LIT", "LCL\x1dRA", "LBP\x1dKA3"
    int nth = 1;          // which matching request (from 1); 0: every one
    Action action = Action::Code;
    std::string code{};
    std::optional<std::string> message{};
    int times = 1;
    int seen = 0;  // matching requests so far
  };

  struct Received {
    std::uint32_t sequence = 0;
    Bytes payload;
    std::string name() const { return std::string(payload.begin(), payload.begin() + std::min<std::size_t>(3, payload.size())); }
  };

  struct SaleLine {
    std::string name, letter, quantity, unit_price, gross, discount;
  };
  struct PaymentEntry {
    std::string position, form, amount, extra;  // extra: X (form number) or D of the change
  };
  struct Receipt {
    std::vector<SaleLine> lines;
    std::vector<PaymentEntry> payments;
    std::string buyer_nip, cashier;
    std::uint32_t number = 0;
  };

  // What the printer answers: a transmission status and a payload.
  struct Reply {
    std::string status = "SA";
    Bytes payload;
  };

  void on_open(Wire&) override;
  void on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) override;

  // Received frames whose payload starts with `prefix`, resends included.
  std::vector<Received> sent_with(std::string_view prefix) const;
  std::vector<std::string> names() const;

  // Device facts.
  std::string model = "ELZAB Mera";
  std::string firmware = "04.12";
  std::string unique_no = "CAB1700000";
  std::array<std::string, 7> rates{"23,00", "8,00", "5,00", "0,00", "", "", ""};
  std::optional<std::array<std::string, 7>> rates_after_read{};  // what the next rate read after this one shows
  std::string code_page_name = "CP1250";  // empty: the printer knows no code page request
  bool online = true;
  std::string qr = "QR:CAB1700000/42";

  // Counters and state.
  std::uint32_t receipt_no = 41;
  std::uint32_t report_no = 7;
  bool report_stuck = false;  // a report that never finishes
  bool receipt_open = false, last_cancelled = false, report_due = false, paper_out = false;
  bool nonfiscal_open = false;
  std::optional<Receipt> current{};
  std::vector<Receipt> printed{};
  std::vector<std::string> nonfiscal_lines{};
  int drawer_opened = 0;
  std::string cashier{};

  std::vector<Fault> faults{};
  std::vector<Received> received{};
  // Ends a babble. Set it without the peer's lock: the babble holds it.
  std::atomic<bool> stop_babbling = false;
  int babbled = 0;  // pieces of frames sent by babbles

 private:
  bridge::fiscal::stx::CodePage page() const;
  void request(std::uint32_t sequence, const Bytes& payload, Wire& wire);
  Reply execute(const Bytes& payload);
  static Bytes frame(std::uint32_t sequence, const Reply& reply, bool damage = false);
  void send(Wire& wire, std::uint32_t sequence, const Reply& reply, bool damage = false);
  void babble(std::uint32_t sequence, Wire& wire);

  // Per link.
  Bytes buffer_{};
  std::optional<std::uint32_t> last_sequence_{};
  Bytes last_payload_{};
  std::optional<Reply> last_reply_{};
  std::optional<Fault> fault_{};
  int busy_left_ = 0;
  int rate_reads_ = 0;
};

}  // namespace emulators
