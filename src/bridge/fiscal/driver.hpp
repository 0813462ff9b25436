#pragma once
// The interface every fiscal printer driver implements, its result types, and the
// journal of the last receipt job.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/fiscal/link/link.hpp"
#include "bridge/fiscal/failure.hpp"
#include "bridge/fiscal/job.hpp"

namespace bridge::fiscal {

// Device facts, read once per driver.
struct Identity {
  std::string model{};
  std::string firmware{};
  std::string unique_no{};
  std::array<std::string, 7> rates{};  // letters A to G in display form ("23,00", "=", "?" or empty)
  bool online = false;
  bool operator==(const Identity&) const = default;
};

struct DeviceStatus {
  bool receipt_open = false;
  bool last_cancelled = false;  // not in the status reply; used by recovery
  bool daily_report_due = false;
  bool paper_out = false;
  bool operator==(const DeviceStatus&) const = default;
};

struct Printed {
  std::string unique_no{};
  std::optional<std::string> qr{};
  std::uint32_t receipt_number = 0;
  bool buyer_nip = false;  // the buyer's tax number is on the receipt
  bool operator==(const Printed&) const = default;
};

// What a driver knew about a receipt in flight once it had read the receipt counter.
struct Pending {
  std::uint16_t stage = 0;    // 0 begun, 1 the ending command was sent
  std::uint16_t token = 0;    // request token of the ending command; 0 without one
  std::uint32_t counter = 0;  // receipt counter read just before the receipt began
  bool operator==(const Pending&) const = default;
};

// Memory of the last receipt job, so a repeated job never prints a second receipt.
// In memory only; one for the job server, a fresh one for each window check.
struct Journal {
  std::optional<std::string> last_order{};
  bool completed = false;
  std::uint32_t receipt_number = 0;  // meaningful while completed
  std::optional<Pending> pending{};
  bool operator==(const Journal&) const = default;
};

template <class T>
using Result = std::expected<T, Failure>;

class Driver {
 public:
  virtual ~Driver() = default;  // closes the link

  virtual Result<Identity> identify() = 0;
  virtual Result<DeviceStatus> status() = 0;
  virtual Result<void> open_drawer() = 0;
  // Waits at most `limit` for the report number to grow and gives the new number.
  virtual Result<std::uint32_t> daily_report(std::chrono::milliseconds limit) = 0;
  virtual Result<void> nonfiscal(const std::vector<std::string>& lines) = 0;
  // `job` gives the rates, the cashier and the order id.
  virtual Result<Printed> print_receipt(const Receipt& receipt, const Job& job) = 0;
  // The marker as it stands after print_receipt returned; none until the driver
  // had read the receipt counter of the current receipt.
  virtual std::optional<Pending> pending() const = 0;
  // Printed when the marked receipt is known printed, none when known not printed
  // (a receipt still open is cancelled first), a failure when it cannot tell.
  virtual Result<std::optional<Printed>> recover(const Pending& marker, const std::optional<std::string>& order_id) = 0;
};

using DriverBox = std::unique_ptr<Driver>;

// Builds a driver of one protocol, with its set-up values, over a freshly opened link.
using DriverFactory = std::function<DriverBox(link::LinkBox)>;

// Opens a new link to the fiscal printer on every call.
using Opener = std::function<link::IoResult<link::LinkBox>()>;

}  // namespace bridge::fiscal
