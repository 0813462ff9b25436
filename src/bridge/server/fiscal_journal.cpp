#include "bridge/server/fiscal_journal.hpp"

#include <utility>

#include "bridge/fiscal/opener.hpp"
#include "bridge/fiscal/runner.hpp"

namespace bridge::server {

FiscalJournal::FiscalJournal(RunWith run_with)
    : run_with_(std::move(run_with)), journal_("fiscal journal", fiscal::Journal{}) {}

FiscalJournal::FiscalJournal() : FiscalJournal(fiscal::run_with) {}

std::expected<json::Value, LockBroken> FiscalJournal::run_job(const fiscal::FiscalConfig& config,
                                                              const fiscal::Job& job) {
  return journal_.with([&](fiscal::Journal& journal) {
    const auto open = fiscal::opener(config);
    return run_with_(config.protocol, open, job, journal, server_daily_report_limit, config.is_network());
  });
}

std::expected<json::Value, LockBroken> FiscalJournal::check_status(const fiscal::FiscalConfig& config,
                                                                   const fiscal::Job& job) {
  return journal_.with([&](fiscal::Journal&) {
    fiscal::Journal own;
    const auto open = fiscal::opener(config);
    return run_with_(config.protocol, open, job, own, check_daily_report_limit, false);
  });
}

}  // namespace bridge::server
