// Placeholder until the settings readers land.
#include "bridge/fiscal/mod/config.hpp"

namespace bridge::fiscal {

std::expected<FiscalConfig, std::string> read_fiscal(const json::Value&) {
  return std::unexpected(std::string("not implemented"));
}
json::Ordered to_json(const FiscalConfig&) { return json::Ordered::object(); }

}  // namespace bridge::fiscal
