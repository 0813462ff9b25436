// Placeholder until the pass-through lands: every terminal job is refused.
#include "bridge/terminal/terminal.hpp"

namespace bridge::terminal {

class Session {};

Slot::Slot() = default;
Slot::~Slot() = default;
Slot::Slot(Slot&&) noexcept = default;
Slot& Slot::operator=(Slot&&) noexcept = default;

std::optional<json::Value> job_of(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = parsed->find("type");
  if (type == parsed->end() || *type != "terminal") return std::nullopt;
  auto terminal = parsed->find("terminal");
  return terminal == parsed->end() ? json::Value(nullptr) : *terminal;
}

boost::asio::awaitable<json::Value> run(const json::Value&, Slot&, runtime::BlockingPool&) {
  co_return json::Value{{"ok", false}, {"error", "bad_job"}};
}

}  // namespace bridge::terminal
