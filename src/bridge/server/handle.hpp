#pragma once
// Carries out one job message (anything but a terminal job) and gives its reply.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/common/json.hpp"
#include "bridge/common/lock.hpp"
#include "bridge/config/config.hpp"
#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/server/fiscal_journal.hpp"
#include "bridge/server/job_log.hpp"

namespace bridge::server {

using SharedConfig = Shared<config::BridgeConfig>;
using Delays = std::vector<std::chrono::milliseconds>;

// Decoded print data is 1 to 2 MiB.
inline constexpr std::size_t max_print_bytes = 2'097'152;

// The job log keeps at most this many characters of a text from the page (a print
// job's role, a fiscal job's action): texts of megabytes would otherwise stay in
// memory with the last 100 records and be copied at every refresh of the window.
inline constexpr std::size_t logged_chars = 64;

// The start of `text` that the job log keeps.
std::string logged(std::string_view text);

// Whether the page that sent the job has closed its connection; empty where nobody
// can tell.
using PageGone = std::function<bool()>;
inline const PageGone cannot_tell{};

// Every outcome of a job is a reply; only a broken settings or job-log lock is
// not, and then the connection ends without one. The text is taken over, so that
// megabytes of print data are decoded where they arrived.
boost::asio::awaitable<std::expected<json::Value, LockBroken>> handle(std::string text,
                                                                      const SharedConfig& settings,
                                                                      const JobLog& log, const Delays& delays,
                                                                      const std::shared_ptr<FiscalJournal>& fiscal,
                                                                      runtime::BlockingPool& pool,
                                                                      const PageGone& page_gone = cannot_tell);

// {"error":code,"ok":false}
json::Value failure(std::string_view code);

// Unix seconds now; 0 before 1970.
std::uint64_t unix_now();

}  // namespace bridge::server
