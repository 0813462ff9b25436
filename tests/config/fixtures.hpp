/*
 * Builds the expected records that the config tests compare against. Each builder fills its record
 * in member order and wraps an address in its variant type. record supplies the token ABCD2345 and
 * port 17811 that read_test's doc() writes, so a document holding only the required members equals
 * record(). The two with overloads put one fiscal printer or one scale into that default record.
 */
#pragma once
// Small builders for the settings records the tests compare against.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/config/config.hpp"

namespace config_test {

using bridge::config::BridgeConfig;
using bridge::config::PrinterConfig;
using bridge::config::PrinterKind;
using bridge::fiscal::FiscalConfig;
using bridge::fiscal::FiscalLink;
using bridge::fiscal::link::Parity;
using bridge::scale::ScaleConfig;
using bridge::scale::ScaleLink;
using bridge::scale::protocol::Protocol;
using bridge::scale::protocol::Unit;

// Fields follow PrinterConfig's order: role, name, then the kind holding the address.
inline PrinterConfig network_printer(std::string role, std::string name, std::string host, std::uint16_t port) {
  return {std::move(role), std::move(name), PrinterKind{PrinterKind::Network{std::move(host), port}}};
}
inline PrinterConfig path_printer(std::string role, std::string name, std::string path) {
  return {std::move(role), std::move(name), PrinterKind{PrinterKind::Path{std::move(path)}}};
}
inline PrinterConfig system_printer(std::string role, std::string name, std::string queue) {
  return {std::move(role), std::move(name), PrinterKind{PrinterKind::System{std::move(queue)}}};
}

inline FiscalConfig fiscal_network(std::string protocol, std::string name, std::string host, std::uint16_t port) {
  return {std::move(protocol), std::move(name), FiscalLink{FiscalLink::Network{std::move(host), port}}};
}
inline FiscalConfig fiscal_serial(std::string protocol, std::string name, std::string path, std::uint32_t baud) {
  return {std::move(protocol), std::move(name), FiscalLink{FiscalLink::Serial{std::move(path), baud}}};
}

inline ScaleLink network(std::string host, std::uint16_t port) {
  return ScaleLink{ScaleLink::Network{std::move(host), port}};
}
// 8 data bits, no parity and 1 stop bit are what read_test expects when a scale's serial link
// leaves those keys out.
inline ScaleLink serial(std::string path, std::uint32_t baud, std::uint8_t data_bits = 8,
                        Parity parity = Parity::None, std::uint8_t stop_bits = 1) {
  return ScaleLink{ScaleLink::Serial{std::move(path), baud, data_bits, parity, stop_bits}};
}
inline ScaleLink simulator(std::uint32_t grams) { return ScaleLink{ScaleLink::Simulator{grams}}; }

// A scale named "S" with every default and the given link.
inline ScaleConfig scale_with(ScaleLink link) {
  ScaleConfig s;
  s.name = "S";
  s.link = std::move(link);
  return s;
}

// A scale with no default left: Toledo on a 7E2 serial line.
inline ScaleConfig full_scale() {
  ScaleConfig s;
  s.name = "Counter";
  s.protocol = Protocol::Toledo;
  s.request = "\x05\r";
  s.unit = Unit::Lb;
  s.decimals = 9;
  s.stable_count = 0;
  s.link = serial("/dev/ttyS1", 4800, 7, Parity::Even, 2);
  return s;
}

// Arguments follow BridgeConfig's member order: token, port, allowed origins, printers, fiscal
// printer, scale.
inline BridgeConfig record(std::string token = "ABCD2345", std::uint16_t port = 17811,
                           std::vector<std::string> origins = {}, std::vector<PrinterConfig> printers = {},
                           std::optional<FiscalConfig> fiscal = std::nullopt,
                           std::optional<ScaleConfig> scale = std::nullopt) {
  return {std::move(token), port, std::move(origins), std::move(printers), std::move(fiscal), std::move(scale)};
}
// Chosen by argument type; every other member keeps record()'s defaults.
inline BridgeConfig with(FiscalConfig fiscal) {
  auto r = record();
  r.fiscal = std::move(fiscal);
  return r;
}
inline BridgeConfig with(ScaleConfig scale) {
  auto r = record();
  r.scale = std::move(scale);
  return r;
}

}  // namespace config_test
