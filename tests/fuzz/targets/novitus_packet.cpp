// Novitus reply packets: any bytes are read or refused, never crash or recurse without
// end. (What a printer sends is never sent back, so a read packet need not survive
// being written again: element names are ours only when we write them.)
#include <cstdint>
#include <span>

#include "bridge/fiscal/novitus_xml/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::fiscal::novitus_xml;
  const auto elements = decode_packet(std::span(data, size));
  if (!elements) return 0;
  (void)encode_packet(*elements, true);
  return 0;
}
