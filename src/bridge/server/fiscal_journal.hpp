#pragma once
// The one fiscal journal of the program, behind its lock, and the only way to the
// fiscal printer: every job of the job server and the window's status check take
// their turn at the printer, one at a time in the order they asked, so no two links
// are ever open on it. A job waits for its turn without a thread and takes a
// blocking worker only to run: a printer busy with a long report holds up no other
// device, however many jobs wait for it.
//
// A job that finds the printer silent (no reply, no link) sends away every job
// waiting at that moment: each would only meet the same silence, one full time limit
// after another. They are answered as by a printer that does not answer, without
// opening it; a receipt among them was never sent, and the journal knows nothing of it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/common/json.hpp"
#include "bridge/common/lock.hpp"
#include "bridge/fiscal/config.hpp"
#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/job.hpp"
#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/runtime/runtime.hpp"
#include "bridge/runtime/turns.hpp"

namespace bridge::server {

// A job of the job server may wait this long for the printer's daily report.
inline constexpr std::chrono::milliseconds server_daily_report_limit = std::chrono::seconds(180);
// The window's status check never prints a report; it gets a short limit.
inline constexpr std::chrono::milliseconds check_daily_report_limit = std::chrono::seconds(5);

// The answer of a printer that does not answer: what a job sent away is given.
json::Value unanswered();

// Always held by a shared_ptr: a job's worker keeps the journal while it runs.
class FiscalJournal : public std::enable_shared_from_this<FiscalJournal> {
 public:
  // How a job meets the printer: `fiscal::run_with` in the program; tests put a
  // scripted driver behind it.
  using RunWith =
      std::function<json::Value(std::string_view protocol, const fiscal::Opener& opener, const fiscal::Job& job,
                                fiscal::Journal& journal, std::chrono::milliseconds daily_report_limit, bool shared)>;

  // The printer's reply, or why there is none: the text of the exception that ended
  // the worker, or the lock's message ("fiscal journal") once a job crashed while
  // holding it. The journal may then be half-written, so nothing may print on its
  // word until the program restarts.
  using Outcome = std::expected<json::Value, runtime::WorkerFailed>;

  explicit FiscalJournal(RunWith run_with);
  FiscalJournal();  // with fiscal::run_with
  FiscalJournal(const FiscalJournal&) = delete;
  FiscalJournal& operator=(const FiscalJournal&) = delete;

  // Asked when a job's turn comes, or when it is sent away: false drops the job.
  // Empty: every job is wanted.
  using Wanted = std::function<bool()>;
  inline static const Wanted always{};

  // A job of the job server, with the shared journal: waits for its turn, then runs
  // on a worker of `pool`. The worker owns what it uses and keeps the turn until it
  // ends, even when the task that awaits it is gone. Nothing when `wanted` (if set)
  // dropped the job: it was not run.
  boost::asio::awaitable<std::optional<Outcome>> run_job(runtime::BlockingPool& pool, fiscal::FiscalConfig config,
                                                         fiscal::Job job, const Wanted& wanted = always);

  // The window's status check: a journal of its own (it never prints a receipt),
  // the printer taken as a serial one, but in the same turns as the jobs, so it
  // waits for a receipt being printed instead of opening a second link beside it.
  boost::asio::awaitable<Outcome> check_status(runtime::BlockingPool& pool, fiscal::FiscalConfig config);

 private:
  template <class Work>
  boost::asio::awaitable<std::optional<Outcome>> in_turn(runtime::BlockingPool& pool, Work work, const Wanted& wanted);

  RunWith run_with_;
  Locked<fiscal::Journal> journal_;
  runtime::TurnQueue turns_;
};

}  // namespace bridge::server
