// Base64 of print data: the strict decoder and its in-place twin must agree, and
// whatever decodes must encode back to the same text, so nothing but the one canonical
// form is ever taken. (libsodium is no oracle here: it takes some bytes above 0x7F.)
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bridge/common/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = bridge::base64::decode(text);

  std::string in_place = text;
  if (bridge::base64::decode_in_place(in_place) != decoded.has_value()) std::abort();

  if (decoded) {
    if (in_place != std::string(decoded->begin(), decoded->end())) std::abort();
    if (bridge::base64::encode(*decoded) != text) std::abort();
  }
  const auto again = bridge::base64::decode(bridge::base64::encode(std::span(data, size)));
  if (!again || *again != std::vector<std::uint8_t>(data, data + size)) std::abort();
  return 0;
}
