// Posnet frames: any bytes are read or refused without crashing, and a frame that reads
// as a plain command writes back to one that reads the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bridge/fiscal/posnet_proto/frame.hpp"
#include "bridge/fiscal/posnet_proto/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::fiscal::posnet_proto;
  const std::span bytes(data, size);
  const auto reply = decode_frame(bytes);
  if (reply) {
    for (const auto& field : reply->fields) {
      (void)reply->text(field.name);
      (void)reply->number(field.name);
    }
    if (!reply->error && reply->command != "ERR") {
      const auto again = encode_frame(reply->command, reply->fields, reply->token);
      if (again) {
        const auto back = decode_frame(*again);
        if (!back || *back != *reply) std::abort();
      }
    }
  }
  (void)rate(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
