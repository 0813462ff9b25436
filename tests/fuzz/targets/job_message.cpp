// Job messages: the job reader must take exactly what the shared reader of text from
// outside takes, with the same values in the members it keeps, and never crash on
// deep or broken input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/common/json.hpp"
#include "bridge/server/message_json.hpp"

namespace {

namespace json = bridge::json;

// The members of the shared reader's value that the job reader keeps, or nothing
// when it must refuse the text: not an object, or a kept member written twice.
std::optional<json::Value> kept_members(std::string_view text, std::span<const std::string_view> keep) {
  auto strict = json::parse_marking_repeats(text);
  if (!strict || !strict->is_object()) return std::nullopt;
  json::Value out = json::Value::object();
  for (const auto key : keep) {
    const auto it = strict->find(key);
    if (it == strict->end()) continue;
    if (json::is_repeated(*it)) return std::nullopt;
    out[std::string(key)] = std::move(*it);
  }
  return out;
}

// At least as deep as the text nests (brackets inside strings count too).
std::size_t deepest(std::string_view text) {
  std::size_t depth = 0, most = 0;
  for (char c : text) {
    if (c == '[' || c == '{') most = std::max(most, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return most;
}

std::size_t values_in(const json::Value& v) {
  std::size_t n = 1;
  if (v.is_structured()) {
    for (const auto& child : v) n += values_in(child);
  }
  return n;
}

void check(std::string_view text, std::span<const std::string_view> keep) {
  const auto members = bridge::server::parse_job_members(text, keep);
  const auto expected = kept_members(text, keep);
  if (members && (!expected || members->value != *expected)) std::abort();
  // The shared reader has no limits of its own; past the job limits only the job
  // reader refuses.
  if (!members && expected && deepest(text) <= bridge::server::max_depth &&
      values_in(*expected) <= bridge::server::max_job_values) {
    std::abort();
  }
  const auto leaving = bridge::server::parse_job_members(text, keep, "data");
  if (leaving.has_value() != members.has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The members the job server reads: those of a job, those of a terminal job.
  constexpr std::string_view job[] = {"type", "role", "data", "fiscal", "scale"};
  constexpr std::string_view terminal[] = {"type", "terminal"};
  check(text, job);
  check(text, terminal);
  // Any document at all, as the value of a member that is kept.
  constexpr std::string_view member[] = {"a"};
  check(R"({"a":)" + std::string(text) + "}", member);
  return 0;
}
