// The pairing check of the upgrade request: any target and Origin bytes give a
// decision, and a decoded token is always valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "bridge/common/utf8.hpp"
#include "bridge/config/config.hpp"
#include "bridge/server/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bridge::config::BridgeConfig settings = [] {
    bridge::config::BridgeConfig c = bridge::config::BridgeConfig::new_();
    c.token = "ABCD2345";
    c.allowed_origins = {"https://shop.example"};
    return c;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\n');
  const std::string_view target = text.substr(0, cut);
  const std::optional<std::string_view> origin =
      cut == std::string_view::npos ? std::nullopt : std::optional(text.substr(cut + 1));
  const std::string token = bridge::server::percent_decode(bridge::server::query_token(target));
  for (std::size_t at = 0; at < token.size();) {
    const auto cp = bridge::utf8::next(token, at);
    if (!cp.valid) std::abort();
    at += cp.length;
  }
  (void)bridge::server::handshake_allowed(target, origin, settings);
  return 0;
}
