#include "bridge/server/fiscal_job.hpp"

#include <string>
#include <utility>

#include "bridge/runtime/runtime.hpp"
#include "bridge/server/handle.hpp"

namespace bridge::server {

namespace {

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

}  // namespace

boost::asio::awaitable<std::expected<json::Value, LockBroken>> fiscal_job(const Job& job,
                                                                          const config::BridgeConfig& settings,
                                                                          const std::shared_ptr<FiscalJournal>& fiscal,
                                                                          const JobLog& log,
                                                                          runtime::BlockingPool& pool) {
  if (!settings.fiscal) co_return failure("no_fiscal_printer");
  if (!job.fiscal) co_return failure("bad_job");
  auto read = fiscal::Job::deserialize(*job.fiscal);
  if (!read) co_return failure("bad_job");

  const std::string action = logged(read->action);
  const std::string printer_name = settings.fiscal->name;
  // The worker owns what it uses: it runs to its end even if this connection goes.
  auto work = [fiscal, printer = *settings.fiscal, fiscal_job = std::move(*read)] {
    return fiscal->run_job(printer, fiscal_job);
  };
  auto ran = co_await runtime::blocking(pool, work);

  // A crashed job, or the journal broken by an earlier one.
  json::Value reply = ran && *ran ? std::move(**ran) : failure("printer_error");
  if (auto pushed = log.push(record_of(action, printer_name, reply)); !pushed)
    co_return std::unexpected(pushed.error());
  co_return reply;
}

}  // namespace bridge::server
