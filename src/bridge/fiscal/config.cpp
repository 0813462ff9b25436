/*
 * Reads and writes the fiscal printer settings. The link key chooses between a host and port, read
 * through the shared read_host_port, and a serial path with a baud rate; to_json writes the same
 * keys back.
 */
#include "bridge/fiscal/config.hpp"

#include "bridge/common/record_reader.hpp"

namespace bridge::fiscal {

namespace {
// Index 0 is network; read_fiscal treats every other index as serial.
constexpr std::string_view link_names[] = {"network", "serial"};
}  // namespace

std::expected<FiscalConfig, std::string> read_fiscal(const json::Value& value) {
  json::RecordReader r(value);
  FiscalConfig config;
  config.protocol = r.text("protocol");
  config.name = r.text("name");
  // The fields of the other link are not expected and are skipped like any unknown key.
  switch (r.choice("link", link_names)) {
    case 0:
      config.link.value = read_host_port(r);
      break;
    default: {
      FiscalLink::Serial serial;
      serial.path = r.text("path");
      serial.baud = r.integer<std::uint32_t>("baud");
      config.link.value = std::move(serial);
      break;
    }
  }
  return r.finish(std::move(config));
}

json::Ordered to_json(const FiscalConfig& config) {
  json::Ordered o = json::Ordered::object();
  o["protocol"] = config.protocol;
  o["name"] = config.name;
  if (const auto* net = std::get_if<FiscalLink::Network>(&config.link.value)) {
    o["link"] = "network";
    write_host_port(o, *net);
  } else {
    // The variant has only these two alternatives, so a link that is not network is serial.
    const auto& serial = std::get<FiscalLink::Serial>(config.link.value);
    o["link"] = "serial";
    o["path"] = serial.path;
    o["baud"] = serial.baud;
  }
  return o;
}

}  // namespace bridge::fiscal
