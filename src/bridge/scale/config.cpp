/*
 * Converts one scale settings object to a ScaleConfig and back. read_scale reads each field
 * through a RecordReader, with defaults for the optional ones, then picks the link alternative by
 * its link name and reads only that link's fields. to_json writes the same keys, rendering each
 * enumeration through its shared name table.
 */
#include "bridge/scale/config.hpp"

#include "bridge/common/record_reader.hpp"

namespace bridge::scale {

namespace {

using fiscal::link::Parity;
using protocol::Protocol;
using protocol::Unit;
using protocol::protocol_names;
using protocol::unit_names;

// Names in the order of the enumerations, as written in the settings file.
constexpr std::string_view parity_names[] = {"none", "even", "odd"};
// The index order matches the switch in read_scale (0 network, 1 serial, anything else simulator)
// and the order of the ScaleLink::value alternatives.
constexpr std::string_view link_names[] = {"network", "serial", "simulator"};

// The parity values double as indexes into their names.
static_assert(static_cast<int>(Parity::None) == 0 && static_cast<int>(Parity::Even) == 1 &&
              static_cast<int>(Parity::Odd) == 2);

}  // namespace

std::expected<ScaleConfig, std::string> read_scale(const json::Value& value) {
  json::RecordReader r(value);
  ScaleConfig config;
  config.name = r.text("name");
  // The name's position in protocol_names becomes the enumeration value: "toledo" is index 1,
  // Protocol::Toledo, and an absent key gives index 3, Continuous.
  config.protocol = static_cast<Protocol>(
      r.choice_or("protocol", protocol_names, static_cast<std::size_t>(Protocol::Continuous)));
  config.request = r.text_or("request", "");
  config.unit = static_cast<Unit>(r.choice_or("unit", unit_names, static_cast<std::size_t>(Unit::Kg)));
  config.decimals = r.integer_or<std::uint8_t>("decimals", 3);
  config.stable_count = r.integer_or<std::uint8_t>("stable_count", 2);
  // The fields of the other links are not expected and are skipped like any unknown key.
  switch (r.choice("link", link_names)) {
    case 0:
      config.link.value = read_host_port(r);
      break;
    case 1: {
      ScaleLink::Serial serial;
      serial.path = r.text("path");
      serial.baud = r.integer<std::uint32_t>("baud");
      serial.data_bits = r.integer_or<std::uint8_t>("data_bits", 8);
      // Index 0 is "none", so an absent parity gives Parity::None.
      serial.parity = static_cast<Parity>(r.choice_or("parity", parity_names, 0));
      serial.stop_bits = r.integer_or<std::uint8_t>("stop_bits", 1);
      config.link.value = std::move(serial);
      break;
    }
    // Index 2, the simulator, whose grams is read with no default.
    default: {
      ScaleLink::Simulator sim;
      sim.grams = r.integer<std::uint32_t>("grams");
      config.link.value = sim;
      break;
    }
  }
  // finish decides between the filled config and the reader's message, so a bad field above does
  // not return early.
  return r.finish(std::move(config));
}

json::Ordered to_json(const ScaleConfig& config) {
  json::Ordered o = json::Ordered::object();
  o["name"] = config.name;
  // The enumeration value indexes its name table: Unit::Lb is 2, so "lb" is written.
  o["protocol"] = protocol_names[static_cast<std::size_t>(config.protocol)];
  o["request"] = config.request;
  o["unit"] = unit_names[static_cast<std::size_t>(config.unit)];
  o["decimals"] = config.decimals;
  o["stable_count"] = config.stable_count;
  // Only the active alternative's fields are written, under the keys read_scale reads for that
  // link.
  std::visit(
      [&o](const auto& link) {
        using L = std::decay_t<decltype(link)>;
        if constexpr (std::is_same_v<L, ScaleLink::Network>) {
          o["link"] = "network";
          write_host_port(o, link);
        } else if constexpr (std::is_same_v<L, ScaleLink::Serial>) {
          o["link"] = "serial";
          o["path"] = link.path;
          o["baud"] = link.baud;
          o["data_bits"] = link.data_bits;
          o["parity"] = parity_names[static_cast<std::size_t>(link.parity)];
          o["stop_bits"] = link.stop_bits;
        } else {
          o["link"] = "simulator";
          o["grams"] = link.grams;
        }
      },
      config.link.value);
  return o;
}

}  // namespace bridge::scale
