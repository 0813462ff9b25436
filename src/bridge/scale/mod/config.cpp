// Placeholder until the settings readers land.
#include "bridge/scale/mod/config.hpp"

namespace bridge::scale {

std::expected<ScaleConfig, std::string> read_scale(const json::Value&) {
  return std::unexpected(std::string("not implemented"));
}
json::Ordered to_json(const ScaleConfig&) { return json::Ordered::object(); }

}  // namespace bridge::scale
