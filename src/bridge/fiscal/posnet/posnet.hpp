#pragma once
// The Posnet driver: request and reply frames over one device link, matched by token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/limits.hpp"
#include "bridge/fiscal/posnet_proto/frame.hpp"

namespace bridge::fiscal::posnet {

using Fields = std::vector<posnet_proto::Field>;

// A printer error number as a failure.
Failure classify(std::uint32_t error);

class Posnet final : public Driver {
 public:
  // `shared`: other tills print on this printer too (it is on the network), so a
  // receipt counter that moved proves nothing about our receipt by itself.
  Posnet(link::LinkBox link, Limits limits, std::uint16_t start_token, bool shared);

  Result<Identity> identify() override;
  Result<DeviceStatus> status() override;
  Result<void> open_drawer() override;
  Result<std::uint32_t> daily_report(std::chrono::milliseconds limit) override;
  Result<void> nonfiscal(const std::vector<std::string>& lines) override;
  Result<Printed> print_receipt(const Receipt& receipt, const Job& job) override;
  std::optional<Pending> pending() const override { return pending_; }
  Result<std::optional<Printed>> recover(const Pending& marker, const std::optional<std::string>& order_id) override;

  // One request and its accepted reply, busy repeats included; without a token the
  // reply is matched by its command.
  Result<posnet_proto::Reply> exchange(std::string_view command, const Fields& fields,
                                       std::optional<std::uint16_t> token, std::chrono::milliseconds limit);
  // The reply, or its error as a failure.
  static Result<posnet_proto::Reply> check(posnet_proto::Reply reply);
  // A new token, the exchange and the check.
  Result<posnet_proto::Reply> run(std::string_view command, const Fields& fields, std::chrono::milliseconds limit);

  Result<std::uint32_t> mechanism();
  Result<bool> transaction_open();
  Result<std::uint32_t> receipt_counter();
  Result<void> cancel();

 private:
  std::uint16_t next_token();
  Result<std::uint32_t> report_counter();
  Result<std::uint32_t> counter(std::string_view field, std::string_view missing);
  Printed printed(std::uint32_t receipt_number) const;

  std::optional<Identity> identity_;
  Limits limits_;
  std::optional<Pending> pending_;
  link::LinkBox link_;
  std::uint16_t token_;
  bool shared_;
};

// Builds a driver per link, each with a fresh start token from `draw`: by default a
// random 16-bit number from the secure generator, modulo 10000.
DriverFactory factory(bool shared, Limits limits = {}, std::function<std::uint16_t()> draw = {});

}  // namespace bridge::fiscal::posnet
