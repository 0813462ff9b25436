/*
 * Reads and writes a device's `host` and `port` members through the shared record reader and
 * ordered JSON.
 */
#include "bridge/common/host_port.hpp"

namespace bridge {

HostPort read_host_port(json::RecordReader& reader) {
  HostPort address;
  address.host = reader.text("host");
  address.port = reader.integer<std::uint16_t>("port");
  return address;
}

void write_host_port(json::Ordered& out, const HostPort& address) {
  out["host"] = address.host;
  out["port"] = address.port;
}

}  // namespace bridge
