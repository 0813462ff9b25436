/*
 * Dispatches one job message by its type. Print data goes to a printer with retries, status lists
 * the configured devices, and fiscal and scale jobs go to their own handlers. Each call first
 * takes its own copy of the shared settings, so the job keeps one configuration while it waits.
 * Print and fiscal outcomes go to the job log, and a broken settings or log lock is passed up in
 * place of a reply.
 */
#include "bridge/server/handle.hpp"

#include "bridge/common/base64.hpp"
#include "bridge/common/utf8.hpp"
#include "bridge/printer/printer.hpp"
#include "bridge/server/fiscal_job.hpp"
#include "bridge/server/job.hpp"
#include "bridge/server/scale_job.hpp"

namespace bridge::server {

namespace {

using Reply = std::expected<json::Value, LockBroken>;

json::Value status_of(const config::BridgeConfig& settings) {
  json::Value printers = json::Value::array();
  for (const auto& p : settings.printers) printers.push_back({{"role", p.role}, {"name", p.name}});
  // A missing fiscal printer or scale shows as a null member, not an absent one.
  json::Value fiscal = nullptr;
  if (settings.fiscal) fiscal = {{"protocol", settings.fiscal->protocol}, {"name", settings.fiscal->name}};
  json::Value scale = nullptr;
  if (settings.scale) scale = {{"name", settings.scale->name}};
  return {{"ok", true}, {"printers", std::move(printers)}, {"fiscal", std::move(fiscal)}, {"scale", std::move(scale)}};
}

boost::asio::awaitable<Reply> print(Job& job, const config::BridgeConfig& settings, const JobLog& log,
                                    const Delays& delays, runtime::BlockingPool& pool) {
  std::string& bytes = job.data;
  // Decoded over the job's own string, so no second copy of the data is made. Invalid base64,
  // empty data or more than 2 MiB all give bad_job before any printer is chosen.
  if (!base64::decode_in_place(bytes) || bytes.empty() || bytes.size() > max_print_bytes) co_return failure("bad_job");
  const config::PrinterConfig* chosen = settings.printer_for(job.role);
  if (!chosen) co_return failure("no_printer");

  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const auto sent = co_await printer::send_with_retry(*chosen, data, delays, pool);

  JobRecord record;
  record.at = unix_now();
  record.role = logged(job.role);
  record.printer = chosen->name;
  record.bytes = bytes.size();
  record.ok = sent.has_value();
  // On failure every try was used: one first attempt plus one per delay, so three delays give 4
  // attempts.
  record.attempts = sent ? *sent : static_cast<std::uint32_t>(delays.size() + 1);
  if (!sent) record.error = std::string(printer::code(sent.error()));
  // The log entry is written before the reply; a failed push drops the reply altogether.
  if (auto pushed = log.push(std::move(record)); !pushed) co_return std::unexpected(pushed.error());

  if (sent) co_return json::Value{{"ok", true}, {"attempts", *sent}};
  co_return failure(printer::code(sent.error()));
}

}  // namespace

// Keeps the first logged_chars characters as utf8::first counts them, so a shorter text is kept
// whole.
std::string logged(std::string_view text) { return std::string(utf8::first(text, logged_chars)); }

json::Value failure(std::string_view code) { return {{"ok", false}, {"error", code}}; }

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 so the unsigned cast
  // cannot wrap.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

boost::asio::awaitable<Reply> handle(std::string text, const SharedConfig& settings, const JobLog& log,
                                     const Delays& delays, const std::shared_ptr<FiscalJournal>& fiscal,
                                     runtime::BlockingPool& pool, const PageGone& page_gone) {
  auto job = read_job(std::move(text));
  if (!job) co_return failure("bad_job");

  // A broken settings lock ends the job with no reply.
  auto copy = settings->copy();
  if (!copy) co_return std::unexpected(copy.error());

  if (job->type == "print") co_return co_await print(*job, *copy, log, delays, pool);
  if (job->type == "status") co_return status_of(*copy);
  if (job->type == "fiscal") co_return co_await fiscal_job(*job, *copy, fiscal, log, pool, page_gone);
  if (job->type == "scale") co_return co_await scale_job(*job, *copy, pool);
  // An unknown type gets the same answer as an unreadable message.
  co_return failure("bad_job");
}

}  // namespace bridge::server
