#pragma once
// A device reached over TCP, as the settings name it. A network printer, the fiscal
// printer and the scale each have one, read and written the same way.

#include <cstdint>
#include <string>

#include "bridge/common/json.hpp"
#include "bridge/common/record_reader.hpp"

namespace bridge {

struct HostPort {
  std::string host;  // a host name or an address
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// The required `host` text, then the required `port` (an integer from 0 to 65535): a
// record without either names `host` as its missing field.
HostPort read_host_port(json::RecordReader& reader);

// `host`, then `port`, after the members `out` holds already.
void write_host_port(json::Ordered& out, const HostPort& address);

}  // namespace bridge
