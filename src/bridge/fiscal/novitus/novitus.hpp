#pragma once
// The driver of Novitus fiscal printers: one XML request per packet, replies picked
// out of whatever packets the printer sends.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/limits.hpp"
#include "bridge/fiscal/novitus_xml/element.hpp"

namespace bridge::fiscal::novitus {

using novitus_xml::El;

// A packet above this size overruns the printer's buffer.
inline constexpr std::size_t kMaxPacket = 5000;

class Novitus final : public Driver {
 public:
  // `shared`: other tills may print on this printer (it is on the network), so neither
  // a receipt counter that moved nor a system number, which other orders may share,
  // shows by itself that a receipt is ours. `crc`: packets carry the crc attribute.
  Novitus(link::LinkBox link, Limits limits, bool shared, bool crc = true)
      : link_(std::move(link)), limits_(limits), shared_(shared), crc_(crc) {}

  Result<Identity> identify() override;
  Result<DeviceStatus> status() override;
  Result<void> open_drawer() override;
  Result<std::uint32_t> daily_report(std::chrono::milliseconds limit) override;
  Result<void> nonfiscal(const std::vector<std::string>& lines) override;
  Result<Printed> print_receipt(const Receipt& receipt, const Job& job) override;
  std::optional<Pending> pending() const override { return pending_; }
  Result<std::optional<Printed>> recover(const Pending& marker, const std::optional<std::string>& order_id) override;

  // One packet of these elements; nothing is written when it is too long.
  Result<void> send(const std::vector<El>& elements);
  // Sends the request alone and gives the first element of a good packet that
  // answers it (same name, same first action). The whole wait is bounded by `limit`,
  // however many unrelated or damaged packets arrive meanwhile.
  Result<El> query(const El& request, std::chrono::milliseconds limit);
  Result<void> ready();
  Result<void> cancel();
  // The printer's own account of the last error; `context` is the detail when it
  // reports none.
  Failure failure(std::string_view context);
  // `failure`, and a receipt left open is cancelled.
  Failure abort(std::string_view context);
  Result<bool> receipt_open();
  Result<El> checkout();
  Result<std::uint32_t> last_receipt();
  Result<std::uint32_t> reports();

 private:
  Printed printed_as(std::uint32_t number) const;

  link::LinkBox link_;
  Limits limits_;
  bool shared_;
  bool crc_;
  std::optional<Identity> identity_{};
  std::optional<Pending> pending_{};
};

// Builds a driver per link, each told `shared`; its packets carry the crc attribute.
DriverFactory factory(bool shared, Limits limits = {});

}  // namespace bridge::fiscal::novitus
