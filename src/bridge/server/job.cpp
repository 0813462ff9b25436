#include "bridge/server/job.hpp"

#include "bridge/server/message_json.hpp"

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

constexpr std::string_view job_members[] = {"type", "role", "data", "fiscal", "scale"};
constexpr std::string_view terminal_members[] = {"type", "terminal"};

}  // namespace

std::expected<Job, std::monostate> read_job(std::string text) {
  // One of the five members written twice is refused here. A repeat inside
  // `fiscal` or `scale` is marked, for the reader of that member to judge; one in
  // any other member goes unseen with it.
  auto parsed = parse_job_members(text, job_members, "data");
  if (!parsed || !parsed->value.is_object()) return std::unexpected(std::monostate{});
  auto& object = parsed->value;
  Job job;
  if (!object.contains("type")) return std::unexpected(std::monostate{});
  if (!read_text(object, "type", job.type) || !read_text(object, "role", job.role) ||
      !read_text(object, "data", job.data)) {
    return std::unexpected(std::monostate{});
  }
  if (parsed->taken) {
    // The message's own memory becomes the data: moving the bytes down is far
    // cheaper than a fresh buffer of that size.
    text.resize(parsed->taken->offset + parsed->taken->length);
    text.erase(0, parsed->taken->offset);
    job.data = std::move(text);
  }
  job.fiscal = read_any(object, "fiscal");
  job.scale = read_any(object, "scale");
  return job;
}

std::optional<json::Value> terminal_member(std::string_view text) {
  auto parsed = parse_job_members(text, terminal_members);
  if (!parsed) return std::nullopt;
  auto& object = parsed->value;
  const auto type = object.find("type");
  if (type == object.end() || *type != "terminal") return std::nullopt;
  const auto terminal = object.find("terminal");
  return terminal == object.end() ? json::Value(nullptr) : std::move(*terminal);
}

}  // namespace bridge::server
