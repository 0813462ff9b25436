// Payment-terminal frame boundaries: a frame never reaches past what is buffered, and
// the answer for a complete frame does not change when more bytes follow it ("raw"
// takes whatever is there, so it alone grows).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bridge/terminal/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bridge::terminal::frame;
  if (size == 0) return 0;
  const Framing framings[] = {Framing::Zvt, Framing::Ecreft, Framing::Len4, Framing::Stx, Framing::Raw};
  const Framing framing = framings[data[0] % 5];
  const std::span bytes(data + 1, size - 1);
  const auto len = frame_len(bytes, framing);
  if (len && *len > bytes.size()) std::abort();
  if (len && *len > 0 && framing != Framing::Raw) {
    std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0x00);
    longer.push_back(0x03);
    const auto again = frame_len(longer, framing);
    if (!again || *again != *len) std::abort();
  }
  return 0;
}
