// Job messages: the fast reader must take exactly what the shared reader of text from
// outside takes, with the same value, and never crash on deep or broken input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/common/json.hpp"
#include "bridge/server/message_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fast = bridge::server::parse_message(text);
  const auto strict = bridge::json::parse_marking_repeats(text);
  // The strict reader has no depth limit of its own; past the job limit only the fast
  // reader refuses.
  if (fast.has_value() && !strict.has_value()) std::abort();
  if (fast && *fast != *strict) std::abort();
  if (!fast && strict) {
    std::size_t depth = 0, deepest = 0;
    for (char c : text) {
      if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
      if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    if (deepest <= bridge::server::max_depth) std::abort();
  }
  const auto leaving = bridge::server::parse_message_leaving(text, "data");
  if (leaving.has_value() != fast.has_value()) std::abort();
  return 0;
}
