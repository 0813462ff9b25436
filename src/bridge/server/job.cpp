#include "bridge/server/job.hpp"

namespace bridge::server {

namespace {

// A present member must be a string; an absent one leaves `out` unchanged.
bool read_text(json::Value& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = std::move(it->get_ref<std::string&>());
  return true;
}

std::optional<json::Value> read_any(json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

std::expected<Job, std::monostate> read_job(std::string_view text) {
  // parse_strict also refuses a repeated key, in this object and below.
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::monostate{});
  Job job;
  if (!parsed->contains("type")) return std::unexpected(std::monostate{});
  if (!read_text(*parsed, "type", job.type) || !read_text(*parsed, "role", job.role) ||
      !read_text(*parsed, "data", job.data)) {
    return std::unexpected(std::monostate{});
  }
  job.fiscal = read_any(*parsed, "fiscal");
  job.scale = read_any(*parsed, "scale");
  return job;
}

}  // namespace bridge::server
