#pragma once
// One job message of the job server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/common/json.hpp"

namespace bridge::server {

struct Job {
  std::string type;
  std::string role;  // print jobs
  std::string data;  // print jobs: base64
  std::optional<json::Value> fiscal;
  std::optional<json::Value> scale;
};

// One JSON object: `type` a string (required); `role` and `data` strings when
// present (null refused); `fiscal` and `scale` any value, null counting as absent;
// none of these five written twice; other members ignored, whatever they hold. A
// key written twice inside `fiscal` or `scale` holds json::repeated_mark(). Why a
// message was refused is never shown to the page.
// The text is taken over: a megabyte `data` member keeps living in its memory
// instead of being copied.
std::expected<Job, std::monostate> read_job(std::string text);

// The member `terminal` of a terminal job (null when it has none); nothing when the
// text is not a JSON object whose `type` is "terminal", or when `type` or `terminal`
// is written twice. Read like `read_job`, so that nothing but these two members is
// built.
std::optional<json::Value> terminal_member(std::string_view text);

}  // namespace bridge::server
