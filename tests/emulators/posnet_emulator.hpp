#pragma once
// A Posnet fiscal printer as the bridge meets it on a line: frames with CRC-16/XMODEM,
// tokens echoed, the transaction commands, the receipt and report counters, the
// replies it keeps for "rpt", and fault hooks. Its state lives across links.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/posnet_proto/frame.hpp"
#include "emulators/device_peer.hpp"

namespace emulators {

class PosnetPrinter final : public Device {
 public:
  using Request = bridge::fiscal::posnet_proto::Reply;  // a request decodes like a reply
  using Clock = std::chrono::steady_clock;

  enum class Fault {
    DropBefore,         // the link is lost before the command is applied
    DropAfter,          // the command is applied, then the link is lost: the reply never leaves
    Silent,             // nothing applied, nothing answered
    Busy,               // "ERR" with the error number (11 unless given), nothing applied
    Error,              // the command's reply with "?" and the error number, nothing applied
    BadCrcFirst,        // the reply goes out once with a broken CRC before the good one
    ForeignTokenFirst,  // a reply carrying another token comes before the right one
    UnrelatedFirst,     // a reply to some other command, without token, comes first
    PaperRunsOut,       // the paper ends at this command: not applied, never answered
    Forgotten,          // the replies kept for "rpt" are lost first, then the command is handled
  };

  struct Rule {
    Fault fault;
    std::string command;      // empty: every command
    int from = 1;             // first occurrence it hits, counted from when it was added
    int times = 1;            // occurrences in a row
    std::uint32_t error = 0;
    std::optional<Clock::time_point> until{};  // hits every occurrence until then instead
    int seen = 0;
  };

  struct SaleLine {
    std::string name;  // as sent, in Windows-1250
    int vat = 0;
    std::int64_t price = 0;
    std::string quantity;
    std::int64_t gross = 0;
    std::int64_t discount = 0;
    std::string discount_name;
  };
  struct SalePayment {
    int type = 0;
    std::int64_t amount = 0;
    bool change = false;
  };
  struct Receipt {
    std::vector<SaleLine> lines;
    std::vector<SalePayment> payments;
    std::int64_t total = 0;
    std::int64_t paid = 0;
    std::int64_t change = 0;
    std::uint32_t number = 0;
  };

  // Device facts.
  std::string model = "POSNET THERMAL HD ONLINE";
  std::string firmware = "3.01";
  std::string unique_no = "ABC12345678";
  // A to G as the printer reports them: 100,00 is exempt, 101,00 not in use.
  std::array<std::string, 7> rates = {"23,00", "8,00", "5,00", "0,00", "100,00", "101,00", "101,00"};
  std::string clock = "2026-12-14,13:45";

  // State.
  std::uint32_t receipt_counter = 120;
  std::uint32_t report_counter = 7;
  std::uint32_t mechanism = 0;  // 0 ready, 4 and 5 paper out, 1-3 and 10 cover or lever
  int report_reads = 0;         // counter reads before a started daily report is done
  int drawer_opened = 0;
  int cancels = 0;
  std::optional<Receipt> transaction;
  std::vector<Receipt> printed;

  // Every frame that arrived, and those that decoded, in order.
  std::vector<Bytes> frames;
  std::vector<Request> received;
  int faults_fired = 0;  // requests that met a rule

  void inject(Rule rule) { rules_.push_back(std::move(rule)); }
  void clear_faults() { rules_.clear(); }
  // A receipt printed by another till on the same printer.
  void another_till_prints() { ++receipt_counter; }
  std::vector<Request> requests(std::string_view command) const;
  std::vector<std::string> commands() const;

  void on_bytes(std::span<const std::uint8_t> bytes, Wire& wire) override;
  void on_open(Wire&) override { buffer_.clear(); }

 private:
  struct Answer {
    std::string command;
    std::vector<std::pair<std::string, std::string>> fields{};
    std::optional<std::uint32_t> error{};
  };

  void handle(const Request& request, Wire& wire);
  const Rule* hit(const std::string& command);
  Answer apply(const Request& request);
  Answer sale(const Request& request);
  Answer end(const Request& request);
  static Bytes frame(const Answer& answer, std::optional<std::uint16_t> token);

  Bytes buffer_;
  std::vector<Rule> rules_;
  std::deque<std::pair<std::uint16_t, Bytes>> kept_;  // recent replies by token, for "rpt"
  std::optional<int> report_running_;
};

}  // namespace emulators
