#include "bridge/printer/path_turns.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>

namespace bridge::printer::detail {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<DeviceId, std::weak_ptr<runtime::TurnQueue>> queues;
};

}  // namespace

DeviceId device_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {.path = path};
  if (S_ISCHR(st.st_mode)) return {.by = DeviceId::By::number, .device = st.st_rdev};
  return {.by = DeviceId::By::inode, .device = st.st_dev, .inode = st.st_ino};
}

std::shared_ptr<runtime::TurnQueue> turns_at(const DeviceId& device) {
  // Never destroyed: a send still running on a thread of a run time that outlives
  // the statics must still find its queue.
  static auto* const registry = new Registry;
  std::lock_guard lock(registry->mutex);
  std::erase_if(registry->queues, [](const auto& entry) { return entry.second.expired(); });
  auto& known = registry->queues[device];
  auto queue = known.lock();
  if (!queue) {
    queue = std::make_shared<runtime::TurnQueue>();
    known = queue;
  }
  return queue;
}

}  // namespace bridge::printer::detail
