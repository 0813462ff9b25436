#pragma once
// Settings of the one fiscal printer.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "bridge/common/host_port.hpp"
#include "bridge/common/json.hpp"

namespace bridge::fiscal {

struct FiscalLink {
  using Network = HostPort;
  struct Serial {
    std::string path;
    std::uint32_t baud = 0;
    bool operator==(const Serial&) const = default;
  };
  // Spelled out: g++ 12 cannot default-construct the variant of nested structs that
  // carry member initialisers, which would leave the record without a default.
  std::variant<Network, Serial> value = Network{};
  bool operator==(const FiscalLink&) const = default;
};

struct FiscalConfig {
  std::string protocol;  // "posnet", "novitus_xml", "elzab_stx"; others refused only when a job runs
  std::string name;
  FiscalLink link;
  bool operator==(const FiscalConfig&) const = default;

  bool is_network() const { return std::holds_alternative<FiscalLink::Network>(link.value); }
};

// Reads one fiscal printer object; the error text is the reader's message.
std::expected<FiscalConfig, std::string> read_fiscal(const json::Value& value);
// Keys in declaration order: protocol, name, link, then the variant's fields.
json::Ordered to_json(const FiscalConfig& config);

}  // namespace bridge::fiscal
