#pragma once
// The Elzab fiscal printer over the STX protocol: one driver per fiscal job.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/limits.hpp"
#include "bridge/fiscal/stx/code_page.hpp"
#include "bridge/fiscal/stx/command.hpp"

namespace bridge::fiscal::elzab {

using std::chrono::milliseconds;

// A result code of the printer as a failure.
Failure classify(std::string_view code, const std::optional<std::string>& message);
// A command refused because a printout or receipt is still open.
bool is_busy_448(const Failure& failure);

struct Info {
  std::string model{};
  std::string firmware{};
  std::string unique_no{};
  std::array<std::string, 7> rates{};
  bool online = false;  // answers the extended status request
  stx::CodePage code_page = stx::CodePage::Cp1250;
};

class Elzab final : public Driver {
 public:
  // `shared`: other tills may print on this printer (it is on the network), so a
  // receipt counter that moved by one proves nothing about our receipt.
  Elzab(link::LinkBox link, Limits limits, bool shared);

  // One request and its reply, success or error code alike.
  Result<stx::Reply> call(const stx::Bytes& payload, milliseconds limit);
  // As call, with an error code turned into its failure.
  Result<stx::Reply> run(const stx::Command& command, milliseconds limit);

  Result<Info> identify_device();
  Result<std::array<std::string, 7>> read_rates();
  Result<std::uint32_t> receipt_number();
  Result<DeviceStatus> read_status();
  // Ends a non-fiscal printout that may be open; whatever happens is ignored.
  void close_nonfiscal();

  Result<Identity> identify() override;
  Result<DeviceStatus> status() override { return read_status(); }
  Result<void> open_drawer() override;
  Result<std::uint32_t> daily_report(milliseconds limit) override;
  Result<void> nonfiscal(const std::vector<std::string>& lines) override;
  Result<Printed> print_receipt(const Receipt& receipt, const Job& job) override;
  std::optional<Pending> pending() const override;
  Result<std::optional<Printed>> recover(const Pending& marker, const std::optional<std::string>& order_id) override;

 private:
  Result<std::uint32_t> read_counter(std::string_view command, std::uint8_t tag, std::string_view what);
  Result<std::uint32_t> report_number();
  Result<void> check_receipt_rates(const Receipt& receipt, const Job& job);
  Result<void> receipt_body(const Receipt& receipt, const Info& info, bool& buyer_nip_sent);
  std::optional<std::string> read_qr(const Info& info);

  link::LinkBox link_;
  bool shared_;
  Limits limits_;
  std::optional<Info> info_{};
  std::optional<std::uint32_t> counter_{};
  std::uint32_t sequence_ = 0;
};

// Builds a driver per link, each told `shared`.
DriverFactory factory(bool shared, Limits limits = {});

}  // namespace bridge::fiscal::elzab
