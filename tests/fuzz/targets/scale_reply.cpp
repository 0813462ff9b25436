// Scale replies of the four protocols: any bytes give a reading or none, and a weight
// is never the result of an overflowed conversion.
#include <cstdint>
#include <string_view>

#include "bridge/scale/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::scale::protocol;
  if (size == 0) return 0;
  const std::span bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const Unit units[] = {Unit::Kg, Unit::G, Unit::Lb, Unit::Oz};
  (void)parse_line(text, data[0] % 12, units[(data[0] >> 4) % 4]);
  (void)parse_toledo(bytes);
  (void)parse_cas(bytes);
  (void)parse_nci(bytes);
  (void)number(text);
  (void)unit_from_text(text);
  return 0;
}
