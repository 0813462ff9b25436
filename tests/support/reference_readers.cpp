#include "support/reference_readers.hpp"

#include "bridge/server/message_json.hpp"

namespace testing_support {

std::optional<bridge::json::Value> terminal_job_of(std::string_view text) {
  namespace json = bridge::json;
  // Megabytes of brackets would otherwise become millions of nested values, and
  // copying or walking them could run the thread out of stack.
  if (json::nested_deeper(text, bridge::server::max_depth)) return std::nullopt;
  auto parsed = json::parse_marking_repeats(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = parsed->find("type");
  if (type == parsed->end() || *type != "terminal") return std::nullopt;
  auto terminal = parsed->find("terminal");
  if (terminal == parsed->end()) return json::Value(nullptr);
  if (json::is_repeated(*terminal)) return std::nullopt;
  return json::Value(std::move(*terminal));
}

}  // namespace testing_support
