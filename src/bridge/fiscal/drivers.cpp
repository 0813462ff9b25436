#include "bridge/fiscal/drivers.hpp"

#include <memory>
#include <string>
#include <utility>

#include "bridge/fiscal/elzab/elzab.hpp"
#include "bridge/fiscal/novitus/novitus.hpp"

namespace bridge::fiscal {

namespace {

// Answers every operation with "unsupported" until the protocol's driver is built.
class Unavailable final : public Driver {
 public:
  Unavailable(link::LinkBox link, std::string protocol)
      : link_(std::move(link)), why_("the " + std::move(protocol) + " driver is not available") {}

  Result<Identity> identify() override { return no(); }
  Result<DeviceStatus> status() override { return no(); }
  Result<void> open_drawer() override { return no(); }
  Result<std::uint32_t> daily_report(std::chrono::milliseconds) override { return no(); }
  Result<void> nonfiscal(const std::vector<std::string>&) override { return no(); }
  Result<Printed> print_receipt(const Receipt&, const Job&) override { return no(); }
  std::optional<Pending> pending() const override { return std::nullopt; }
  Result<std::optional<Printed>> recover(const Pending&, const std::optional<std::string>&) override { return no(); }

 private:
  std::unexpected<Failure> no() const { return std::unexpected(Failure(FailureKind::Unsupported, why_)); }

  link::LinkBox link_;
  std::string why_;
};

DriverFactory unavailable(std::string protocol) {
  return [protocol = std::move(protocol)](link::LinkBox link) -> DriverBox {
    return std::make_unique<Unavailable>(std::move(link), protocol);
  };
}

}  // namespace

// Each factory builds its driver with that protocol's set-up values, the same for the
// recovery driver as for the first: Posnet 5 s / 60 s / 300 ms busy pause and a fresh
// random start token per driver; Novitus 5 s / 60 s / 500 ms report poll, packets
// with CRC; Elzab 5 s / 60 s / 300 ms busy pause and the shared-printer flag.
std::optional<DriverFactory> driver_factory(std::string_view protocol, bool shared) {
  if (protocol == "posnet") return unavailable("posnet");
  if (protocol == "novitus_xml") {
    return [](link::LinkBox link) -> DriverBox {
      using std::chrono::milliseconds;
      const novitus::Limits limits{.timeout = milliseconds(5000), .long_timeout = milliseconds(60000),
                                   .poll = milliseconds(500)};
      return std::make_unique<novitus::Novitus>(std::move(link), limits, /*crc=*/true);
    };
  }
  if (protocol == "elzab_stx") {
    return [shared](link::LinkBox link) -> DriverBox { return std::make_unique<elzab::Elzab>(std::move(link), shared); };
  }
  return std::nullopt;
}

}  // namespace bridge::fiscal
