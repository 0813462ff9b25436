/*
 * Turns one page's fiscal job into a reply. It checks that the settings name a fiscal printer and
 * that the job's fiscal member parses, then hands the job to the shared FiscalJournal, which runs
 * it in its turn. A job dropped at its turn gets the answer of a silent printer and is not logged.
 * Any other reply, from the printer or the printer_error fallback, is logged through record_of.
 */
#include "bridge/server/fiscal_job.hpp"

#include <string>
#include <utility>

#include "bridge/server/handle.hpp"

namespace bridge::server {

namespace {

// Built from the reply alone: ok holds only for a boolean true "ok", so a missing or non-boolean
// member counts as failure. A fiscal job counts as one attempt with no print bytes, and "error" is
// kept only when it is a string.
JobRecord record_of(const std::string& action, const std::string& printer, const json::Value& reply) {
  JobRecord record;
  record.at = unix_now();
  record.role = "fiscal " + action;
  record.printer = printer;
  record.bytes = 0;
  const auto ok = reply.find("ok");
  record.ok = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
  record.attempts = 1;
  if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
    record.error = error->get<std::string>();
  }
  return record;
}

// Actions that leave something on the printer or at the till.
bool leaves_a_mark(const std::string& action) {
  return action == "receipt" || action == "daily_report" || action == "drawer" || action == "nonfiscal";
}

}  // namespace

boost::asio::awaitable<std::expected<json::Value, LockBroken>> fiscal_job(const Job& job,
                                                                          const config::BridgeConfig& settings,
                                                                          const std::shared_ptr<FiscalJournal>& fiscal,
                                                                          const JobLog& log,
                                                                          runtime::BlockingPool& pool,
                                                                          const PageGone& page_gone) {
  if (!settings.fiscal) co_return failure("no_fiscal_printer");
  if (!job.fiscal) co_return failure("bad_job");
  auto read = fiscal::Job::deserialize(*job.fiscal);
  if (!read) co_return failure("bad_job");

  const std::string action = logged(read->action);
  const std::string printer_name = settings.fiscal->name;
  // Only actions outside leaves_a_mark may be dropped, and only where page_gone can tell: a
  // "status" job whose page closed while it waited is skipped, but a "receipt" still runs.
  const bool droppable = page_gone && !leaves_a_mark(read->action);
  // The journal calls this when the turn comes, so the page's presence is judged then, not when
  // the job arrived.
  const FiscalJournal::Wanted wanted = [&] { return !droppable || !page_gone(); };
  auto outcome = co_await fiscal->run_job(pool, *settings.fiscal, std::move(*read), wanted);
  if (!outcome) co_return unanswered();  // dropped: nobody is there to read it
  auto& ran = *outcome;

  // A crashed job, or the journal broken by an earlier one.
  json::Value reply = ran ? std::move(*ran) : failure("printer_error");
  // A failed push means the job-log lock is broken; the reply is then withheld and the error
  // passed up.
  if (auto pushed = log.push(record_of(action, printer_name, reply)); !pushed)
    co_return std::unexpected(pushed.error());
  co_return reply;
}

}  // namespace bridge::server
