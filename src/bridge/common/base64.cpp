#include "bridge/common/base64.hpp"

#include <sodium.h>

#include "bridge/common/sodium.hpp"

namespace bridge::base64 {

std::string encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

std::expected<std::vector<std::uint8_t>, std::monostate> decode(std::string_view text) {
  ensure_sodium();
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium stops after the first padded quantum ("YQ==YQ==") when given b64_end,
  // so the whole input must have been consumed.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::monostate{});
  }
  out.resize(len);
  return out;
}

}  // namespace bridge::base64
