#pragma once
// The job server: WebSocket on 127.0.0.1, pairing handshake, one reply per job.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/runtime/blocking_pool.hpp"
#include "bridge/server/connection.hpp"
#include "bridge/server/fiscal_journal.hpp"
#include "bridge/server/handle.hpp"
#include "bridge/server/job_log.hpp"
#include "bridge/server/listen_state.hpp"

namespace bridge::server {

// The logger that receives the one diagnostic line of the server. The program sets
// up no destination for it; whoever registers a logger of this name sees the line.
inline constexpr const char* logger_name = "corvelin_dozez_udirur_lib";

// Where accepted connections run, taken in turn: each executor must run its
// handlers one at a time (an io_context run by one thread, or a strand), since a
// connection's steps are not serialised otherwise. Empty: on the listener's own
// executor, which must then do the same.
using ConnectionExecutors = std::vector<boost::asio::any_io_executor>;

// While the port cannot be bound, it is tried again after each `retry_pause`.
inline constexpr std::chrono::milliseconds listen_retry_pause{3000};

// Listens for the life of the process. While it cannot bind its port (another program
// holds it, most often), it tries again every `retry_pause` and records why in
// `listening` for the window; it logs the reason when it first fails and again only
// when the reason changes. Once bound, `listening` says so.
// Best run on an executor of its own (Runtime::listener), which then also gives
// memory back to the system after large messages.
// Every connection runs its fiscal jobs under `fiscal`, the program's one journal:
// given, never made here, since a second journal would bring a second lock on the
// same printer.
boost::asio::awaitable<void> serve(SharedConfig settings, JobLog log, std::uint16_t port,
                                   runtime::BlockingPool& pool, std::shared_ptr<FiscalJournal> fiscal,
                                   std::shared_ptr<ListenState> listening, ConnectionExecutors executors = {},
                                   std::chrono::milliseconds retry_pause = listen_retry_pause);

// A listener on 127.0.0.1 only (port 0 picks a free port).
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> listen_loopback(
    const boost::asio::any_io_executor& executor, std::uint16_t port);

// The accept loop on a listener that is already bound; returns only when the
// listener is closed. `fiscal` as for serve(); `limits` the program's own unless a
// test shortens them.
boost::asio::awaitable<void> serve_on(boost::asio::ip::tcp::acceptor acceptor, SharedConfig settings, JobLog log,
                                      runtime::BlockingPool& pool, std::shared_ptr<FiscalJournal> fiscal,
                                      ConnectionExecutors executors = {}, ConnectionLimits limits = {});

}  // namespace bridge::server
