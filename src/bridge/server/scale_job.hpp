#pragma once
// The "scale" job type of the job server.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/common/json.hpp"
#include "bridge/config/config.hpp"
#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/server/job.hpp"

namespace bridge::server {

// The action the job names in `scale.action` when that is a string, else "read";
// the scale itself judges the text. Nothing when `action` is written twice: the
// job is then "bad_job".
std::optional<std::string> scale_action_of(const Job& job);

// Runs the action on the scale of `settings` on a blocking worker; the
// connection's task waits without holding a thread. Nothing is logged.
boost::asio::awaitable<json::Value> scale_job(const Job& job, const config::BridgeConfig& settings,
                                              runtime::BlockingPool& pool);

}  // namespace bridge::server
