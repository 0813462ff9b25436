#pragma once
// Settings of the one counter scale.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "bridge/common/host_port.hpp"
#include "bridge/common/json.hpp"
#include "bridge/fiscal/link/parity.hpp"
#include "bridge/scale/protocol/protocol.hpp"

namespace bridge::scale {

struct ScaleLink {
  using Network = HostPort;
  struct Serial {
    std::string path;
    std::uint32_t baud = 0;
    std::uint8_t data_bits = 8;
    fiscal::link::Parity parity = fiscal::link::Parity::None;
    std::uint8_t stop_bits = 1;
    bool operator==(const Serial&) const = default;
  };
  struct Simulator {
    std::uint32_t grams = 0;
    bool operator==(const Simulator&) const = default;
  };
  // Spelled out: g++ 12 cannot default-construct the variant of nested structs that
  // carry member initialisers, which would leave the record without a default.
  std::variant<Network, Serial, Simulator> value = Network{};
  bool operator==(const ScaleLink&) const = default;
};

struct ScaleConfig {
  std::string name;
  protocol::Protocol protocol = protocol::Protocol::Continuous;
  std::string request;
  protocol::Unit unit = protocol::Unit::Kg;
  std::uint8_t decimals = 3;
  std::uint8_t stable_count = 2;
  ScaleLink link;
  bool operator==(const ScaleConfig&) const = default;
};

// Reads one scale object (defaults for absent keys); the error text is the reader's message.
std::expected<ScaleConfig, std::string> read_scale(const json::Value& value);
// Every key, defaults included, in declaration order, then `link` and its fields.
json::Ordered to_json(const ScaleConfig& config);

}  // namespace bridge::scale
