#pragma once
// The "fiscal" job type of the job server.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bridge/common/json.hpp"
#include "bridge/common/lock.hpp"
#include "bridge/config/config.hpp"
#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/server/fiscal_journal.hpp"
#include "bridge/server/job.hpp"
#include "bridge/server/job_log.hpp"

namespace bridge::server {

// Runs the job's `fiscal` member on the fiscal printer of `settings`, in its turn
// at the shared journal, on a blocking worker; the connection's task waits for
// both without holding a thread. A job that reached the worker is recorded in the
// log, as "fiscal " and the `logged` start of its action. Only a broken job-log
// lock gives no reply.
boost::asio::awaitable<std::expected<json::Value, LockBroken>> fiscal_job(const Job& job,
                                                                          const config::BridgeConfig& settings,
                                                                          const std::shared_ptr<FiscalJournal>& fiscal,
                                                                          const JobLog& log,
                                                                          runtime::BlockingPool& pool);

}  // namespace bridge::server
