// The settings file: whatever the reader accepts is written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = bridge::config::read_config(text);
  if (!config) return 0;
  const std::string written = bridge::config::write_pretty(*config);
  const auto again = bridge::config::read_config(written);
  if (!again) std::abort();
  if (bridge::config::write_pretty(*again) != written) std::abort();
  return 0;
}
