#pragma once
// The settings record of the bridge and its JSON form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/common/host_port.hpp"
#include "bridge/common/json.hpp"
#include "bridge/fiscal/config.hpp"
#include "bridge/scale/config.hpp"

namespace bridge::config {

struct PrinterKind {
  using Network = HostPort;
  struct Path {
    std::string path;
    bool operator==(const Path&) const = default;
  };
  struct System {
    std::string queue;
    bool operator==(const System&) const = default;
  };
  // Spelled out: g++ 12 cannot default-construct the variant of nested structs that
  // carry member initialisers, which would leave the record without a default.
  std::variant<Network, Path, System> value = Network{};
  bool operator==(const PrinterKind&) const = default;
};

struct PrinterConfig {
  std::string role;
  std::string name;
  PrinterKind kind;
  bool operator==(const PrinterConfig&) const = default;
};

inline constexpr std::uint16_t default_port = 17811;

struct BridgeConfig {
  std::string token;
  std::uint16_t port = default_port;
  std::vector<std::string> allowed_origins;
  std::vector<PrinterConfig> printers;
  std::optional<fiscal::FiscalConfig> fiscal;
  std::optional<scale::ScaleConfig> scale;
  bool operator==(const BridgeConfig&) const = default;

  // A fresh record: a new pairing code, port 17811, nothing else set.
  static BridgeConfig new_();

  // First printer with exactly this role, else the first "receipt" printer.
  const PrinterConfig* printer_for(std::string_view role) const;

  // An empty allow list admits every origin, also none; otherwise the origin must
  // equal an entry once trailing slashes are removed from both.
  bool origin_allowed(std::optional<std::string_view> origin) const;
};

// 8 characters drawn uniformly from "ABCDEFGHJKMNPQRSTUVWXYZ23456789" by a secure generator.
std::string new_pairing_code();

// The settings document: one object, JSON white space only after it. The error text
// is the reader's message; nothing of a refused document survives.
std::expected<BridgeConfig, std::string> read_config(std::string_view text);
// Keys in declaration order; absent `fiscal` and `scale` are null.
json::Ordered to_json(const BridgeConfig& config);
// The settings file form: two blanks per level, no line feed after the closing brace.
std::string write_pretty(const BridgeConfig& config);

// One printer entry, as in the file and in the printer list the window sends.
std::expected<PrinterConfig, std::string> read_printer(const json::Value& value);
// Keys `role`, `name`, `kind`, then the kind's fields; json::dump_compact gives the
// form of the window's status reply.
json::Ordered to_json(const PrinterConfig& printer);

}  // namespace bridge::config
