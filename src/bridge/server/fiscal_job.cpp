#include "bridge/server/fiscal_job.hpp"

#include <string>
#include <utility>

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
  auto ran = co_await fiscal->run_job(pool, *settings.fiscal, std::move(*read));

  // A crashed job, or the journal broken by an earlier one.
  json::Value reply = ran ? std::move(*ran) : failure("printer_error");
  if (auto pushed = log.push(record_of(action, printer_name, reply)); !pushed)
    co_return std::unexpected(pushed.error());
  co_return reply;
}

}  // namespace bridge::server
