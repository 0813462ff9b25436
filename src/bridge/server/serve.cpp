#include "bridge/server/serve.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "bridge/server/connection.hpp"
#include "bridge/server/handshake.hpp"
#include "bridge/server/idle_trim.hpp"
#include "bridge/server/lobby.hpp"

namespace bridge::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> diagnostic_logger() {
  if (auto registered = spdlog::get(logger_name)) return registered;
  return std::make_shared<spdlog::logger>(logger_name);
}

// A print job is tried at once, then once more after each of these pauses.
const Delays print_retry_delays{std::chrono::seconds(1), std::chrono::seconds(3)};
// Memory freed by large messages goes back to the system once none has come for this long.
constexpr std::chrono::milliseconds trim_when_quiet_for{500};
// The wait before accepting again, when worth_a_pause says so.
constexpr std::chrono::milliseconds accept_pause{50};
// The wait for a descriptor that a head's thread is about to free: short, since a
// flood may have hundreds of connections queued before the page that waits, each
// needing a descriptor of its own.
constexpr std::chrono::milliseconds closing_pause{1};
// Descriptors of the open-file limit that unfinished request heads leave to the rest:
// open pages, printers, fiscal printers, scales, terminals, the settings file, the
// run time's own.
constexpr rlim_t descriptors_kept = 128;

// Out of descriptors or memory: accepting again at once would only spin.
bool worth_a_pause(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// How many request heads may be read at once: as many as the open-file limit leaves.
std::size_t unfinished_heads_allowed() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur > 2 * descriptors_kept ? limit.rlim_cur - descriptors_kept : limit.rlim_cur / 2;
}

// The number of open connections. When a burst of them has closed, the memory they
// held is free again but the allocator keeps it. It is handed back each time the
// count has halved since the last time, down to the page or two of a till that
// stay open: a few trims per burst, none for the usual handful of connections.
class OpenConnections {
 public:
  void opened() {
    std::lock_guard lock(mutex_);
    ++open_;
    if (open_ > peak_) peak_ = open_;
    if (peak_ >= burst) draining_ = true;
  }
  void closed() {
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      --open_;
      if (draining_ && open_ <= peak_ / 2) {
        peak_ = open_;
        draining_ = open_ > 1;
        trim = true;
      }
    }
    if (trim) ::malloc_trim(0);
  }

 private:
  static constexpr std::size_t burst = 256;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
  bool draining_ = false;
};

// The completion handler of a connection's task, which counts the connection as
// closed when it goes: called or not. A task is also destroyed unfinished, when one
// of its operations threw in a handler (see Runtime), and its handler with it.
class Closed {
 public:
  explicit Closed(std::shared_ptr<OpenConnections> open) : open_(std::move(open)) {}
  Closed(Closed&&) = default;  // the moved-from one counts nothing
  Closed& operator=(Closed&&) = delete;
  ~Closed() {
    if (open_) open_->closed();
  }
  void operator()(const std::exception_ptr&) {}  // a failed connection takes nothing else down

 private:
  std::shared_ptr<OpenConnections> open_;
};

}  // namespace

std::expected<tcp::acceptor, boost::system::error_code> listen_loopback(const asio::any_io_executor& executor,
                                                                        std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

asio::awaitable<void> serve(SharedConfig settings, JobLog log, std::uint16_t port, runtime::BlockingPool& pool,
                            std::shared_ptr<FiscalJournal> fiscal, std::shared_ptr<ListenState> listening,
                            ConnectionExecutors executors, std::chrono::milliseconds retry_pause) {
  const auto executor = co_await asio::this_coro::executor;
  // The program that holds the port usually ends or is ended by staff: the point of
  // sale can then connect without anyone restarting the bridge. The log gets one line
  // per reason, not one every few seconds for as long as the port stays taken.
  boost::system::error_code logged;
  auto acceptor = listen_loopback(executor, port);
  for (; !acceptor; acceptor = listen_loopback(executor, port)) {
    if (acceptor.error() != logged) {
      diagnostic_logger()->error("Dozez Udirur could not listen on port {}: {}", port, acceptor.error().message());
      logged = acceptor.error();
    }
    if (listening) listening->failed({port, acceptor.error()});
    asio::steady_timer pause(executor, retry_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (listening) listening->listening();
  co_await serve_on(std::move(*acceptor), std::move(settings), std::move(log), pool, std::move(fiscal),
                    std::move(executors));
}

asio::awaitable<void> serve_on(tcp::acceptor acceptor, SharedConfig settings, JobLog log,
                               runtime::BlockingPool& pool, std::shared_ptr<FiscalJournal> fiscal,
                               ConnectionExecutors executors, ConnectionLimits limits) {
  const auto executor = acceptor.get_executor();
  if (executors.empty()) executors.push_back(executor);
  // Shared by the hand-overs below, which may outlive this loop; each connection
  // takes its own copy on its own thread.
  const auto shared = std::make_shared<const ConnectionContext>(ConnectionContext{
      std::move(settings), std::move(log), print_retry_delays, std::move(fiscal),
      &pool, std::make_shared<IdleTrim>(executor, executors, trim_when_quiet_for),
      std::make_shared<HeadBudget>(limits.request_heads), limits});
  const auto open = std::make_shared<OpenConnections>();
  const auto lobby = std::make_shared<Lobby>(
      executor, executors, shared->heads, unfinished_heads_allowed(),
      [shared, open](const asio::any_io_executor& home, tcp::socket socket, Clock::time_point accepted,
                     TakenUp taken_up) {
        open->opened();
        // Everything of the connection but its socket is made on its own thread, the
        // coroutine included: this thread allocates nothing that stays (see Runtime).
        asio::post(home, [home, socket = std::move(socket), accepted, taken_up = std::move(taken_up), shared,
                          open]() mutable {
          asio::co_spawn(home, run_connection(std::move(socket), *shared, accepted, std::move(taken_up)),
                         Closed(open));
        });
      });
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Unfinished connections give way to the one waiting to be accepted, as they
      // do for memory. A head's descriptor is free only once its thread has closed it.
      const auto room = out_of_descriptors(ec) ? lobby->make_room() : Lobby::Room::none;
      if (room == Lobby::Room::now) continue;
      if (room == Lobby::Room::soon || worth_a_pause(ec)) {
        asio::steady_timer pause(executor, room == Lobby::Room::soon ? closing_pause : accept_pause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !peer_admitted(peer.address())) {
      socket.close(peer_ec);
      continue;
    }
    lobby->add(std::move(socket));
  }
}

}  // namespace bridge::server
