/*
 * Simulates a scale in memory: reads report a fixed gross weight less a tare kept per scale name,
 * and commands change that tare. The per-name records sit in one locked vector shared across the
 * process. Reads copy a record out, and commands replace it and stamp the time, so reads within
 * the settle period report motion.
 */
#include "bridge/scale/simulator.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/common/lock.hpp"
#include "bridge/scale/reply.hpp"

namespace bridge::scale {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Reading;
using protocol::Status;

constexpr std::int64_t kTareGrams = 25;
constexpr std::int64_t kCapacityGrams = 15000;

struct SimState {
  std::string name;
  std::int64_t tare = 0;
  std::optional<Clock::time_point> last_command;
};

Locked<std::vector<SimState>>& states() {
  static Locked<std::vector<SimState>> sim("sim", {});
  return sim;
}

template <class F>
auto with_states(F&& f) {
  auto done = states().with(std::forward<F>(f));
  // A failed lock, reported by Locked as an error, becomes a runtime_error carrying its message.
  if (!done) throw std::runtime_error(done.error().message);
  return *done;
}

SimState sim_state(const std::string& name) {
  return with_states([&](std::vector<SimState>& all) {
    const auto it = std::ranges::find(all, name, &SimState::name);
    return it == all.end() ? SimState{name, 0, std::nullopt} : *it;
  });
}

}  // namespace

json::Value simulate(const ScaleConfig& config, std::uint32_t gross, std::string_view action,
                     std::chrono::milliseconds settle) {
  if (action == "read" || action == "read_once") {
    // Overload is checked before the tare, so 15001 g gross is overload even with a 25 g tare.
    if (gross > kCapacityGrams) return reply(Reading{std::nullopt, false, Status::Overload});
    const SimState state = sim_state(config.name);
    const std::int64_t net = static_cast<std::int64_t>(gross) - state.tare;
    Status status = Status::Stable;
    // For example, 10 g gross with a 25 g tare gives net -15, reported as Under.
    if (net < 0) {
      status = Status::Under;
    } else if (state.last_command && Clock::now() - *state.last_command < settle) {
      status = Status::Motion;
    }
    return reply(Reading{net, state.tare != 0, status});
  }

  // "tare" toggles a tare of 25 g; "zero" and "clear_tare" clear it.
  with_states([&](std::vector<SimState>& all) {
    const auto it = std::ranges::find(all, config.name, &SimState::name);
    const std::int64_t tare = it == all.end() ? 0 : it->tare;
    if (it != all.end()) all.erase(it);
    all.push_back({config.name, action == "tare" && tare == 0 ? kTareGrams : 0, Clock::now()});
  });
  return {{"ok", true}};
}

}  // namespace bridge::scale
