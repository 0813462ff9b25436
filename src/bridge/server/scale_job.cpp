#include "bridge/server/scale_job.hpp"

#include "bridge/runtime/runtime.hpp"
#include "bridge/scale/scale.hpp"
#include "bridge/server/handle.hpp"

namespace bridge::server {

std::string scale_action_of(const Job& job) {
  if (job.scale && job.scale->is_object()) {
    const auto action = job.scale->find("action");
    if (action != job.scale->end() && action->is_string()) return action->get<std::string>();
  }
  return "read";
}

boost::asio::awaitable<json::Value> scale_job(const Job& job, const config::BridgeConfig& settings,
                                              runtime::BlockingPool& pool) {
  if (!settings.scale) co_return failure("no_scale");
  auto work = [scale = *settings.scale, action = scale_action_of(job)] {
    return scale::run_action(scale, action, scale::kActionLimit);
  };
  auto reply = co_await runtime::blocking(pool, work);
  if (!reply) co_return failure("scale_offline");  // the action stopped on a broken lock or a fault
  co_return std::move(*reply);
}

}  // namespace bridge::server
