// Elzab STX frames and replies from the printer: any bytes are refused or read, never
// crash; a frame we build decodes back to its payload.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bridge/fiscal/stx/command.hpp"
#include "bridge/fiscal/stx/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::fiscal::stx;
  const std::span bytes(data, size);
  if (auto frame = decode_frame(bytes)) (void)Reply::parse(frame->payload);
  (void)Reply::parse(bytes);
  if (size >= 1) {
    const auto encoded = encode_frame(data[0], bytes.subspan(1));
    if (encoded) {
      const auto back = decode_frame(*encoded);
      if (!back || back->payload != Bytes(bytes.begin() + 1, bytes.end()) || back->sequence != data[0])
        std::abort();
    }
  }
  return 0;
}
