#pragma once
// The one fiscal journal of the program, behind its lock, and the only way to the
// fiscal printer: every job of the job server and the window's status check run
// one at a time under that lock, so no two links are ever open on the printer.

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "bridge/common/json.hpp"
#include "bridge/common/lock.hpp"
#include "bridge/fiscal/config.hpp"
#include "bridge/fiscal/driver.hpp"
#include "bridge/fiscal/job.hpp"

namespace bridge::server {

// A job of the job server may wait this long for the printer's daily report.
inline constexpr std::chrono::milliseconds server_daily_report_limit = std::chrono::seconds(180);
// The window's status check never prints a report; it gets a short limit.
inline constexpr std::chrono::milliseconds check_daily_report_limit = std::chrono::seconds(5);

class FiscalJournal {
 public:
  // How a job meets the printer: `fiscal::run_with` in the program; tests put a
  // scripted driver behind it.
  using RunWith =
      std::function<json::Value(std::string_view protocol, const fiscal::Opener& opener, const fiscal::Job& job,
                                fiscal::Journal& journal, std::chrono::milliseconds daily_report_limit, bool shared)>;

  explicit FiscalJournal(RunWith run_with);
  FiscalJournal();  // with fiscal::run_with
  FiscalJournal(const FiscalJournal&) = delete;
  FiscalJournal& operator=(const FiscalJournal&) = delete;

  // A job of the job server, with the shared journal. Blocks while another job or a
  // status check holds the printer, then for the whole job. LockBroken ("fiscal
  // journal") once a job crashed while holding it: the journal may be half-written,
  // so nothing may print on its word until the program restarts.
  std::expected<json::Value, LockBroken> run_job(const fiscal::FiscalConfig& config, const fiscal::Job& job);

  // The window's status check: a journal of its own (it never prints a receipt),
  // the printer taken as a serial one, but under the same lock as the jobs, so it
  // waits for a receipt being printed instead of opening a second link beside it.
  std::expected<json::Value, LockBroken> check_status(const fiscal::FiscalConfig& config, const fiscal::Job& job);

 private:
  RunWith run_with_;
  Locked<fiscal::Journal> journal_;
};

}  // namespace bridge::server
