/*
 * Opens a scale's transport: TCP within the connect limit, or the serial device with its packed
 * line settings.
 */
#include "bridge/scale/open.hpp"

namespace bridge::scale {

std::uint64_t line_word(const ScaleLink::Serial& serial) {
  return fiscal::link::line_settings(serial.baud, serial.data_bits, serial.stop_bits, serial.parity);
}

fiscal::link::IoResult<fiscal::link::LinkBox> open_link(const ScaleLink& link, const Timing& timing) {
  if (const auto* net = std::get_if<ScaleLink::Network>(&link.value)) {
    return fiscal::link::tcp(net->host, net->port, timing.connect);
  }
  // A Simulator link makes std::get throw std::bad_variant_access.
  const auto& serial = std::get<ScaleLink::Serial>(link.value);
  return fiscal::link::serial::open_with(serial.path, line_word(serial));
}

}  // namespace bridge::scale
