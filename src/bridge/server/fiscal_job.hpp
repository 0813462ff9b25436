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
#include "bridge/server/handle.hpp"
#include "bridge/server/job.hpp"
#include "bridge/server/job_log.hpp"

namespace bridge::server {

// Runs the job's `fiscal` member on the fiscal printer of `settings`, in its turn
// at the shared journal, on a blocking worker; the connection's task waits for
// both without holding a thread. A job that reached the worker, or was sent away
// from a silent printer, is recorded in the log, as "fiscal " and the `logged` start
// of its action. Only a broken job-log lock gives no reply.
//
// A job that leaves nothing on the printer (its status, an action it does not know)
// is dropped when its turn comes after its page has gone: nobody would read what it
// learns. It is not run nor recorded, and its answer goes nowhere. Receipts, reports,
// drawers and printouts run all the same: the page may come back for them.
boost::asio::awaitable<std::expected<json::Value, LockBroken>> fiscal_job(const Job& job,
                                                                          const config::BridgeConfig& settings,
                                                                          const std::shared_ptr<FiscalJournal>& fiscal,
                                                                          const JobLog& log,
                                                                          runtime::BlockingPool& pool,
                                                                          const PageGone& page_gone);

}  // namespace bridge::server
