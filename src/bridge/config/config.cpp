#include "bridge/config/config.hpp"

#include <sodium.h>

#include "bridge/common/sodium.hpp"

namespace bridge::config {

namespace {

constexpr std::string_view code_alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string new_pairing_code() {
  ensure_sodium();
  std::string code;
  code.reserve(8);
  for (int i = 0; i < 8; ++i) {
    // randombytes_uniform draws without modulo bias.
    code.push_back(code_alphabet[randombytes_uniform(static_cast<std::uint32_t>(code_alphabet.size()))]);
  }
  return code;
}

BridgeConfig BridgeConfig::new_() {
  BridgeConfig config;
  config.token = new_pairing_code();
  return config;
}

const PrinterConfig* BridgeConfig::printer_for(std::string_view role) const {
  for (const auto& p : printers) {
    if (p.role == role) return &p;
  }
  for (const auto& p : printers) {
    if (p.role == "receipt") return &p;
  }
  return nullptr;
}

bool BridgeConfig::origin_allowed(std::optional<std::string_view> origin) const {
  if (allowed_origins.empty()) return true;
  if (!origin) return false;
  const auto wanted = trim_trailing_slashes(*origin);
  for (const auto& entry : allowed_origins) {
    if (trim_trailing_slashes(entry) == wanted) return true;
  }
  return false;
}

}  // namespace bridge::config
