#include "bridge/printer/path_turns.hpp"

#include <mutex>
#include <unordered_map>

namespace bridge::printer::detail {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<runtime::TurnQueue>> queues;
};

}  // namespace

std::shared_ptr<runtime::TurnQueue> turns_at(const std::string& path) {
  // Never destroyed: a send still running on a thread of a run time that outlives
  // the statics must still find its queue.
  static auto* const registry = new Registry;
  std::lock_guard lock(registry->mutex);
  auto& queue = registry->queues[path];
  if (!queue) queue = std::make_shared<runtime::TurnQueue>();
  return queue;
}

}  // namespace bridge::printer::detail
