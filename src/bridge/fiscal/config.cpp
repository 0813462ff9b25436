#include "bridge/fiscal/config.hpp"

#include "bridge/common/record_reader.hpp"

namespace bridge::fiscal {

namespace {
constexpr std::string_view link_names[] = {"network", "serial"};
}  // namespace

std::expected<FiscalConfig, std::string> read_fiscal(const json::Value& value) {
  json::RecordReader r(value);
  FiscalConfig config;
  config.protocol = r.text("protocol");
  config.name = r.text("name");
  // The fields of the other link are not expected and are skipped like any unknown key.
  switch (r.choice("link", link_names)) {
    case 0: {
      FiscalLink::Network net;
      net.host = r.text("host");
      net.port = r.integer<std::uint16_t>("port");
      config.link.value = std::move(net);
      break;
    }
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
    o["host"] = net->host;
    o["port"] = net->port;
  } else {
    const auto& serial = std::get<FiscalLink::Serial>(config.link.value);
    o["link"] = "serial";
    o["path"] = serial.path;
    o["baud"] = serial.baud;
  }
  return o;
}

}  // namespace bridge::fiscal
