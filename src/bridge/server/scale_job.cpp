#include "bridge/server/scale_job.hpp"

#include "bridge/runtime/runtime.hpp"
#include "bridge/scale/scale.hpp"
#include "bridge/server/handle.hpp"

namespace bridge::server {

std::optional<std::string> scale_action_of(const Job& job) {
  if (job.scale && job.scale->is_object()) {
    const auto action = job.scale->find("action");
    // Written twice, no one can tell which action was meant: the job is refused
    // rather than run as a read.
    if (action != job.scale->end() && json::is_repeated(*action)) return std::nullopt;
    if (action != job.scale->end() && action->is_string()) return action->get<std::string>();
  }
  return "read";
}

boost::asio::awaitable<json::Value> scale_job(const Job& job, const config::BridgeConfig& settings,
                                              runtime::BlockingPool& pool) {
  if (!settings.scale) co_return failure("no_scale");
  auto action_of = scale_action_of(job);
  if (!action_of) co_return failure("bad_job");
  auto work = [scale = *settings.scale, action = std::move(*action_of)] {
    return scale::run_action(scale, action, scale::kActionLimit);
  };
  auto reply = co_await runtime::blocking(pool, work);
  if (!reply) co_return failure("scale_offline");  // the action stopped on a broken lock or a fault
  co_return std::move(*reply);
}

}  // namespace bridge::server
